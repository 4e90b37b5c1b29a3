// Quillmoor for the Web Audio API: QuillmoorNode, an AudioWorkletNode with one input and a stereo
// output that runs the effect's wasm, with the same output bits as the native module.
//
//   await register(context);
//   const echo = new QuillmoorNode(context, { time: 2.5, delayMode: 'ping-pong' });
//   source.connect(echo).connect(context.destination);
import {controls, presets, processorName, sampleRates, tail, tempo as tempoControl, version, wamApiVersion} from './controls.js';

// processorName: the processor's name in the worklet scope.
export {
  controls,
  presets,
  processorName,
  sampleRates,
  tail,
  tempoControl as tempo,
  version,
  wamApiVersion
};

// The processor module, beside this one. Bundlers follow this form (or serve the file where
// register's processorUrl says).
const defaultProcessorUrl = new URL('./quillmoor-processor.js', import.meta.url);

const byName = new Map(controls.map((c) => [c.name, c]));
const paramControls = controls.filter((c) => c.kind === 'control');
const listControls = controls.filter((c) => c.kind === 'list');

const registered = new WeakMap();

// --- Contexts --------------------------------------------------------------------------------
// A native (Offline)AudioContext, or a context layer's: a Tone.js Context or OfflineContext
// (`rawContext`, and `createAudioWorkletNode`), or the layer's own wrapper of a native context
// (that rawContext), whose graph takes only the layer's nodes.

const isNative = (context) => globalThis.BaseAudioContext === undefined ?
    typeof context === 'object' && context !== null :
    context instanceof globalThis.BaseAudioContext;

// The layer's wrapper contexts seen so far, with the Tone.js Context that made each, and the
// layer's AudioWorkletNode class once a node of it was made.
const layers = new WeakMap();
let LayerWorkletNode = null;

function describeValue(value) {
  if (value === null || typeof value !== 'object') return String(value);
  return value.constructor?.name ? `a ${value.constructor.name}` : 'an object';
}

// {worklet, make}: the context whose audioWorklet takes the module, and, for a layer's context,
// how to make an AudioWorkletNode in it (null for a native one).
function contextOf(context, who) {
  if (isNative(context)) return {worklet: context, make: null};
  const raw = context?.rawContext;
  if (raw !== undefined && typeof context.createAudioWorkletNode === 'function') {
    if (isNative(raw)) return {worklet: raw, make: null};
    layers.set(raw, context);
    return {
      worklet: raw,
      make: (options) => context.createAudioWorkletNode(processorName, options)
    };
  }
  if (context?.audioWorklet !== undefined && typeof context.sampleRate === 'number') {
    const owner = layers.get(context) ??
        [globalThis.Tone?.getContext?.()].find((c) => c?.rawContext === context);
    if (owner) return contextOf(owner, who);
    if (LayerWorkletNode) {
      return {
        worklet: context,
        make: (options) => new LayerWorkletNode(context, processorName, options)
      };
    }
    throw new TypeError(
        `${who}: this context wraps a native one that the node cannot reach; pass the Tone.js ` +
        'Context that owns it (Tone.getContext(), or the context Tone.Offline hands its callback)');
  }
  const what = describeValue(context);
  throw new TypeError(
      `${who}: ${what} is not an audio context (a BaseAudioContext or a Tone.js Context)`);
}

// Adds the processor module to the context's worklet, once per context. Resolves when nodes can
// be made. `processorUrl`: where the processor module is served (default: beside this module).
export function register(context, options = {}) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`register: options must be an object, not ${describeValue(options)}`);
  }
  const {worklet} = contextOf(context, 'register');
  let done = registered.get(worklet);
  if (done === undefined) {
    const url = options.processorUrl ?? defaultProcessorUrl;
    done = worklet.audioWorklet.addModule(String(url));
    registered.set(worklet, done);
    done.catch(() => registered.delete(worklet));
  }
  return done;
}

