// The audio thread's side of QuillmoorNode: the AudioWorkletProcessor that runs the effect's
// wasm, one instance of the effect per node. The build writes this file after the wasm's own
// glue (createQuillmoorDsp), the wasm itself as base64 (QUILLMOOR_WASM), the controls
// (controls.js) and a reader of their parameters (readControls), so that the processor module
// needs nothing beyond itself: the worklet scope has no fetch, URL, TextDecoder or
// importScripts.
//
// process() runs once per quantum: it reads the k-rate parameters' values (every setting is
// one), passes only those that changed, runs the effect and copies its outputs. It allocates
// nothing, and posts a message only when the delay in use or the recovery count changed.

// The wasm's bytes from base64, decoded without atob (the worklet scope lacks it).
function decodeWasm(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const value = new Uint8Array(128);
  for (let i = 0; i < alphabet.length; ++i) value[alphabet.charCodeAt(i)] = i;
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const bytes = new Uint8Array((text.length / 4) * 3 - padding);
  for (let i = 0, o = 0; i < text.length; i += 4) {
    const n = (value[text.charCodeAt(i)] << 18) | (value[text.charCodeAt(i + 1)] << 12) |
        (value[text.charCodeAt(i + 2)] << 6) | value[text.charCodeAt(i + 3)];
    if (o < bytes.length) bytes[o++] = n >> 16;
    if (o < bytes.length) bytes[o++] = (n >> 8) & 255;
    if (o < bytes.length) bytes[o++] = n & 255;
  }
  return bytes;
}

let wasmBytes = null;
function wasmBinary() {
  if (wasmBytes === null) wasmBytes = decodeWasm(QUILLMOOR_WASM);
  return wasmBytes;
}

// A wasm instance of the effect, compiled and started synchronously. The glue reports its module
// object when the runtime is up, which happens inside the factory's call when compilation is
// synchronous (the object is the one passed in with older emscripten, a copy with newer ones).
function instantiate() {
  let started = null;
  createQuillmoorDsp({
    wasmBinary: wasmBinary(),
    onRuntimeInitialized() { started = this; },
  });
  if (started === null) throw new Error('the effect\'s wasm did not start');
  return started;
}

// The instance the processors of this scope share, made on first use: a processor's
// constructor cannot wait.
let sharedDsp = null;
function dspNow() {
  if (sharedDsp === null) sharedDsp = instantiate();
  return sharedDsp;
}


// The largest block the effect runs at once; longer quanta are run in pieces.
const kMaxBlock = 1024;
// `count` frames of the quantum's input from frame `from` into the instance's input buffer:
// silence without an input.
function copyIn(buffer, input, from, count) {
  if (input === undefined) {
    buffer.fill(0);
  } else if (from === 0 && count === input.length) {
    buffer.set(input);
  } else {
    for (let i = 0; i < count; ++i) buffer[i] = input[from + i];
  }
}
// The most automation and transport events waiting for their time.
const kMaxScheduled = 1024;

// Every setting is a k-rate AudioParam, so that it follows the audio timeline: set before an
// offline render starts, it is in the first quantum. The continuous controls and the dry level
// carry their values, the lists and the note their item indices, and the tempo, a double, three
// floats whose sum is exactly it (an AudioParam holds a 32-bit float, which would move some
// tempos' delays by a sample): the float nearest it and two rests (`tempo.parts`), after the
// controls.
const kControl = 0, kDry = 1, kNote = 2, kTempo = 3;
const dryName = 'dry';
const kindOf = (c) => (c.name === dryName ? kDry : c.name === 'note' ? kNote : kControl);

// By its bare name, not as globalThis's: a context layer that wraps this source in a function
// passes its own AudioWorkletProcessor (Firefox's needs one that filters what the port posts).
const Base = typeof AudioWorkletProcessor === 'function' ? AudioWorkletProcessor : class {};

class QuillmoorProcessor extends Base {
  static get parameterDescriptors() {
    const settings = controls.map((c) => {
      return {
        name: c.name,
        defaultValue: c.default,
        minValue: c.minimum,
        maxValue: c.maximum,
        automationRate: 'k-rate',
      };
    });
    // The rests take any float; the nearest float is within the tempo's range.
    const [nearest, ...rests] = tempo.parts;
    return [
      ...settings,
      {
        name: nearest,
        defaultValue: tempo.default,
        minValue: tempo.minimum,
        maxValue: tempo.maximum,
        automationRate: 'k-rate'
      },
      ...rests.map((name) => ({name, defaultValue: 0, automationRate: 'k-rate'})),
    ];
  }

  // A wasm instance of its own, for node and workers (a browser's main thread refuses to compile
  // a module of this size synchronously; it asks a node instead).
  static loadDsp() { return instantiate(); }

