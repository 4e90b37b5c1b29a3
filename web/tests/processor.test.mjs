// The processor as a node drives it: the delay read-out posted only when it changes, the
// settings a node sends, bad messages, the feedback filter's response, release.
import assert from 'node:assert/strict';
import test from 'node:test';

import { makeProcessor, processorModule, render } from './harness.mjs';

const quanta = (run, count, input) => {
  const l = new Float32Array(128), r = new Float32Array(128);
  for (let q = 0; q < count; ++q) run.processor.process([input ? [input] : []], [[l, r]], run.parameters);
  return [l, r];
};

test('the delay in use is posted once, and again only when it changes', () => {
  const run = makeProcessor(48000, { time: 0.5 });
  quanta(run, 50);
  assert.deepEqual(run.processor.port.messages, [{ type: 'state', delay: 0.5, recoveries: 0 }]);
  run.parameters.time[0] = 0.25;
  quanta(run, 50);
  run.processor.receive({ type: 'tempo', bpm: 100 });
  run.processor.receive({ type: 'list', name: 'timeMode', item: 1 });
  run.processor.receive({ type: 'note', item: 3 });  // a quarter note
  quanta(run, 50);
  assert.deepEqual(run.processor.port.messages.map((m) => m.delay), [0.5, 0.25, 0.6]);
});

test('the first echo of an impulse comes one reported delay later, and dry adds the input', () => {
  const input = new Float32Array(48000);
  input[0] = 1;
  const wet = render({ rate: 48000, input, frames: 48000, settings: { time: 0.1 } });
  const echo = Math.round(wet.messages[0].delay * 48000);
  assert.ok(Math.abs(echo - 4800) <= 1, `${echo}`);
  assert.equal(wet.left.findIndex((v) => v !== 0), echo);
  const dry = render({ rate: 48000, input, frames: 48000, settings: { time: 0.1, dry: 0.5 } });
  assert.equal(dry.left[0], 0.5);
  assert.equal(dry.right[0], 0.5);
  assert.equal(dry.left[echo], wet.left[echo]);
});

test('unknown or malformed messages change nothing; an unconnected input is silence', () => {
  const input = new Float32Array(4864);
  input[0] = 1;
  const plain = render({ rate: 48000, input, frames: 4864, settings: { time: 0.05 } });
  const run = makeProcessor(48000, { time: 0.05 });
  for (const message of [null, 7, 'reset', {}, { type: 'list', name: 'nothing', item: 1 },
                         { type: 'unknown' }]) {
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
  const panner = render({ rate: 48000, input, frames: 9600, settings: { time: 0.05, delayMode: 'panner' } });
  const run = makeProcessor(48000, { time: 0.05 });
  run.processor.receive({ type: 'list', name: 'delayMode', item: 99 });
  const impulse = new Float32Array(128);
  impulse[0] = 1;
  const out = new Float32Array(9600);
  for (let q = 0; q < 75; ++q) out.set(quanta(run, 1, q === 0 ? impulse : undefined)[1], q * 128);
  assert.deepEqual(out, panner.right);
});

test('the feedback filter\'s response comes from the module\'s design', () => {
  const run = makeProcessor(48000);
  run.processor.receive({ type: 'filter', id: 3, cutoff: 2, resonance: 9, sampleRate: 48000,
                          frequencies: new Float64Array([0, 500, 24000]) });
  const [answer] = run.processor.port.messages;
  assert.equal(answer.type, 'filter');
  assert.equal(answer.id, 3);
  assert.ok(Math.abs(answer.gains[0] - 1) < 1e-6, `unity at 0 Hz: ${answer.gains[0]}`);
  assert.ok(answer.gains[2] < 1e-6, 'a zero at half the rate');
  // The corner: (0.99 x 0.2 + 0.01) of half the rate, with the design's half turn.
  assert.ok(Math.abs(answer.corner - 0.208 * 24000 * 3.141592 / Math.PI) < 0.01, `${answer.corner}`);
  const dsp = processorModule.loadDsp();
  assert.equal(dsp._quillmoor_filter_gain(2, 9, 48000, 500), answer.gains[1]);
});

test('dispose releases the instance and the processor stops', () => {
  const run = makeProcessor(44100);
  quanta(run, 2);
  run.processor.receive({ type: 'dispose' });
  const l = new Float32Array(128), r = new Float32Array(128);
  assert.equal(run.processor.process([[]], [[l, r]], run.parameters), false);
  run.processor.receive({ type: 'tempo', bpm: 90 });  // after release: ignored
});
