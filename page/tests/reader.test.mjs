// The page reads what the command reads: for each WAV, RF64 and AIFF fixture, the page's reader
// (audio_files.js) and `quillmoor render` give the same sample rate, channel count, frame count
// and samples, or both refuse the file (the page in plain words). The command's samples come
// through a render that passes the input through (dry 1, volume 0, no tail), one channel at a
// time and as the mean of all, which is what the page plays.
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {promises as fs} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import {promisify} from 'node:util';

import {monoOf, readPcm} from '../audio_files.js';

import {aiff, chunk, fmt, INFINITY, NAN, noise, rf64, riff, wavOf} from './sound_files.mjs';

const run = promisify(execFile);

// Finite floats of both signs, some beyond full scale, as 4- or 8-byte words.
function floats(count, {little = true, bytes = 4} = {}) {
  const out = Buffer.alloc(count * bytes);
  const source = noise(count * 2, 9);
  for (let i = 0; i < count; ++i) {
    const v = (source.readInt16LE(2 * i) + 0.5) / 20000;
    if (bytes === 4) {
      little ? out.writeFloatLE(v, 4 * i) : out.writeFloatBE(v, 4 * i);
    } else {
      little ? out.writeDoubleLE(v, 8 * i) : out.writeDoubleBE(v, 8 * i);
    }
  }
  return out;
}

const pcm = (bits, channels = 1, frames = 60) =>
    noise(frames * channels * Math.ceil(bits / 8), bits * 31 + channels);
const fmtChunk = (format) => chunk('fmt ', fmt(format));