  constructor(options = {}) {
    super(options);
    this.dsp = null;
    this.handle = 0;
    try {
      this.dsp = dspNow();
      this.handle = this.dsp._quillmoor_create(globalThis.sampleRate, kMaxBlock);
    } catch {
      // No wasm in this scope: the node reports the error below and stays silent.
    }
    this.alive = this.handle !== 0;
    // Per parameter, in parameterDescriptors' order: what it sets (a kind and a pin) and the
    // value last seen, NaN before the first quantum. A setting that another module's automation
    // set before then (`automated`) keeps that over its parameter's start value. The tempo's
    // three parts count as one setting, at tempoIndex.
    const count = controls.length + 3;
    const control = (i) => controls[i] ?? null;
    this.kinds =
        Uint8Array.from({length: count}, (_, i) => (control(i) ? kindOf(control(i)) : kTempo));
    this.pins = Int32Array.from({length: count}, (_, i) => control(i)?.pin ?? -1);
    this.values = new Float32Array(count);  // this quantum's, from readControls
    this.seen = new Float32Array(count).fill(NaN);
    this.automated = new Uint8Array(count);
    this.tempoIndex = controls.length;
    this.names = [...controls.map((c) => c.name), 'tempo'];
    // Scheduled settings in time order: each one's time, setting index and value.
    this.scheduled = {
      count: 0,
      times: new Float64Array(kMaxScheduled),
      settings: new Int32Array(kMaxScheduled),
      values: new Float64Array(kMaxScheduled),
    };
    this.reported = new Uint8Array(count);  // automated, as the node was told last
    this.delay = -1;
    this.recoveries = -1;
    this.views = null;
    if (this.port) this.port.onmessage = (event) => this.receive(event.data);
    if (!this.alive) {
      this.port?.postMessage({type: 'error', message: 'the effect could not be created'});
      return;
    }
    this.joinWamGroup(options.processorOptions?.wam);
  }

  // As a web audio module's processor: joins the host's group in this scope (set up by the
  // host's SDK), so that other modules' events reach scheduleEvents. Without one, nothing.
  joinWamGroup(wam) {
    this.wamEnv = null;
    if (typeof wam !== 'object' || wam === null) return;
    this.groupId = wam.groupId;
    this.moduleId = wam.moduleId;
    this.instanceId = wam.instanceId;
    try {
      globalThis.webAudioModules?.addWam(this);
      this.wamEnv = globalThis.webAudioModules ?? null;
    } catch {
      // No such group in this scope: the node still plays, as a plain node.
    }
  }

  // Automation and the transport's tempo, from other modules in the audio thread or from the
  // node's scheduleEvents: each sets its setting from the first quantum that starts at or after
  // its time (at once without one) until the setting's AudioParam next changes. Kept in time
  // order until then; clearEvents drops those not yet applied.
  scheduleEvents(...events) {
    if (!this.alive) return;
    for (const event of events) {
      const data = event?.data;
      let i = -1, value = NaN;
      if (event?.type === 'wam-transport') {
        if (!(Number.isFinite(data?.tempo) && data.tempo >= 0)) continue;
        i = this.tempoIndex;
        value = Math.min(data.tempo, tempo.maximum);
      } else if (event?.type === 'wam-automation' && typeof data?.value === 'number') {
        i = controls.findIndex((control) => control.name === data.id);
        if (i < 0 || Number.isNaN(data.value)) continue;
        const c = controls[i];
        value = data.normalized ? c.minimum + data.value * (c.maximum - c.minimum) : data.value;
      } else {
        continue;
      }
      const time = Number.isFinite(event.time) ? event.time : -Infinity;
      const q = this.scheduled;
      if (q.count === kMaxScheduled) continue;  // a host that floods the queue loses the rest
      let at = q.count++;
      for (; at > 0 && q.times[at - 1] > time; --at) {
        q.times[at] = q.times[at - 1];
        q.settings[at] = q.settings[at - 1];
        q.values[at] = q.values[at - 1];
      }
      q.times[at] = time;
      q.settings[at] = i;
      q.values[at] = value;
    }
  }

  clearEvents() { this.scheduled.count = 0; }

  // The scheduled settings due by `now`, applied; the node hears of each (for its state).
  applyScheduled(now) {
    const q = this.scheduled;
    let done = 0;
    for (; done < q.count && q.times[done] <= now; ++done) {
      const i = q.settings[done], value = q.values[done];
      this.automated[i] = 1;
      this.reported[i] = 1;
      if (i === this.tempoIndex) {
        this.dsp._quillmoor_set_tempo(this.handle, value);
      } else {
        this.apply(i, value);
      }
      this.port?.postMessage({type: 'automated', id: this.names[i], value});
    }
    q.times.copyWithin(0, done, q.count);
    q.settings.copyWithin(0, done, q.count);
    q.values.copyWithin(0, done, q.count);
    q.count -= done;
  }

  // Setting `i`'s parameter changed: it takes over from automation.
  takenOver(i) {
    if (this.reported[i] === 0) return;
    this.reported[i] = 0;
    this.port?.postMessage({type: 'automated', id: this.names[i], value: null});
  }

