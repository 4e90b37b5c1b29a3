// "Render" in the page gives the native command's bits: the page's download of a fixture
// equals `quillmoor render` run with the command line the page shows, in every routing and
// playback, BPM with a note by name and with D.Time, overdrive, a dry level and presets, from a
// float WAV, a stereo 16-bit one (the mean of its channels), a 24-bit one at 96 kHz and an AIFF.
import assert from 'node:assert/strict';
import {promises as fs} from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {firstDifference, fixtureSignal, nativeRenderOf, openBrowser, pageWithFile, renderInPage, scratch, setControl, wav,} from './browser.mjs';

// The inputs: the page reads WAV and AIFF samples itself, as the command reads them.
const fixtures = {
  mono: {file: 'mono.wav', make: () => wav([fixtureSignal(44100, 1.2)], 44100)},
  stereo16: {
    file: 'stereo.wav',
    make: () => wav([fixtureSignal(48000, 1, 7), fixtureSignal(48000, 1, 9)], 48000, {bits: 16}),
  },
  mono24: {file: 'mono24.wav', make: () => wav([fixtureSignal(96000, 0.6, 3)], 96000, {bits: 24})},
  aiff: {
    file: 'stereo.aiff',
    make: () => wav(
        [fixtureSignal(22050, 1, 5), fixtureSignal(22050, 1, 6)], 22050, {bits: 16, aiff: true}),
  },
};

const cases = [
  {preset: 'mono-echoes', set: {}},
  {preset: 'mono-echoes', set: {delayMode: 'ping-pong', time: 0.25, feedback: 6}},
  {preset: 'mono-echoes', set: {delayMode: 'panner', time: 0.3, feedback: 7.5}},
  {preset: 'mono-echoes', set: {delayType: 'reverse', time: 0.4}},
  {preset: 'mono-echoes', set: {delayType: 'reverse', delayMode: 'panner', time: 0.5, volume: 8}},
  {preset: 'mono-echoes', set: {timeMode: 'bpm', time: 4.2, tempo: 140}},
  {preset: 'mono-echoes', set: {overdrive: 3, time: 0.2, feedback: 8}},
  {preset: 'resonant-overdrive', set: {}},
  {preset: 'ping-pong-dotted-eighth', set: {tail: 0}},
  {preset: 'wet-only', set: {time: 0.6}},
  // Typed values of more decimals than the sliders' steps, the tail's too.
  {
    preset: 'mono-echoes',
    set: {time: 0.123456, feedback: 6.78912, overdrive: 0.0001, tail: 1.23456}
  },
  {
    input: 'stereo16',
    preset: 'mono-echoes',
    set: {delayType: 'reverse', delayMode: 'ping-pong', time: 0.35}
  },
  {input: 'stereo16', preset: 'mono-echoes', set: {timeMode: 'bpm', note: '1/8-dotted', tempo: 96}},
  {input: 'stereo16', preset: 'mono-echoes', set: {dry: 0.3, cutoff: 3.7, resonance: 6}},
  {input: 'mono24', preset: 'panner-sweep', set: {}},
  {input: 'aiff', preset: 'reverse', set: {dry: 0.5}},
];

test('Render gives the bits of quillmoor render with the command line the page shows', async () => {
  const work = await scratch();
  const {page, url, errors, close} = await openBrowser();
  try {
    let loaded = null;
    for (const [index, c] of cases.entries()) {
      const fixture = fixtures[c.input ?? 'mono'];
      const input = path.join(work.dir, fixture.file);
      if (loaded !== input) {
        await fs.writeFile(input, fixture.make());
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
