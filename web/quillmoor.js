// Quillmoor for the Web Audio API: QuillmoorNode, an AudioWorkletNode with one input and a stereo
// output that runs the effect's wasm, with the same output bits as the native module.
//
//   await register(context);
//   const echo = new QuillmoorNode(context, { time: 2.5, delayMode: 'ping-pong' });
//   source.connect(echo).connect(context.destination);
import { controls, presets, processorName, tempo as tempoControl, version } from './controls.js';

// processorName: the processor's name in the worklet scope.
export { controls, presets, processorName, tempoControl as tempo, version };

const processorUrl = new URL('./quillmoor-processor.js', import.meta.url);

const byName = new Map(controls.map((c) => [c.name, c]));
const paramControls = controls.filter((c) => c.kind === 'control');
const listControls = controls.filter((c) => c.kind === 'list');

const registered = new WeakMap();

// Adds the processor module to the context's worklet, once per context. Resolves when nodes can
// be made.
export function register(context) {
  let done = registered.get(context);
  if (done === undefined) {
    done = context.audioWorklet.addModule(processorUrl.href);
    registered.set(context, done);
    done.catch(() => registered.delete(context));
  }
  return done;
}

// The item index of a list's item named as the command names it ("ping-pong"), or a RangeError.
function itemOf(control, name) {
  const index = control.items.findIndex((item) => item.name === name);
  if (index < 0) {
    throw new RangeError(`${control.name}: "${name}" is not one of ` +
                         control.items.map((item) => item.name).join(', '));
  }
  return index;
}

function checkedNumber(name, value, minimum, maximum) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < minimum || value > maximum) {
    throw new RangeError(`${name}: ${String(value)} is not a number from ${minimum} to ${maximum}`);
  }
  return value;
}
const checkedTempo = (bpm) => checkedNumber('tempo', bpm, tempoControl.minimum, tempoControl.maximum);

// The tempo, a double, as the processor's three float parameters (an AudioParam holds a 32-bit
// float): the float nearest it and the two rests, whose sum in doubles is exactly the tempo.
// Below 2^-60 BPM the delay is the line's length whatever the tempo (from 0.25 BPM down it
// is), and 2^-60 stands for it.
function tempoParameters(bpm) {
  const high = bpm > 0 && bpm < 2 ** -60 ? 2 ** -60 : Math.fround(bpm);
  const rest = Math.fround(bpm - high);
  const [nearest, firstRest, secondRest] = tempoControl.parts;
  return { [nearest]: high, [firstRest]: rest, [secondRest]: Math.fround(bpm - high - rest) };
}

// Importing the package where there is no Web Audio (a server, node) works; making a node does
// not.
const NodeBase = globalThis.AudioWorkletNode ?? class {
  constructor() {
    throw new TypeError('QuillmoorNode needs the Web Audio API with AudioWorklet');
  }
};

export class QuillmoorNode extends NodeBase {
  // Options: any control by name (time, feedback, cutoff, resonance, volume, overdrive, dry in
  // front-end units; delayType, delayMode, timeMode and note by item name) and tempo in BPM.
  // Unnamed settings keep their defaults. Call register(context) first (or use create()).
  constructor(context, options = {}, wam = undefined) {
    const parameterData = {};
    for (const c of paramControls) {
      if (options[c.name] !== undefined) {
        parameterData[c.name] = checkedNumber(c.name, options[c.name], c.minimum, c.maximum);
      }
    }
    const items = {};
    for (const c of listControls) {
      items[c.name] = options[c.name] === undefined ? c.default : itemOf(c, options[c.name]);
      parameterData[c.name] = items[c.name];
    }
    const bpm = options.tempo === undefined ? tempoControl.default : checkedTempo(options.tempo);
    Object.assign(parameterData, tempoParameters(bpm));
    for (const key of Object.keys(options)) {
      if (!byName.has(key) && key !== 'tempo') throw new TypeError(`QuillmoorNode: no option "${key}"`);
    }
    super(context, processorName, {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      channelCount: 1,
      channelCountMode: 'explicit',
      channelInterpretation: 'speakers',
      parameterData,
      // A web audio module's node names its instance, which the processor makes known to the
      // host's event graph.
      processorOptions: { wam },
    });
    this._items = items;
    this._tempo = bpm;
    this._delay = 0;
    this._recoveries = 0;
    this._requests = 0;
    this._pending = new Map();  // filter requests by id
    this._disposed = false;
    for (const c of paramControls) {
      Object.defineProperty(this, c.name, { value: this.parameters.get(c.name), enumerable: true });
    }
    this.port.onmessage = (event) => this._receive(event.data);
  }

