// The node at context rates from 8 kHz to 192 kHz: a fixture at each rate, rendered through
// QuillmoorNode in an OfflineAudioContext at that rate, gives the native render's bits, with a
// delay that is the same time at every rate.
import assert from 'node:assert/strict';
import {promises as fs} from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {firstDifference, fixtureSignal, nativeRender, openBrowser, scratch, wav} from './browser.mjs';

const rates = [8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000];
const settings = {
  time: 0.15,
  feedback: 7,
  cutoff: 5,
  resonance: 4,
  delayMode: 'ping-pong',
  dry: 0
};
const options = [
  '--time', '0.15', '--feedback', '7', '--cutoff', '5', '--resonance', '4', '--delay-mode',
  'ping-pong', '--tail', '0.5'
];

test('the node renders native bits at every context rate from 8 kHz to 192 kHz', async () => {
  const work = await scratch();
  const {page, url, errors, close} = await openBrowser();
  try {
    await page.goto(url + 'test/blank.html');
    for (const rate of rates) {
      const signal = fixtureSignal(rate, 0.3, rate);
      const input = path.join(work.dir, `in-${rate}.wav`);
      await fs.writeFile(input, wav([signal], rate));
      const native = await nativeRender(input, path.join(work.dir, `out-${rate}.wav`), options);
      const words = await page.evaluate(async ({rate, signal, settings}) => {
        const {QuillmoorNode, register} = await import('/quillmoor/quillmoor.js');
        const {floatWav} = await import('/audio_files.js');
        const {renderOffline} = await import('/offline_render.js');
        const node = async (context) => {
          await register(context);
          return new QuillmoorNode(context, settings);
        };
        const out = await renderOffline({mono: signal, sampleRate: rate, tail: 0.5, node});
        const {base64Of} = await import('/test/page_bytes.js');
        return base64Of(floatWav(out.getChannelData(0), out.getChannelData(1), rate));
      }, {rate, signal, settings});
      const difference = firstDifference(Buffer.from(words, 'base64'), native);
      assert.equal(difference.at, -1, `${rate} Hz: ${difference.why}`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await work.done();
  }
});
