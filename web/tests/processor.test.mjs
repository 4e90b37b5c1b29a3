// The processor as a node drives it: the delay read-out posted only when it changes, the
// settings a node sends, bad messages, the feedback filter's response, release.
import assert from 'node:assert/strict';
import test from 'node:test';

import {applyChange, makeProcessor, Processor, processorModule, render} from './harness.mjs';

const quanta = (run, count, input) => {
  const l = new Float32Array(128), r = new Float32Array(128);
  for (let q = 0; q < count; ++q)
    run.processor.process([input ? [input] : []], [[l, r]], run.parameters);
  return [l, r];
};

test('the delay in use is posted once, and again only when it changes', () => {
  const run = makeProcessor(48000, {time: 0.5});
  quanta(run, 50);
  assert.deepEqual(run.processor.port.messages, [{type: 'state', delay: 0.5, recoveries: 0}]);
  run.parameters.time[0] = 0.25;
  quanta(run, 50);
  applyChange(run, 'tempo', 100);
  applyChange(run, 'timeMode', 'bpm');
  applyChange(run, 'note', '1/4');
  quanta(run, 50);
  assert.deepEqual(run.processor.port.messages.map((m) => m.delay), [0.5, 0.25, Math.fround(0.6)]);
});

test('the first echo of an impulse comes one reported delay later, and dry adds the input', () => {
  const input = new Float32Array(48000);
  input[0] = 1;
  const wet = render({rate: 48000, input, frames: 48000, settings: {time: 0.1}});
  const echo = Math.round(wet.messages[0].delay * 48000);
  assert.ok(Math.abs(echo - 4800) <= 1, `${echo}`);
  assert.equal(wet.left.findIndex((v) => v !== 0), echo);
  const dry = render({rate: 48000, input, frames: 48000, settings: {time: 0.1, dry: 0.5}});
  assert.equal(dry.left[0], 0.5);
  assert.equal(dry.right[0], 0.5);
  assert.equal(dry.left[echo], wet.left[echo]);
});

test('unknown or malformed messages change nothing; an unconnected input is silence', () => {
  const input = new Float32Array(4864);
  input[0] = 1;
  const plain = render({rate: 48000, input, frames: 4864, settings: {time: 0.05}});
  const run = makeProcessor(48000, {time: 0.05});
  for (const message
           of [null, 7, 'reset', {}, {type: 'list', name: 'delayMode', item: 1},
               {type: 'tempo', bpm: 90}, {type: 'unknown'}]) {
    run.processor.receive(message);
  }
  const out = new Float32Array(4864);
  const impulse = new Float32Array(128);
  impulse[0] = 1;
  for (let q = 0; q < 4864 / 128; ++q) {
    const [l] = quanta(run, 1, q === 0 ? impulse : undefined);
    out.set(l, q * 128);
  }
  assert.deepEqual(out, plain.left);
  assert.ok(out.some((v) => v !== 0));
});

test('a list value beyond its items is held to the list', () => {
  const input = new Float32Array(9600);
  input[0] = 1;
  const panner =
      render({rate: 48000, input, frames: 9600, settings: {time: 0.05, delayMode: 'panner'}});
  const run = makeProcessor(48000, {time: 0.05});
  applyChange(run, 'delayMode', 99);
  const impulse = new Float32Array(128);
  impulse[0] = 1;
  const out = new Float32Array(9600);
  for (let q = 0; q < 75; ++q) out.set(quanta(run, 1, q === 0 ? impulse : undefined)[1], q * 128);
  assert.deepEqual(out, panner.right);
});

test('the feedback filter\'s response comes from the module\'s design', () => {
  const run = makeProcessor(48000);
  run.processor.receive({
    type: 'filter',
    id: 3,
    cutoff: 2,
    resonance: 9,
    sampleRate: 48000,
    frequencies: new Float64Array([0, 500, 24000])
  });
  const [answer] = run.processor.port.messages;
  assert.equal(answer.type, 'filter');
  assert.equal(answer.id, 3);
  assert.ok(Math.abs(answer.gains[0] - 1) < 1e-6, `unity at 0 Hz: ${answer.gains[0]}`);
  assert.ok(answer.gains[2] < 1e-6, 'a zero at half the rate');
  // The corner: (0.99 x 0.2 + 0.01) of half the rate, with the design's half turn.
  assert.ok(
      Math.abs(answer.corner - 0.208 * 24000 * 3.141592 / Math.PI) < 0.01, `${answer.corner}`);
  const dsp = processorModule.loadDsp();
  assert.equal(dsp._quillmoor_filter_gain(2, 9, 48000, 500), answer.gains[1]);
});

test('dispose releases the instance and the processor stops', () => {
  const run = makeProcessor(44100);
  quanta(run, 2);
  run.processor.receive({type: 'dispose'});
  const l = new Float32Array(128), r = new Float32Array(128);
  assert.equal(run.processor.process([[]], [[l, r]], run.parameters), false);
  run.processor.receive({type: 'reset'});  // after release: ignored
});