  // Registers the processor if needed and makes a node.
  static async create(context, options = {}) {
    await register(context);
    return new QuillmoorNode(context, options);
  }

  _receive(message) {
    if (message.type === 'state') {
      const delayChanged = message.delay !== this._delay;
      const recoveriesChanged = message.recoveries !== this._recoveries;
      this._delay = message.delay;
      this._recoveries = message.recoveries;
      if (delayChanged) this.dispatchEvent(new Event('delaychange'));
      if (recoveriesChanged) this.dispatchEvent(new Event('recovery'));
    } else if (message.type === 'filter') {
      const request = this._pending.get(message.id);
      this._pending.delete(message.id);
      request?.resolve({ gains: message.gains, corner: message.corner });
    } else if (message.type === 'error') {
      this.dispatchEvent(new ErrorEvent('processorerror', { message: message.message }));
    }
  }

  // A list's item (by index) and the tempo, set on their parameters now (at the context's
  // current time, as an AudioParam's value is: before an offline render, from its first frame)
  // or at `time`. The properties read what was set last.
  _setItemIndex(name, item, time = undefined) {
    this._items[name] = item;
    const parameter = this.parameters.get(name);
    if (time === undefined) {
      parameter.value = item;
    } else {
      parameter.setValueAtTime(item, time);
    }
  }
  _setTempo(bpm, time = undefined) {
    this._tempo = checkedTempo(bpm);
    for (const [name, value] of Object.entries(tempoParameters(bpm))) {
      const parameter = this.parameters.get(name);
      if (time === undefined) {
        parameter.value = value;
      } else {
        parameter.setValueAtTime(value, time);
      }
    }
  }

  get delayType() { return byName.get('delayType').items[this._items.delayType].name; }
  set delayType(name) { this._setItemIndex('delayType', itemOf(byName.get('delayType'), name)); }
  get delayMode() { return byName.get('delayMode').items[this._items.delayMode].name; }
  set delayMode(name) { this._setItemIndex('delayMode', itemOf(byName.get('delayMode'), name)); }
  get timeMode() { return byName.get('timeMode').items[this._items.timeMode].name; }
  set timeMode(name) { this._setItemIndex('timeMode', itemOf(byName.get('timeMode'), name)); }
  get note() { return byName.get('note').items[this._items.note].name; }
  set note(name) { this._setItemIndex('note', itemOf(byName.get('note'), name)); }

  // The host's tempo in beats per minute for the BPM time mode; 0 is none (then D.Time is
  // taken in seconds).
  get tempo() { return this._tempo; }
  set tempo(bpm) { this._setTempo(bpm); }

  // The delay in use, in seconds, as the processor last reported it (a 'delaychange' event
  // follows each change).
  get delay() { return this._delay; }
  // How often the effect has restarted from silence after its output ran away or its input was
  // not finite (a 'recovery' event follows each change).
  get recoveries() { return this._recoveries; }

  // The feedback low-pass of the module's own design, computed by the node's wasm: its gain at
  // each of `frequencies` (in hertz) and its corner in hertz, for "Cutoff" and "Resonance" in
  // front-end units at `sampleRate` (by default the context's).
  filterResponse(cutoff, resonance, frequencies, sampleRate = this.context.sampleRate) {
    if (this._disposed) return Promise.reject(new Error('QuillmoorNode: disposed'));
    const id = ++this._requests;
    return new Promise((resolve, reject) => {
      this._pending.set(id, { resolve, reject });
      this.port.postMessage({ type: 'filter', id, cutoff, resonance, sampleRate,
                              frequencies: Float64Array.from(frequencies) });
    });
  }

  // Starts the effect from silence.
  reset() { this.port.postMessage({ type: 'reset' }); }

  // Disconnects the node and releases its instance of the effect.
  dispose() {
    if (this._disposed) return;
    this._disposed = true;
    this.port.postMessage({ type: 'dispose' });
    this.disconnect();
    this.port.onmessage = null;
    for (const { reject } of this._pending.values()) reject(new Error('QuillmoorNode: disposed'));
    this._pending.clear();
  }
}

