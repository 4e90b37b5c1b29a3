// Runs the package's processor module under node as an AudioWorklet would: the scope's globals
// (AudioWorkletProcessor, registerProcessor, sampleRate) stood in for, the processor made with
// its options and run quantum by quantum. Also reads and writes the 32-bit float WAV files the
// native command renders.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const packageDir = process.env.QUILLMOOR_WEB_PACKAGE;
if (!packageDir) throw new Error('QUILLMOOR_WEB_PACKAGE names no package folder');
const command = process.env.QUILLMOOR_NATIVE_COMMAND;
if (!command || !fs.existsSync(command)) {
  throw new Error(
      `no native command at ${command}: build the native preset first ` +
      '(cmake --preset native && cmake --build --preset native; scripts/test does)');
}

let Processor = null;
globalThis.AudioWorkletProcessor = class {
  constructor() {
    this.port = {messages: [], postMessage(message) { this.messages.push(message); }};
  }
};
export const {controls, presets, processorName, tempo, tail} =
    await import(path.join(packageDir, 'controls.js'));
globalThis.registerProcessor = (name, processor) => {
  if (name !== processorName) throw new Error(`registered "${name}"`);
  Processor = processor;
};
// The processor file as a classic script (it has no import or export, so that any worklet
// loader takes it).
vm.runInThisContext(
    fs.readFileSync(path.join(packageDir, 'quillmoor-processor.js'), 'utf8'),
    {filename: 'quillmoor-processor.js'});
if (Processor === null) throw new Error('the processor module registered no processor');
export {Processor};

const byName = new Map(controls.map((c) => [c.name, c]));

// A setting by the node's name as the processor's parameters carry it: a control's value, a
// list's item index by item name, the tempo as the float nearest it and the two rests (as the
// node splits it).
export function parameterValues(name, value) {
  if (name === 'tempo') {
    const high = Math.fround(value), rest = Math.fround(value - high);
    const [nearest, firstRest, secondRest] = tempo.parts;
    return {[nearest]: high, [firstRest]: rest, [secondRest]: Math.fround(value - high - rest)};
  }
  const c = byName.get(name);
  if (c.kind === 'list' && typeof value === 'string') {
    return {[name]: c.items.findIndex((item) => item.name === value)};
  }
  return {[name]: value};
}

// A processor at `rate` with the parameters a QuillmoorNode starts it with: settings by the
// node's names (the dry level 0 unless named: the effect's own output).
export function makeProcessor(rate, settings = {}) {
  globalThis.sampleRate = rate;
  const processor = new Processor({processorOptions: {}});
  const parameters = {};
  for (const d of Processor.parameterDescriptors)
    parameters[d.name] = new Float32Array([d.defaultValue]);
  const run = {processor, parameters};
  for (const [name, value] of Object.entries({dry: 0, ...settings})) applyChange(run, name, value);
  return run;
}

// Applies one change, as the node would: the values of the setting's parameters.
export function applyChange(run, name, value) {
  for (const [parameter, v] of Object.entries(parameterValues(name, value))) {
    run.parameters[parameter][0] = v;
  }
}

// Renders `frames` frames of `input` (silence after it) in quanta of `quantum` frames; `changes`
// ([{frame, name, value}], by frame) apply before the quantum that starts at their frame.
// `prepare(run)` sees the processor before the first quantum; with `unconnected`, the quanta
// after the input have no input channels (a disconnected input) instead of silence.
export function render({
  rate,
  input,
  frames,
  settings = {},
  changes = [],
  quantum = 128,
  prepare = undefined,
  unconnected = false
}) {
  const run = makeProcessor(rate, settings);
  prepare?.(run);
  const left = new Float32Array(frames), right = new Float32Array(frames);
  const inBlock = new Float32Array(quantum), outL = new Float32Array(quantum),
        outR = new Float32Array(quantum);
  let next = 0;
  for (let at = 0; at < frames; at += quantum) {
    while (next < changes.length && changes[next].frame <= at) {
      applyChange(run, changes[next].name, changes[next].value);
      ++next;
    }
    inBlock.fill(0);
    if (at < input.length) inBlock.set(input.subarray(at, Math.min(input.length, at + quantum)));
    const channels = unconnected && at >= input.length ? [] : [inBlock];
    if (!run.processor.process([channels], [[outL, outR]], run.parameters)) {
      throw new Error('the processor stopped');
    }
    const n = Math.min(quantum, frames - at);
    left.set(outL.subarray(0, n), at);
    right.set(outR.subarray(0, n), at);
  }
  return {left, right, messages: run.processor.port.messages, processor: run.processor};
}

// A mono 32-bit float WAV.
export function writeWav(file, rate, samples) {
  const data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20);  // IEEE float
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
}

// The channels of a 32-bit float WAV (its "data" chunk, interleaved).
export function readWav(file) {
  const bytes = fs.readFileSync(file);
  let channels = 0;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString('latin1', at, at + 4), size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      if (bytes.readUInt16LE(at + 8) !== 3 && bytes.readUInt16LE(at + 8) !== 0xfffe) {
        throw new Error(`${file} is not 32-bit float`);
      }
      channels = bytes.readUInt16LE(at + 10);
    } else if (id === 'data') {
      const all = new Float32Array(
          bytes.buffer.slice(bytes.byteOffset + at + 8, bytes.byteOffset + at + 8 + size));
      const frames = all.length / channels;
      const out = Array.from({length: channels}, () => new Float32Array(frames));
      for (let i = 0; i < frames; ++i)
        for (let c = 0; c < channels; ++c) out[c][i] = all[i * channels + c];
      return out;
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file} has no data chunk`);
}

// The index of the first sample whose bits differ (any NaN matches any NaN), or -1.
export function firstDifference(a, b) {
  if (a.length !== b.length) return Math.min(a.length, b.length);
  const x = new Uint32Array(a.buffer, a.byteOffset, a.length);
  const y = new Uint32Array(b.buffer, b.byteOffset, b.length);
  for (let i = 0; i < a.length; ++i) {
    if (x[i] !== y[i] && !(Number.isNaN(a[i]) && Number.isNaN(b[i]))) return i;
  }
  return -1;
}