// name -> the file's bytes.
const cases = {
  // WAV: every width of integer the command reads, floats, the extensible format.
  ...Object.fromEntries([1, 7, 8, 12, 16, 20, 24, 31, 32].map(
      (bits) => [`WAV ${bits}-bit`, {bytes: wavOf({bits}, pcm(bits))}])),
  'WAV 16-bit stereo': {bytes: wavOf({bits: 16, channels: 2}, pcm(16, 2))},
  'WAV 8-bit, 3 channels': {bytes: wavOf({bits: 8, channels: 3}, pcm(8, 3))},
  'WAV 0-bit': {bytes: wavOf({bits: 0}, pcm(8))},
  'WAV 33-bit': {bytes: wavOf({bits: 33}, pcm(40))},
  'WAV float': {bytes: wavOf({code: 3, bits: 32, channels: 2}, floats(80))},
  'WAV double': {bytes: wavOf({code: 3, bits: 64}, floats(40, {bytes: 8}))},
  'WAV 16-bit float': {bytes: wavOf({code: 3, bits: 16}, pcm(16))},
  'WAV extensible 24-bit stereo':
      {bytes: wavOf({code: 0xfffe, bits: 24, channels: 2, sub: 1}, pcm(24, 2))},
  'WAV extensible 20-bit': {bytes: wavOf({code: 0xfffe, bits: 20, sub: 1}, pcm(24))},
  'WAV extensible float': {bytes: wavOf({code: 0xfffe, bits: 32, sub: 3}, floats(40))},
  'WAV extensible, short format': {
    bytes:
        riff([chunk('fmt ', fmt({code: 0xfffe, sub: 1}).subarray(0, 18)), chunk('data', pcm(16))]),
  },
  // The header's block align, wrong: the command goes by the channels and the width.
  ...Object.fromEntries([0, 3, 8].map((align) => [`WAV block align ${align}`, {
                                        bytes: wavOf({bits: 16, channels: 2, align}, pcm(16, 2))
                                      }])),
  // Rates the browser cannot play, and rates no reader holds.
  ...Object.fromEntries([1, 2999, 768001, 0x7fffffff, 0x80000000, 4294967295, 0].map(
      (rate) => [`WAV at ${rate} Hz`, {bytes: wavOf({rate}, pcm(16))}])),
  // Chunks: sizes that lie, odd sizes, chunks out of order or twice.
  'WAV data longer than the file':
      {bytes: riff([fmtChunk({}), chunk('data', pcm(16), {size: 1000})])},
  'WAV data of a stream': {
    bytes: riff([fmtChunk({}), chunk('data', pcm(16), {size: 0xffffffff})], {size: 0xffffffff}),
  },
  // A size that holds no frame, with frames after it (a streaming writer's), is read to the end.
  'WAV data of size 0': {bytes: riff([fmtChunk({}), chunk('data', pcm(16), {size: 0})])},
  'WAV data of size 0, then a chunk': {
    bytes: riff([fmtChunk({}), chunk('data', pcm(16), {size: 0}), chunk('LIST', noise(9))]),
  },
  'WAV stereo data of size 3': {
    bytes: riff([fmtChunk({channels: 2}), chunk('data', pcm(16, 2), {size: 3})]),
  },
  'WAV data of size 0, half a frame after it': {
    bytes: riff([fmtChunk({channels: 2}), chunk('data', noise(3), {size: 0})]),
  },
  'WAV data of size 1, block align 0': {
    bytes: riff([fmtChunk({align: 0}), chunk('data', pcm(16), {size: 1})]),
  },
  'WAV odd data, then a chunk':
      {bytes: riff([fmtChunk({}), chunk('data', pcm(16).subarray(1)), chunk('LIST', noise(9))])},
  'WAV odd chunk before the data':
      {bytes: riff([fmtChunk({}), chunk('junk', noise(3)), chunk('data', pcm(16))])},
  'WAV no samples': {bytes: wavOf({}, Buffer.alloc(0))},
  'WAV two data chunks':
      {bytes: riff([fmtChunk({}), chunk('data', pcm(16)), chunk('data', pcm(16, 1, 20))])},
  'WAV two format chunks':
      {bytes: riff([fmtChunk({}), fmtChunk({rate: 8000}), chunk('data', pcm(16))])},
  'WAV data before its format': {bytes: riff([chunk('data', pcm(16)), fmtChunk({})])},
  'WAV no data chunk': {bytes: riff([fmtChunk({})])},
  'WAV short format chunk':
      {bytes: riff([chunk('fmt ', fmt({}).subarray(0, 14)), chunk('data', pcm(16))])},
  'WAV no channels': {bytes: wavOf({channels: 0}, pcm(16))},
  'WAV 1024 channels': {bytes: wavOf({channels: 1024}, pcm(16, 1024, 2))},
  'WAV 1025 channels': {bytes: wavOf({channels: 1025}, pcm(16, 1025, 2))},
  'WAV 65535 channels': {bytes: wavOf({channels: 65535}, pcm(16, 65535, 3))},
  // RF64: the length in ds64, and a chunk after the samples that is not sound.
  'RF64 with a chunk after the data': {
    bytes: rf64(
        {channels: 1, bits: 16, rate: 44100}, pcm(16, 1, 4410),
        [chunk('LIST', Buffer.alloc(4008, 0x7f))]),
  },
  'RF64 24-bit stereo': {bytes: rf64({channels: 2, bits: 24, rate: 48000}, pcm(24, 2))},
  'RF64 without ds64': {
    bytes: riff(
        [fmtChunk({}), chunk('data', pcm(16), {size: 0xffffffff})],
        {head: 'RF64', size: 0xffffffff}),
  },
  // AIFF and AIFF-C: every width and coding read here.
  ...Object.fromEntries(
      [8, 12, 16, 24, 32].map((bits) => [`AIFF ${bits}-bit`, {bytes: aiff({bits}, pcm(bits))}])),
  'AIFF 16-bit stereo': {bytes: aiff({bits: 16, channels: 2}, pcm(16, 2))},
  'AIFF 7-bit': {bytes: aiff({bits: 7}, pcm(8))},
  'AIFF 33-bit': {bytes: aiff({bits: 33}, pcm(40))},
  ...Object.fromEntries([
    ['NONE', 24], ['twos', 16], ['sowt', 8], ['sowt', 16], ['sowt', 24], ['sowt', 32], ['raw ', 8],
    ['in24', 24], ['in32', 32], ['in24', 16]
  ].map(([compression, bits]) => [`AIFF-C ${compression} ${bits}-bit`, {
          bytes: aiff({compression, bits}, pcm(bits))
        }])),
  'AIFF-C raw 16-bit': {bytes: aiff({compression: 'raw ', bits: 16}, pcm(16))},
  ...Object.fromEntries(['fl32', 'FL32'].map(
      (compression) => [`AIFF-C ${compression}`, {
        bytes: aiff({compression, bits: 32, channels: 2}, floats(80, {little: false}))
      }])),
  ...Object.fromEntries(['fl64', 'FL64'].map(
      (compression) => [`AIFF-C ${compression}`, {
        bytes: aiff({compression, bits: 64}, floats(40, {little: false, bytes: 8}))
      }])),
  'AIFF-C fl32 that says 16 bits':
      {bytes: aiff({compression: 'fl32', bits: 16}, floats(40, {little: false}))},
  // AIFF rates: 80-bit floats with a fraction, too small, too big, negative, not a number.
  ...Object.fromEntries([
    22050.5, 22050.9, 44100.25, 0.5, 0, 1.5, 2 ** 20 + 0.5, 2 ** 29 + 0.5, 2 ** 30, 2 ** 100, -44100
  ].map((rate) => [`AIFF at ${rate} Hz`, {bytes: aiff({rate}, pcm(16))}])),
  'AIFF at infinite Hz': {bytes: aiff({rate: INFINITY}, pcm(16))},
  'AIFF at NaN Hz': {bytes: aiff({rate: NAN}, pcm(16))},
  'AIFF at -0 Hz': {bytes: aiff({rate: {sign: 1, exponent: 0, mantissa: 0n}}, pcm(16))},
  'AIFF two SSND chunks':
      {bytes: aiff({}, pcm(16), [chunk('SSND', Buffer.alloc(48), {little: false})])},
  'AIFF COMM promises fewer frames': {bytes: aiff({frames: 10}, pcm(16))},
  'AIFF COMM promises more frames': {bytes: aiff({frames: 1000}, pcm(16))},
  'AIFF SSND with an offset': {bytes: aiff({offset: 6}, pcm(16))},
  'AIFF no channels': {bytes: aiff({channels: 0}, pcm(16))},
};

