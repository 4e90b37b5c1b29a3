// The web audio module's side of the node, on a stand-in AudioWorkletNode: its parameters and
// their ranges, values set plain and normalised, automation and transport events, and a state
// saved from one instance restoring another.
import assert from 'node:assert/strict';
import path from 'node:path';
import test from 'node:test';

// What the node uses of the Web Audio API: AudioParams (every setting's, and those the node
// names in parameterData) and a port whose messages are kept.
class FakeParam {
  constructor(value) {
    this.value = value;
    this.events = [];
  }
  setValueAtTime(value, time) { this.events.push([value, time]); }
  cancelScheduledValues() { this.events = []; }
}
globalThis.AudioWorkletNode = class extends EventTarget {
  constructor(context, name, options) {
    super();
    this.context = context;
    this.options = options;
    const {controls} = globalThis.quillmoorControls;
    const names = new Set([...controls.map((c) => c.name), ...Object.keys(options.parameterData)]);
    const start = (name) =>
        options.parameterData[name] ?? controls.find((c) => c.name === name).default;
    this.parameters = new Map([...names].map((name) => [name, new FakeParam(start(name))]));
    this.port = {sent: [], postMessage(m) { this.sent.push(m); }};
  }
  disconnect() {}
};
const dir = process.env.QUILLMOOR_WEB_PACKAGE;
globalThis.quillmoorControls = await import(path.join(dir, 'controls.js'));
const {QuillmoorWamNode} = await import(path.join(dir, 'wam.js'));
const {controls} = globalThis.quillmoorControls;

const module = {
  audioContext: {sampleRate: 48000},
  groupId: 'g',
  moduleId: 'm',
  instanceId: 'i'
};

test('every control is a parameter with its range, default and choices', async () => {
  const node = new QuillmoorWamNode(module);
  const info = await node.getParameterInfo();
  assert.deepEqual(Object.keys(info), controls.map((c) => c.name));
  assert.deepEqual({...info.time}, {
    id: 'time',
    label: 'D.Time',
    type: 'float',
    defaultValue: 1,
    minValue: 0,
    maxValue: 10,
    discreteStep: 0,
    exponent: 0,
    choices: [],
    units: 's'
  });
  assert.deepEqual(info.delayMode.choices, ['Mono', 'Ping-Pong', 'Panner']);
  assert.equal(info.delayMode.type, 'choice');
  assert.equal(info.note.maxValue, 19);
  assert.deepEqual(Object.keys(await node.getParameterInfo('cutoff', 'nothing')), ['cutoff']);
});

test(
    'values set plain or normalised, held to their ranges; lists reach the processor', async () => {
      const node = new QuillmoorWamNode(module);
      await node.setParameterValues({
        time: {id: 'time', value: 0.25, normalized: true},
        feedback: {id: 'feedback', value: 40},
        delayMode: {id: 'delayMode', value: 1.2},
        cutoff: {id: 'cutoff', value: NaN},
        nothing: {id: 'nothing', value: 1},
      });
      assert.equal(node.time.value, 2.5);
      assert.equal(node.feedback.value, 10);
      assert.equal(node.cutoff.value, 10);
      assert.equal(node.delayMode, 'ping-pong');
      assert.equal(node.parameters.get('delayMode').value, 1);
      const values = await node.getParameterValues(true, 'time', 'delayMode');
      assert.deepEqual(values, {
        time: {id: 'time', normalized: true, value: 0.25},
        delayMode: {id: 'delayMode', normalized: true, value: 0.5}
      });
    });

test('a saved state restores every parameter and the tempo on another instance', async () => {
  const a = new QuillmoorWamNode(module);
  await a.setParameterValues(
      {resonance: {value: 7}, note: {value: 16}, dry: {value: 0.3}, delayType: {value: 1}});
  a.tempo = 96.3;
  const state = JSON.parse(JSON.stringify(await a.getState()));
  const b = new QuillmoorWamNode(module);
  await b.setState(state);
  assert.deepEqual(await b.getState(), state);
  assert.equal(b.note, '1/8-dotted');
  assert.equal(b.delayType, 'reverse');
  assert.equal(b.parameters.get('note').value, 16);
  // The tempo's parameters: floats whose sum is the tempo, not the float nearest it.
  const parts = ['tempo', 'tempoRest', 'tempoRest2'].map((name) => b.parameters.get(name).value);
  assert.ok(parts.every((v) => v === Math.fround(v)), `${parts}`);
  assert.equal(parts[0] + parts[1] + parts[2], 96.3);
  assert.notEqual(parts[0], 96.3);
  // A tempo beyond the range is held to it; a state without one keeps the tempo.
  await b.setState({tempo: 5000});
  assert.equal(b.tempo, 1000);
  await b.setState({tempo: 'fast'});
  assert.equal(b.tempo, 1000);
});

test('timed events go to the processor; clearEvents drops only those; state follows', async () => {
  const node = new QuillmoorWamNode(module);
  node.cutoff.setValueAtTime(7, 5);  // the user's own automation
  node.scheduleEvents(
      {type: 'wam-automation', time: 2, data: {id: 'overdrive', value: 3}},
      {type: 'wam-automation', time: 1, data: {id: 'cutoff', value: 0.5, normalized: true}},
      {type: 'wam-automation', time: 3, data: {id: 'delayMode', value: 2}},
      {type: 'wam-automation', time: 3, data: {id: 'note', value: NaN}},
      {type: 'wam-transport', time: 4, data: {tempo: 140}},
      {type: 'wam-automation', time: -1, data: {id: 'resonance', value: 2}},
      {type: 'wam-automation', data: {id: 'timeMode', value: 1}},
      {type: 'wam-midi', time: 0, data: {bytes: [144, 60, 100]}});
  assert.deepEqual(node.port.sent, [{
                     type: 'schedule',
                     events: [
                       {type: 'wam-automation', time: 2, data: {id: 'overdrive', value: 3}},
                       {type: 'wam-automation', time: 1, data: {id: 'cutoff', value: 5}},
                       {type: 'wam-automation', time: 3, data: {id: 'delayMode', value: 2}},
                       {type: 'wam-transport', time: 4, data: {tempo: 140}},
                     ]
                   }]);
  // Nothing is set on the node before the processor applies it; no time on the clock: at once.
  assert.deepEqual([node.delayMode, node.tempo], ['mono', 120]);
  assert.deepEqual([node.resonance.value, node.resonance.events], [2, []]);
  assert.equal(node.parameters.get('timeMode').value, 1);
  // The processor reports what it applied, and when a parameter took over again.
  node._receive({type: 'automated', id: 'delayMode', value: 2});
  node._receive({type: 'automated', id: 'tempo', value: 140});
  let state = await node.getState();
  assert.deepEqual([state.parameterValues.delayMode.value, state.tempo], [2, 140]);
  node._receive({type: 'automated', id: 'delayMode', value: null});
  await node.clearEvents();
  assert.deepEqual(node.port.sent.at(-1), {type: 'clear'});
  assert.deepEqual(node.cutoff.events, [[7, 5]]);
  state = await node.getState();
  assert.deepEqual(
      [state.parameterValues.delayMode.value, state.parameterValues.cutoff.value], [0, 10]);
});
