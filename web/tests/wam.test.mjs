// The web audio module's side of the node, on a stand-in AudioWorkletNode: its parameters and
// their ranges, values set plain and normalised, automation and transport events, and a state
// saved from one instance restoring another.
import assert from 'node:assert/strict';
import path from 'node:path';
import test from 'node:test';

// What the node uses of the Web Audio API: AudioParams and a port whose messages are kept.
class FakeParam {
  constructor(value) { this.value = value; this.events = []; }
  setValueAtTime(value, time) { this.events.push([value, time]); }
  cancelScheduledValues() { this.events = []; }
}
globalThis.AudioWorkletNode = class extends EventTarget {
  constructor(context, name, options) {
    super();
    this.context = context;
    this.options = options;
    const { controls } = globalThis.quillmoorControls;
    this.parameters = new Map(controls.filter((c) => c.kind === 'control').map(
        (c) => [c.name, new FakeParam(options.parameterData[c.name] ?? c.default)]));
    this.port = { sent: [], postMessage(m) { this.sent.push(m); } };
  }
  disconnect() {}
};
const dir = process.env.QUILLMOOR_WEB_PACKAGE;
globalThis.quillmoorControls = await import(path.join(dir, 'controls.js'));
const { QuillmoorWamNode } = await import(path.join(dir, 'wam.js'));
const { controls } = globalThis.quillmoorControls;

const module = { audioContext: { sampleRate: 48000 }, groupId: 'g', moduleId: 'm', instanceId: 'i' };

test('every control is a parameter with its range, default and choices', async () => {
  const node = new QuillmoorWamNode(module);
  const info = await node.getParameterInfo();
  assert.deepEqual(Object.keys(info), controls.map((c) => c.name));
  assert.deepEqual(info.time, { id: 'time', label: 'D.Time', type: 'float', defaultValue: 1,
                                minValue: 0, maxValue: 10, discreteStep: 0, exponent: 0,
                                choices: [], units: 's' });
  assert.deepEqual(info.delayMode.choices, ['Mono', 'Ping-Pong', 'Panner']);
  assert.equal(info.delayMode.type, 'choice');
  assert.equal(info.note.maxValue, 19);
  assert.deepEqual(Object.keys(await node.getParameterInfo('cutoff', 'nothing')), ['cutoff']);
});

test('values set plain or normalised, held to their ranges; lists reach the processor', async () => {
  const node = new QuillmoorWamNode(module);
  await node.setParameterValues({
    time: { id: 'time', value: 0.25, normalized: true },
    feedback: { id: 'feedback', value: 40 },
    delayMode: { id: 'delayMode', value: 1.2 },
    cutoff: { id: 'cutoff', value: NaN },
    nothing: { id: 'nothing', value: 1 },
  });
  assert.equal(node.time.value, 2.5);
  assert.equal(node.feedback.value, 10);
  assert.equal(node.cutoff.value, 10);
  assert.equal(node.delayMode, 'ping-pong');
  assert.deepEqual(node.port.sent.at(-1), { type: 'list', name: 'delayMode', item: 1 });
  const values = await node.getParameterValues(true, 'time', 'delayMode');
  assert.deepEqual(values, { time: { id: 'time', normalized: true, value: 0.25 },
                             delayMode: { id: 'delayMode', normalized: true, value: 0.5 } });
});

test('a saved state restores every parameter and the tempo on another instance', async () => {
  const a = new QuillmoorWamNode(module);
  await a.setParameterValues({ resonance: { value: 7 }, note: { value: 16 }, dry: { value: 0.3 },
                               delayType: { value: 1 } });
  a.tempo = 96;
  const state = JSON.parse(JSON.stringify(await a.getState()));
  const b = new QuillmoorWamNode(module);
  await b.setState(state);
  assert.deepEqual(await b.getState(), state);
  assert.equal(b.note, '1/8-dotted');
  assert.equal(b.delayType, 'reverse');
  assert.deepEqual(b.port.sent.at(-1), { type: 'tempo', bpm: 96 });
});

test('automation events at their time, transport events set the tempo', () => {
  const node = new QuillmoorWamNode(module);
  node.scheduleEvents({ type: 'wam-automation', time: 2, data: { id: 'overdrive', value: 3 } },
                      { type: 'wam-automation', time: 1, data: { id: 'cutoff', value: 0.5, normalized: true } },
                      { type: 'wam-transport', time: 0, data: { tempo: 140 } },
                      { type: 'wam-midi', time: 0, data: { bytes: [144, 60, 100] } });
  assert.deepEqual(node.overdrive.events, [[3, 2]]);
  assert.deepEqual(node.cutoff.events, [[5, 1]]);
  assert.equal(node.tempo, 140);
});