  // Setting `i` (not a part of the tempo) to `value`, taken over by the next run.
  apply(i, value) {
    const kind = this.kinds[i];
    if (kind === kControl) {
      this.dsp._quillmoor_set_control(this.handle, this.pins[i], value);
    } else if (kind === kDry) {
      this.dsp._quillmoor_set_dry(this.handle, value);
    } else if (kind === kNote) {
      this.dsp._quillmoor_set_note(this.handle, value);
    }
  }

  // Requests from the main thread, outside any quantum.
  receive(message) {
    if (!this.alive) return;
    if (typeof message !== 'object' || message === null) return;
    const dsp = this.dsp;
    switch (message.type) {
      case 'filter': {
        // The feedback low-pass's gains at the given frequencies and its corner, for the main
        // thread's pictures; answered outside any quantum.
        const gains = new Float64Array(message.frequencies.length);
        for (let i = 0; i < gains.length; ++i) {
          gains[i] = dsp._quillmoor_filter_gain(
              message.cutoff, message.resonance, message.sampleRate, message.frequencies[i]);
        }
        const corner = dsp._quillmoor_filter_corner(message.cutoff, message.sampleRate);
        this.port?.postMessage({type: 'filter', id: message.id, gains, corner});
        break;
      }
      case 'reset':
        dsp._quillmoor_reset(this.handle);
        break;
      case 'schedule':
        if (Array.isArray(message.events)) this.scheduleEvents(...message.events);
        break;
      case 'clear':
        this.clearEvents();
        break;
      case 'dispose':
        try {
          this.wamEnv?.removeWam(this);
        } catch {
          // The group is gone already.
        }
        dsp._quillmoor_destroy(this.handle);
        this.alive = false;
        this.views = null;
        break;
    }
  }

  // Views of the instance's buffers, `frames` long, and of its readouts, made again only when
  // the quantum's length changes or the wasm memory has grown (another node's instance was
  // created): growing detaches the old views, whose length is then 0.
  buffers(frames) {
    const views = this.views;
    if (views !== null && views.frames === frames && views.readouts.length !== 0) return views;
    const dsp = this.dsp, handle = this.handle, buffer = dsp.HEAPF32.buffer;
    const view = (pointer) => new Float32Array(buffer, pointer, frames);
    this.views = {
      frames,
      input: view(dsp._quillmoor_input(handle)),
      left: view(dsp._quillmoor_left(handle)),
      right: view(dsp._quillmoor_right(handle)),
      readouts: new Float64Array(buffer, dsp._quillmoor_readouts(handle), 2),
    };
    return this.views;
  }

  // The settings whose parameters changed since the last quantum, applied.
  takeSettings() {
    const values = this.values, seen = this.seen, automated = this.automated;
    const t = this.tempoIndex;
    for (let i = 0; i < t; ++i) {
      const value = values[i];
      if (value === seen[i]) continue;
      const first = Number.isNaN(seen[i]);
      seen[i] = value;
      if (!(first && automated[i] === 1)) {
        this.apply(i, value);
        this.takenOver(i);
      }
    }
    const high = values[t], rest = values[t + 1], rest2 = values[t + 2];
    if (high !== seen[t] || rest !== seen[t + 1] || rest2 !== seen[t + 2]) {
      const first = Number.isNaN(seen[t]);
      seen[t] = high;
      seen[t + 1] = rest;
      seen[t + 2] = rest2;
      // In doubles, the largest part first: each sum is exact.
      if (!(first && automated[t] === 1)) {
        this.dsp._quillmoor_set_tempo(this.handle, high + rest + rest2);
        this.takenOver(t);
      }
    }
  }

  process(inputs, outputs, parameters) {
    if (!this.alive) return false;
    if (readControls(parameters, this.values, this.seen)) this.takeSettings();
    if (this.scheduled.count > 0) this.applyScheduled(globalThis.currentTime ?? 0);
    const dsp = this.dsp, handle = this.handle;
    const input = inputs[0] !== undefined ? inputs[0][0] : undefined;
    const output = outputs[0];
    const frames = output[0].length;
    let views;
    if (frames <= kMaxBlock) {
      // The whole quantum in one run (a quantum of no frames only updates the readouts).
      views = this.buffers(frames);
      copyIn(views.input, input, 0, frames);
      dsp._quillmoor_run(handle, frames);
      output[0].set(views.left);
      if (output.length > 1) output[1].set(views.right);
    } else {
      for (let done = 0; done < frames;) {
        const count = Math.min(frames - done, kMaxBlock);
        views = this.buffers(count);
        const {left, right} = views;
        copyIn(views.input, input, done, count);
        dsp._quillmoor_run(handle, count);
        for (let i = 0; i < count; ++i) output[0][done + i] = left[i];
        if (output.length > 1) {
          for (let i = 0; i < count; ++i) output[1][done + i] = right[i];
        }
        done += count;
      }
    }
    const delay = views.readouts[0], recoveries = views.readouts[1];
    if (delay !== this.delay || recoveries !== this.recoveries) {
      this.delay = delay;
      this.recoveries = recoveries;
      this.port?.postMessage({type: 'state', delay, recoveries});
    }
    return true;
  }
}

if (typeof registerProcessor === 'function') registerProcessor(processorName, QuillmoorProcessor);
