// "Render" in the page gives the native command's bits: the page's download of a fixture
// equals `quillmoor render` run with the command line the page shows, in every routing and
// playback, BPM with a note by name, overdrive, a dry level, presets, and a stereo 16-bit file
// at another rate (the mean of its channels).
import assert from 'node:assert/strict';
import {promises as fs} from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {firstDifference, fixtureSignal, nativeRenderOf, openBrowser, pageWithFile, renderInPage, scratch, setControl, wav,} from './browser.mjs';

const cases = [
  {preset: 'mono-echoes', set: {}},
  {preset: 'mono-echoes', set: {delayMode: 'ping-pong', time: 0.25, feedback: 6}},
  {preset: 'mono-echoes', set: {delayMode: 'panner', time: 0.3, feedback: 7.5}},
  {preset: 'mono-echoes', set: {delayType: 'reverse', time: 0.4}},
  {
    preset: 'mono-echoes',
    set: {delayType: 'reverse', delayMode: 'ping-pong', time: 0.35},
    stereo: true
  },
  {preset: 'mono-echoes', set: {delayType: 'reverse', delayMode: 'panner', time: 0.5, volume: 8}},
  {preset: 'mono-echoes', set: {timeMode: 'bpm', note: '1/8-dotted', tempo: 96}, stereo: true},
  {preset: 'mono-echoes', set: {timeMode: 'bpm', time: 4.2, tempo: 140}},
  {preset: 'mono-echoes', set: {overdrive: 3, time: 0.2, feedback: 8}},
  {preset: 'mono-echoes', set: {dry: 0.3, cutoff: 3.7, resonance: 6}, stereo: true},
  {preset: 'resonant-overdrive', set: {}},
  {preset: 'ping-pong-dotted-eighth', set: {tail: 0}},
  {preset: 'wet-only', set: {time: 0.6}},
];

test('Render gives the bits of quillmoor render with the command line the page shows', async () => {
  const work = await scratch();
  const {page, url, errors, close} = await openBrowser();
  try {
    const mono = path.join(work.dir, 'mono.wav');
    const stereo = path.join(work.dir, 'stereo.wav');
    await fs.writeFile(mono, wav([fixtureSignal(44100, 1.2)], 44100));
    await fs.writeFile(
        stereo,
        wav([fixtureSignal(48000, 1, 7), fixtureSignal(48000, 1, 9)], 48000, {pcm16: true}));
    let loaded = null;
    for (const [index, c] of cases.entries()) {
      const input = c.stereo ? stereo : mono;
      if (loaded !== input) {
        await pageWithFile(page, url, input);
        loaded = input;
      }
      await page.selectOption('#preset', c.preset);
      await setControl(page, 'tail', 1.5);
      for (const [name, value] of Object.entries(c.set)) await setControl(page, name, value);
      const {bytes, command} = await renderInPage(page);
      const native =
          await nativeRenderOf(command, input, path.join(work.dir, `native-${index}.wav`));
      const difference = firstDifference(bytes, native);
      assert.equal(difference.at, -1, `${command}: ${difference.why}`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await work.done();
  }
});
