// QuillmoorNode on the main thread, on stand-ins for the Web Audio API: the options it refuses
// and how, filterResponse once the processor or the context is gone, and the contexts it takes
// (a native one, a Tone.js Context and its layer's wrapper of a native context).
import assert from 'node:assert/strict';
import path from 'node:path';
import test from 'node:test';

globalThis.ErrorEvent ??= class extends Event {
  constructor(type, init = {}) {
    super(type);
    this.message = init.message;
  }
};
// A context with a worklet that keeps the modules added to it.
class FakeContext extends EventTarget {
  constructor(sampleRate) {
    super();
    this.sampleRate = sampleRate;
    this.state = 'running';
    this.added = [];
    this.audioWorklet = {addModule: async (url) => this.added.push(url)};
  }
}
// A native context, and an AudioWorkletNode whose port keeps what it is sent.
globalThis.BaseAudioContext = class extends FakeContext {
  constructor() { super(48000); }
};
const nodeParts = (node, context, options) => {
  node.context = context;
  node.options = options;
  node.parameters = new Map(Object.entries(options.parameterData).map(([name, value]) => {
    return [name, {value, setValueAtTime() {}}];
  }));
  for (const name of ['time', 'feedback', 'cutoff', 'resonance', 'volume', 'overdrive', 'dry']) {
    if (!node.parameters.has(name)) node.parameters.set(name, {value: 0, setValueAtTime() {}});
  }
  node.port = {sent: [], postMessage(m) { this.sent.push(m); }};
};
globalThis.AudioWorkletNode = class extends EventTarget {
  constructor(context, name, options) {
    super();
    if (!(context instanceof BaseAudioContext)) throw new TypeError('not a BaseAudioContext');
    nodeParts(this, context, options);
  }
  disconnect() {}
};
// A context layer's own AudioWorkletNode, its wrapper of a native context, and a Tone.js
// Context around that.
class LayerWorkletNode extends EventTarget {
  constructor(context, name, options) {
    super();
    nodeParts(this, context, options);
    this.layer = true;
  }
  disconnect() {}
}
class LayerContext extends FakeContext {
  constructor() { super(44100); }
}
const toneContext = (raw) => {
  return {rawContext: raw, createAudioWorkletNode: (name, o) => new LayerWorkletNode(raw, name, o)};
};

const {QuillmoorNode, register} =
    await import(path.join(process.env.QUILLMOOR_WEB_PACKAGE, 'quillmoor.js'));

test('options that are not an object, and list items that are no name, are refused plainly', () => {
  const context = new BaseAudioContext();
  for (const [options, error, message] of [
           [5, TypeError, /options must be an object, not 5/],
           [null, TypeError, /options must be an object, not null/],
           [{nothing: 1}, TypeError, /no option "nothing"/],
           [{time: Symbol('t')}, RangeError, /time: Symbol\(t\) is not a number/],
           ...['delayType', 'delayMode', 'timeMode', 'note'].map(
               (name) =>
                   [{[name]: Symbol('x')}, RangeError, new RegExp(`${name}: "Symbol\\(x\\)"`)]),
  ]) {
    assert.throws(
        () => new QuillmoorNode(context, options),
        (e) => e instanceof error && message.test(e.message), String(message));
  }
  const node = new QuillmoorNode(context);
  assert.throws(() => node.delayMode = Symbol('x'), RangeError);
  assert.throws(() => register(context, 5), TypeError);
  assert.throws(() => new QuillmoorNode({}), /is not an audio context/);
});

test('filterResponse rejects once the processor failed or the context closed', async () => {
  const context = new BaseAudioContext();
  const failed = new QuillmoorNode(context);
  const events = [];
  for (const name of ['quillmoorerror', 'processorerror']) {
    failed.addEventListener(name, (e) => events.push([name, e.message]));
  }
  const waiting = failed.filterResponse(2, 9, [100]);
  failed.port.onmessage({data: {type: 'error', message: 'the effect could not be created'}});
  await assert.rejects(waiting, /the effect could not be created/);
  await assert.rejects(failed.filterResponse(2, 9, [100]), /the effect could not be created/);
  assert.deepEqual(events, [['quillmoorerror', 'the effect could not be created']]);

  const closing = new QuillmoorNode(context);
  const pending = closing.filterResponse(2, 9, [100]);
  context.state = 'closed';
  context.dispatchEvent(new Event('statechange'));
  await assert.rejects(pending, /context is closed/);
  await assert.rejects(closing.filterResponse(2, 9, [100]), /context is closed/);
});

test(
    'a Tone.js Context and its rawContext make the layer\'s node, with the node\'s methods',
    async () => {
      const raw = new LayerContext();
      const tone = toneContext(raw);
      await register(tone, {processorUrl: 'https://cdn.example/quillmoor-processor.js'});
      await register(raw);  // the same worklet: added once
      assert.deepEqual(raw.added, ['https://cdn.example/quillmoor-processor.js']);
      for (const context of [tone, raw]) {
        const node = new QuillmoorNode(context, {time: 0.5, delayMode: 'panner'});
        assert.ok(node.layer, 'the layer\'s AudioWorkletNode');
        assert.ok(node instanceof QuillmoorNode);
        assert.equal(node.context, raw);
        assert.equal(node.delayMode, 'panner');
        node.note = '1/4';
        assert.equal(node.parameters.get('note').value, 3);
        assert.equal(node.time, node.parameters.get('time'));
      }
      const native = new BaseAudioContext();
      await register(native);
      assert.match(native.added[0], /\/quillmoor-processor\.js$/);
      assert.ok(!(new QuillmoorNode(native)).layer);
    });
