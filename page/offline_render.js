// A sound rendered through the delay offline: a mono sound at its own rate, then `tail` seconds
// of silence, through one node into a stereo buffer, in an OfflineAudioContext at that rate.
// The page's Render and the browser tests render through it.
import {QuillmoorNode, register} from './quillmoor/quillmoor.js';

// `node(context)` makes the node (default: a QuillmoorNode with the package's defaults);
// `prepare(node, context)` runs before the render starts. Resolves to the rendered AudioBuffer.
export async function renderOffline(
    {mono, sampleRate, tail, node = undefined, prepare = undefined}) {
  const length = mono.length + Math.round(tail * sampleRate);
  const context = new OfflineAudioContext({numberOfChannels: 2, length, sampleRate});
  let effect;
  if (node) {
    effect = await node(context);
  } else {
    await register(context);
    effect = new QuillmoorNode(context);
  }
  await prepare?.(effect, context);
  const buffer = new AudioBuffer({length: mono.length, numberOfChannels: 1, sampleRate});
  buffer.copyToChannel(Float32Array.from(mono), 0);
  const player = new AudioBufferSourceNode(context, {buffer});
  player.connect(effect).connect(context.destination);
  player.start(0);
  try {
    return await context.startRendering();
  } finally {
    effect.dispose?.();
  }
}
