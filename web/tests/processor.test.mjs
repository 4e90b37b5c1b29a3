// The processor as a node drives it: the delay read-out posted only when it changes, the
// settings a node sends, bad messages, the feedback filter's response, release.
import assert from 'node:assert/strict';
import test from 'node:test';

import {applyChange, makeProcessor, Processor, render} from './harness.mjs';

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
  const dsp = Processor.loadDsp();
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

const impulse = (frames) => {
  const input = new Float32Array(frames);
  input[0] = 1;
  return input;
};

// A sine burst, and the same burst with non-finite samples in place of four of its samples.
const [cleanBurst, dirtyBurst] = (() => {
  const clean = new Float32Array(48000), dirty = new Float32Array(48000);
  for (let i = 0; i < 4800; ++i) clean[i] = dirty[i] = Math.fround(Math.sin(i / 7) * 0.5);
  const bad =
      new Float32Array(new Uint32Array([0x7fc00001, 0xffc12345, 0x7f800000, 0xff800000]).buffer);
  [100, 101, 2000, 4799].forEach((at, i) => {
    clean[at] = 0;
    dirty[at] = bad[i];
  });
  return [clean, dirty];
})();

const messages = [
  null, 7, 'reset', {}, {type: 'list', name: 'delayMode', item: 1}, {type: 'tempo', bpm: 90},
  {type: 'unknown'}
];

// Renders made another way, each against the reference render whose bits it must have: `variant`
// changes the reference's arguments (those of harness.render).
const sameAs = [
  {
    name: 'unknown or malformed messages change nothing; an unconnected input is silence',
    reference: {input: impulse(4864), frames: 4864, settings: {time: 0.05}},
    variant: {
      prepare: (run) => messages.forEach((m) => run.processor.receive(m)),
      unconnected: true,
      input: impulse(128)
    },
  },
  {
    name: 'a list value beyond its items is held to the list',
    reference: {input: impulse(9600), frames: 9600, settings: {time: 0.05, delayMode: 'panner'}},
    variant: {settings: {time: 0.05, delayMode: 99}},
  },
  {
    name: 'a control beyond its range is held to it',
    reference: {input: impulse(48000), frames: 48000, settings: {time: 0.2, feedback: 10}},
    variant: {settings: {time: 0.2, feedback: 250}},
  },
  {
    name: 'a NaN control takes its default',
    reference: {input: impulse(48000), frames: 48000, settings: {time: 0.2}},
    variant: {settings: {time: 0.2, feedback: NaN}},
  },
  {
    // The live front end's guard, as the LV2 plugin has it.
    name: 'a non-finite input sample enters as silence, in the effect and in the dry mix',
    reference: {input: cleanBurst, frames: 48000, settings: {time: 0.05, feedback: 8, dry: 0.7}},
    variant: {input: dirtyBurst},
  },
];

for (const c of sameAs) {
  test(c.name, () => {
    const reference = render({rate: 48000, ...c.reference});
    const variant = render({rate: 48000, ...c.reference, ...c.variant});
    assert.ok(reference.left.some((v) => v !== 0), 'the reference is not silent');
    assert.deepEqual(variant.left, reference.left);
    assert.deepEqual(variant.right, reference.right);
    assert.ok(variant.left.every(Number.isFinite));
    assert.equal(variant.messages.at(-1).recoveries, 0);
  });
}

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

test(
    'scheduled settings apply from their time until their parameter changes; clear drops the rest',
    () => {
      const run = makeProcessor(48000, {time: 0.5});
      const step = (now) => {
        globalThis.currentTime = now;
        quanta(run, 1);
      };
      try {
        run.processor.receive({
          type: 'schedule',
          events: [
            {type: 'wam-automation', time: 1, data: {id: 'time', value: 0.125}},
            {type: 'wam-automation', time: 0.01, data: {id: 'time', value: 0.25}},
          ]
        });
        step(0);
        step(0.01);
        run.processor.receive({type: 'clear'});
        step(2);
        run.parameters.time[0] = 0.375;
        step(2.1);
      } finally {
        delete globalThis.currentTime;
      }
      const messages = run.processor.port.messages;
      assert.deepEqual(
          messages.filter((m) => m.type === 'state').map((m) => m.delay), [0.5, 0.25, 0.375]);
      assert.deepEqual(messages.filter((m) => m.type === 'automated'), [
        {type: 'automated', id: 'time', value: 0.25}, {type: 'automated', id: 'time', value: null}
      ]);
    });

test(
    'a processor keeps its sound and read-outs when other instances grow the shared memory', () => {
      const settings = {time: 0.05, feedback: 6};
      const frames = 128 * 40;
      const input = impulse(frames);
      const reference = render({rate: 48000, input, frames, settings});
      const run = makeProcessor(48000, settings);
      const heap = () => run.processor.dsp.HEAPF32.buffer;
      const left = new Float32Array(frames), right = new Float32Array(frames);
      const l = new Float32Array(128), r = new Float32Array(128);
      const others = [];
      for (let at = 0; at < frames; at += 128) {
        if (at === 128 * 20) {
          // New instances until the memory grows, which detaches every view of the old one.
          const old = heap();
          while (heap() === old && others.length < 64) others.push(makeProcessor(48000));
          assert.notEqual(heap(), old, 'the memory grew');
        }
        run.processor.process([[input.subarray(at, at + 128)]], [[l, r]], run.parameters);
        left.set(l, at);
        right.set(r, at);
      }
      others.forEach((other) => other.processor.receive({type: 'dispose'}));
      assert.deepEqual(left, reference.left);
      assert.deepEqual(right, reference.right);
      assert.deepEqual(run.processor.port.messages, reference.messages);
    });