// The live front end's guards, as the LV2 plugin has them.
test('a non-finite input sample enters as silence, in the effect and in the dry mix', () => {
  const clean = new Float32Array(48000), dirty = new Float32Array(48000);
  for (let i = 0; i < 4800; ++i) clean[i] = dirty[i] = Math.fround(Math.sin(i / 7) * 0.5);
  const bad =
      new Float32Array(new Uint32Array([0x7fc00001, 0xffc12345, 0x7f800000, 0xff800000]).buffer);
  [100, 101, 2000, 4799].forEach((at, i) => {
    clean[at] = 0;
    dirty[at] = bad[i];
  });
  const settings = {time: 0.05, feedback: 8, dry: 0.7};
  const a = render({rate: 48000, input: clean, frames: 48000, settings});
  const b = render({rate: 48000, input: dirty, frames: 48000, settings});
  assert.deepEqual(b.left, a.left);
  assert.deepEqual(b.right, a.right);
  assert.ok(b.left.every(Number.isFinite));
  assert.equal(b.messages.at(-1).recoveries, 0);
});

test('a runaway loop is cleared and counted, and the count is posted when it changes', () => {
  const input = new Float32Array(48000 * 4);
  for (let i = 0; i < 480; ++i) input[i] = Math.fround(Math.sin(i / 3) * 0.5);
  // Unity feedback with the filter's resonance peak: the echoes grow at the corner.
  const run = render({
    rate: 48000,
    input,
    frames: input.length,
    settings: {time: 0.01, feedback: 10, volume: 10, resonance: 10, cutoff: 3}
  });
  assert.ok(run.left.every((v) => Number.isFinite(v) && Math.abs(v) <= 2 ** 20));
  const posted = run.messages.map((m) => m.recoveries);
  assert.ok(posted.at(-1) >= 1, `recoveries ${posted}`);
  // One message per change of the count (or of the delay), not per quantum.
  assert.ok(run.messages.length <= posted.at(-1) + 1, `${run.messages.length} messages`);
  assert.deepEqual(posted, [...posted].sort((x, y) => x - y));
});

test('controls beyond their range are held to it; a NaN control takes the default', () => {
  const input = new Float32Array(48000);
  input[0] = 1;
  const frames = 48000;
  const held = render({rate: 48000, input, frames, settings: {time: 0.2, feedback: 10}});
  const beyond = render({rate: 48000, input, frames, settings: {time: 0.2, feedback: 250}});
  assert.deepEqual(beyond.left, held.left);
  const defaults = render({rate: 48000, input, frames, settings: {time: 0.2}});
  const nan = render({rate: 48000, input, frames, settings: {time: 0.2, feedback: NaN}});
  assert.deepEqual(nan.left, defaults.left);
});

test('rates the front end cannot run make no instance, and the processor says so', () => {
  const run = makeProcessor(1e6);
  assert.equal(run.processor.alive, false);
  assert.equal(run.processor.port.messages[0].type, 'error');
  const l = new Float32Array(128), r = new Float32Array(128);
  assert.equal(run.processor.process([[]], [[l, r]], run.parameters), false);
  for (const rate of [8000, 22050, 96000, 192000, 768000]) {
    assert.equal(makeProcessor(rate).processor.alive, true, `${rate} Hz`);
  }
});

test('as a web audio module, it joins the host\'s group and takes other modules\' events', () => {
  const added = [], removed = [];
  globalThis.webAudioModules = {addWam: (w) => added.push(w), removeWam: (w) => removed.push(w)};
  try {
    globalThis.sampleRate = 48000;
    const wam = {groupId: 'host', moduleId: 'quillmoor', instanceId: 'quillmoor-1'};
    const processor = new Processor({processorOptions: {wam, tempo: 120}});
    assert.deepEqual(added, [processor]);
    assert.equal(processor.instanceId, 'quillmoor-1');
    processor.scheduleEvents(
        {type: 'wam-automation', time: 0, data: {id: 'cutoff', value: 3}},
        {type: 'wam-automation', time: 0, data: {id: 'delayMode', value: 1, normalized: true}},
        {type: 'wam-automation', time: 0, data: {id: 'dry', value: 0}},
        {type: 'wam-transport', time: 0, data: {tempo: 90}},
        {type: 'wam-midi', time: 0, data: {bytes: [144, 60, 100]}}, null);
    // The AudioParams stay as they were: the automation holds until they change.
    const parameters = makeProcessor(48000).parameters;
    parameters.dry[0] = 1;  // the node's default, overridden by the event
    const input = new Float32Array(9600);
    input[0] = 1;
    const expected = render({
      rate: 48000,
      input,
      frames: 9600,
      settings: {cutoff: 3, delayMode: 'panner', dry: 0, tempo: 90}
    });
    const out = new Float32Array(9600);
    const l = new Float32Array(128), r = new Float32Array(128);
    for (let q = 0; q < 75; ++q) {
      processor.process([[input.subarray(q * 128, q * 128 + 128)]], [[l, r]], parameters);
      out.set(r, q * 128);
    }
    assert.deepEqual(out, expected.right);
    processor.receive({type: 'dispose'});
    assert.deepEqual(removed, [processor]);
  } finally {
    delete globalThis.webAudioModules;
  }
});