// The item index of a list's item named as the command names it ("ping-pong"), or a RangeError.
function itemOf(control, name) {
  const index = control.items.findIndex((item) => item.name === name);
  if (index < 0) {
    throw new RangeError(
        `${control.name}: "${String(name)}" is not one of ` +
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
const checkedTempo = (bpm) =>
    checkedNumber('tempo', bpm, tempoControl.minimum, tempoControl.maximum);

// The tempo, a double, as the processor's three float parameters (an AudioParam holds a 32-bit
// float): the float nearest it and the two rests, whose sum in doubles is exactly the tempo.
// Below 2^-60 BPM the delay is the line's length whatever the tempo (from 0.25 BPM down it
// is), and 2^-60 stands for it.
function tempoParameters(bpm) {
  const high = bpm > 0 && bpm < 2 ** -60 ? 2 ** -60 : Math.fround(bpm);
  const rest = Math.fround(bpm - high);
  const [nearest, firstRest, secondRest] = tempoControl.parts;
  return {[nearest]: high, [firstRest]: rest, [secondRest]: Math.fround(bpm - high - rest)};
}

// Importing the package where there is no Web Audio (a server, node) works; making a node does
// not.
const NodeBase = globalThis.AudioWorkletNode ?? class {
  constructor() { throw new TypeError('QuillmoorNode needs the Web Audio API with AudioWorklet'); }
};

// A node made in a context layer's context is the layer's AudioWorkletNode with the node's
// methods: a copy of the class chain (from the class constructed down to QuillmoorNode) on top of
// the layer's class, made once for each.
const layered = new WeakMap();
function layeredPrototype(target, base) {
  const key = layered.get(target) ?? new Map();
  layered.set(target, key);
  if (!key.has(base)) {
    const chain = [];
    for (let c = target; c !== NodeBase && c !== null; c = Object.getPrototypeOf(c)) {
      chain.unshift(c);
    }
    let proto = base.prototype;
    for (const c of chain) {
      const copy = Object.create(proto);
      for (const name of Object.getOwnPropertyNames(c.prototype)) {
        if (name !== 'constructor') {
          Object.defineProperty(copy, name, Object.getOwnPropertyDescriptor(c.prototype, name));
        }
      }
      Object.defineProperty(copy, 'constructor', {value: c, configurable: true, writable: true});
      proto = copy;
    }
    key.set(base, proto);
  }
  return key.get(base);
}
const layerNodes = new WeakMap();  // node -> the class it was made as

// The node's settings from the constructor's options, checked.
function settingsOf(options) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`QuillmoorNode: options must be an object, not ${describeValue(options)}`);
  }
  for (const key of Object.keys(options)) {
    if (!byName.has(key) && key !== 'tempo')
      throw new TypeError(`QuillmoorNode: no option "${key}"`);
  }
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
  return {parameterData, items, bpm};
}

export class QuillmoorNode extends NodeBase {
  // Options: any control by name (time, feedback, cutoff, resonance, volume, overdrive, dry in
  // front-end units; delayType, delayMode, timeMode and note by item name) and tempo in BPM.
  // Unnamed settings keep their defaults. Call register(context) first (or use create()).
  constructor(context, options = {}, wam = undefined) {
    const {parameterData, items, bpm} = settingsOf(options);
    const {worklet, make} = contextOf(context, 'QuillmoorNode');
    const nodeOptions = {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      channelCount: 1,
      channelCountMode: 'explicit',
      channelInterpretation: 'speakers',
      parameterData,
      // A web audio module's node names its instance, which the processor makes known to the
      // host's event graph.
      processorOptions: {wam},
    };
    if (make) {
      const node = make(nodeOptions);
      LayerWorkletNode ??= node.constructor;
      Object.setPrototypeOf(node, layeredPrototype(new.target, node.constructor));
      layerNodes.set(node, new.target);
      node._start(items, bpm);
      return node;
    }
    super(worklet, processorName, nodeOptions);
    this._start(items, bpm);
  }

  // A layer's node is an instance of the class it was made as, and of those it extends.
  static[Symbol.hasInstance](value) {
    const made = layerNodes.get(value);
    if (made !== undefined) return made === this || Object.prototype.isPrototypeOf.call(this, made);
    return Function.prototype[Symbol.hasInstance].call(this, value);
  }

  _start(items, bpm) {
    this._items = items;
    this._tempo = bpm;
    this._delay = 0;
    this._recoveries = 0;
    this._requests = 0;
    this._pending = new Map();  // filter requests by id
    this._failure = null;       // why filter requests cannot be answered
    this._disposed = false;
    // Settings that automation from the processor's schedule holds, by name (a web audio
    // module's state reads them).
    this._automation = new Map();
    this.context.addEventListener?.('statechange', () => {
      if (this.context.state === 'closed') this._fail('its context is closed');
    });
    this.addEventListener?.('processorerror', () => this._fail('its processor failed'));
    for (const c of paramControls) {
      Object.defineProperty(this, c.name, {value: this.parameters.get(c.name), enumerable: true});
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
      request?.resolve({gains: message.gains, corner: message.corner});
    } else if (message.type === 'automated') {
      if (message.value === null) {
        this._automation.delete(message.id);
      } else {
        this._automation.set(message.id, message.value);
      }
    } else if (message.type === 'error') {
      this._fail(message.message);
      this.dispatchEvent(new ErrorEvent('quillmoorerror', {message: message.message}));
    }
  }

  // The processor cannot answer any more: every request waiting, and every later one, rejects.
  _fail(why) {
    this._failure ??= new Error(`QuillmoorNode: ${why}`);
    for (const {reject} of this._pending.values()) reject(this._failure);
    this._pending.clear();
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
    if (this.context.state === 'closed') this._fail('its context is closed');
    if (this._failure) return Promise.reject(this._failure);
    const id = ++this._requests;
    return new Promise((resolve, reject) => {
      this._pending.set(id, {resolve, reject});
      this.port.postMessage({
        type: 'filter',
        id,
        cutoff,
        resonance,
        sampleRate,
        frequencies: Float64Array.from(frequencies)
      });
    });
  }

  // Starts the effect from silence.
  reset() { this.port.postMessage({type: 'reset'}); }

  // Disconnects the node and releases its instance of the effect.
  dispose() {
    if (this._disposed) return;
    this._disposed = true;
    this.port.postMessage({type: 'dispose'});
    this.disconnect();
    this.port.onmessage = null;
    for (const {reject} of this._pending.values()) reject(new Error('QuillmoorNode: disposed'));
    this._pending.clear();
  }
}