// What the command reads: {rate, channels, frames, samples: [Uint32Array] (a channel's float
// words, the first few channels), mean: Uint32Array}, or {refused: its message}.
async function commandReads(command, file, dir) {
  const render = async (...options) => {
    const out = path.join(dir, 'out.wav');
    try {
      await run(
          command, ['render', file, out, '--dry', '1', '--volume', '0', '--tail', '0', ...options]);
    } catch (error) {
      return {refused: error.stderr.trim()};
    }
    return {...leftWords(await fs.readFile(out))};
  };
  const probe = await render('--channel', '65536');
  if (!probe.refused) throw new Error('--channel 65536 was accepted');
  const count = /has (\d+) channels?$/.exec(probe.refused);
  if (!count) return probe;
  const channels = Number(count[1]);
  const mean = await render();
  if (mean.refused) return mean;
  const samples = [];
  for (const c of channels === 1 ? [] :
                                   [1, 2, channels].filter((c, i, all) => all.indexOf(c) === i)) {
    samples[c - 1] = (await render('--channel', String(c))).words;
  }
  if (channels === 1) samples[0] = mean.words;
  return {rate: mean.rate, channels, frames: mean.words.length, samples, mean: mean.words};
}

// The rate and the left channel's float words of a stereo float WAV.
function leftWords(bytes) {
  let rate = 0;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString('latin1', at, at + 4), size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = bytes.readUInt32LE(at + 12);
    if (id === 'data') {
      const words = new Uint32Array(size / 8);
      for (let i = 0; i < words.length; ++i) words[i] = bytes.readUInt32LE(at + 8 + 8 * i);
      return {rate, words};
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk in the render');
}

const wordsOf = (floats) => new Uint32Array(floats.buffer, floats.byteOffset, floats.length);

// The first sample at which two channels' words differ, or -1.
function firstDifference(a, b) {
  if (a.length !== b.length) return Math.min(a.length, b.length);
  for (let i = 0; i < a.length; ++i) {
    if (a[i] !== b[i]) return i;
  }
  return -1;
}

test('the page reads each file as the command does, or both refuse it', async () => {
  const command = process.env.QUILLMOOR_COMMAND;
  assert.ok(command, 'QUILLMOOR_COMMAND names the native quillmoor');
  await fs.access(command).catch(() => {
    throw new Error(`${command} is missing: build the native preset first`);
  });
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'quillmoor-reader-'));
  const disagreements = [];
  try {
    for (const [name, c] of Object.entries(cases)) {
      const file = path.join(dir, 'input');
      await fs.writeFile(file, c.bytes);
      const page = readPcm(new Uint8Array(c.bytes));
      const native = await commandReads(command, file, dir);
      if (page === null) {
        disagreements.push(`${name}: the page leaves it to the browser`);
        continue;
      }
      if (page.error !== undefined) {
        assert.match(
            page.error, /^[a-z][\w .,+()-]+$/i, `${name}: the page's refusal in plain words`);
        assert.doesNotMatch(page.error, /undefined|null|\[object/, name);
      }
      const refused = page.error !== undefined;
      if (refused || native.refused) {
        if (!(refused && native.refused)) {
          disagreements.push(
              `${name}: the page ${
                  refused ? `refuses (${page.error})` : `reads ${page.sampleRate} Hz`}` +
              `, the command ${
                  native.refused ? `refuses (${native.refused})` : `reads ${native.rate} Hz`}`);
        }
        continue;
      }
      const got = {
        rate: page.sampleRate,
        channels: page.channels.length,
        frames: page.channels[0].length
      };
      const want = {rate: native.rate, channels: native.channels, frames: native.frames};
      if (JSON.stringify(got) !== JSON.stringify(want)) {
        disagreements.push(
            `${name}: the page reads ${JSON.stringify(got)}, the command ${JSON.stringify(want)}`);
        continue;
      }
      for (const [index, words] of native.samples.entries()) {
        if (!words) continue;
        const at = firstDifference(wordsOf(page.channels[index]), words);
        if (at >= 0) disagreements.push(`${name}: channel ${index + 1} differs from sample ${at}`);
      }
      const at = firstDifference(wordsOf(monoOf(page.channels)), native.mean);
      if (at >= 0)
        disagreements.push(`${name}: the mean of the channels differs from sample ${at}`);
    }
    assert.deepEqual(disagreements, []);
  } finally {
    await fs.rm(dir, {recursive: true, force: true});
  }
});
