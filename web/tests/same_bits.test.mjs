// The wasm in the package's processor gives the native build's bits: each scenario is rendered
// by the native command (`quillmoor render`, blocks of 512) and by the processor under node
// (quanta of 128), and every output sample must match bit for bit.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import {controls, firstDifference, readWav, render, writeWav} from './harness.mjs';

const command = process.env.QUILLMOOR_NATIVE_COMMAND;
const byName = new Map(controls.map((c) => [c.name, c]));

// A control's value as the float's shortest decimal, which the command reads back as the same
// float; the tempo, a double, as it is.
const text = (name, value) =>
    (typeof value === 'number' && name !== 'tempo' ? String(Math.fround(value)) : String(value));

// The native render of `input` with the same settings and changes.
function nativeRender({rate, input, settings = {}, changes = []}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmoor-web-'));
  try {
    writeWav(path.join(dir, 'in.wav'), rate, input);
    const args = [
      'render', path.join(dir, 'in.wav'), path.join(dir, 'out.wav'), '--tail', '0', '--block-size',
      '512'
    ];
    const option = (name) => (name === 'tempo' ? 'tempo' : byName.get(name).option);
    for (const [name, value] of Object.entries(settings))
      args.push(`--${option(name)}`, text(name, value));
    // A change applies from the first block that starts at or after its time.
    for (const {frame, name, value} of changes) {
      args.push('--at', String((frame - 0.5) / rate), `${option(name)}=${text(name, value)}`);
    }
    execFileSync(command, args, {stdio: ['ignore', 'ignore', 'pipe']});
    return readWav(path.join(dir, 'out.wav'));
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

// The command's --dry defaults to 0, the node's dry level to 1: scenarios name theirs.
function assertSameBits(scenario) {
  scenario = {...scenario, settings: {dry: 0, ...scenario.settings}};
  const [left, right] = nativeRender(scenario);
  const wasm = render({...scenario, frames: scenario.input.length});
  for (const [name, a, b] of [['left', left, wasm.left], ['right', right, wasm.right]]) {
    const at = firstDifference(a, b);
    assert.equal(at, -1, `${name} differs first at frame ${at}: native ${a[at]}, wasm ${b[at]}`);
  }
  // Not a silent pass: the scenario reaches the outputs.
  assert.ok(left.some((v) => v !== 0) || right.some((v) => v !== 0), 'the render is silent');
}

// Plucked notes: decaying noise bursts every 0.4 s for `seconds`, then as long again of silence.
function phrase(rate, seconds) {
  const samples = new Float32Array(Math.round(rate * seconds * 2));
  let noise = 987654321;
  for (let i = 0; i < rate * seconds; ++i) {
    noise = (Math.imul(noise, 1664525) + 1013904223) >>> 0;
    const t = (i % Math.round(0.4 * rate)) / rate;
    samples[i] = Math.fround(((noise >>> 8) / (1 << 23) - 1) * 0.6 * Math.exp(-t * 9));
  }
  return samples;
}

test('the effect test\'s digest scenario: every mode combination, a change every block', () => {
  // As tests/effect_test.cpp's fixed scenario runs it, in host units: 96 blocks of 512 frames,
  // noise in every third block, the controls and lists stepping from block to block, at 137 BPM.
  const rate = 44100, block = 512;
  const input = new Float32Array(96 * block);
  let noise = 12345;
  const changes = [];
  for (let b = 0; b < 96; ++b) {
    for (let i = 0; i < block; ++i) {
      noise = (Math.imul(noise, 1664525) + 1013904223) >>> 0;
      input[b * block + i] = b % 3 === 0 ? Math.fround(((noise >>> 8) - (1 << 23)) / (1 << 23)) : 0;
    }
    const values = {
      delayType: byName.get('delayType').items[b % 2].name,
      delayMode: byName.get('delayMode').items[Math.floor(b / 2) % 3].name,
      timeMode: byName.get('timeMode').items[Math.floor(b / 6) % 2].name,
      time: Math.fround(10 * Math.fround(0.0002 + 0.011 * (b % 7))),
      feedback: 9.5,
      cutoff: 1 + (b % 9),
      resonance: Math.fround(1.2 * (b % 8)),
      overdrive: b % 4 === 3 ? 3.5 : 0,
    };
    for (const [name, value] of Object.entries(values))
      changes.push({frame: b * block, name, value});
  }
  const first =
      Object.fromEntries(changes.filter((c) => c.frame === 0).map((c) => [c.name, c.value]));
  // Changes that change nothing are dropped: the command warns about them.
  const seen = {...first};
  const later = changes.filter((c) => {
    if (c.frame === 0 || seen[c.name] === c.value) return false;
    seen[c.name] = c.value;
    return true;
  });
  assertSameBits({rate, input, settings: {...first, tempo: 137}, changes: later});
});

// The differential scenarios' settings: every routing and playback, the filter, overdrive, the
// BPM time mode by range and by note name, the dry level, and rates from 8 kHz to 192 kHz.
const scenarios = [
  {name: 'defaults', settings: {}},
  {name: 'mono, short', settings: {time: 0.3, feedback: 7}},
  {name: 'ping-pong', settings: {delayMode: 'ping-pong', time: 0.25, feedback: 6}},
  {name: 'panner', settings: {delayMode: 'panner', time: 0.6, feedback: 7}},
  {name: 'reverse mono', settings: {delayType: 'reverse', time: 1.2, feedback: 4}},
  {name: 'reverse ping-pong', settings: {delayType: 'reverse', delayMode: 'ping-pong', time: 0.5}},
  {name: 'reverse panner', settings: {delayType: 'reverse', delayMode: 'panner', time: 0.35}},
  {
    name: 'resonant overdrive',
    settings: {time: 0.25, feedback: 4, cutoff: 2, resonance: 9, overdrive: 3}
  },
  {name: 'dark, loud feedback', settings: {cutoff: 0.5, resonance: 10, feedback: 9.9, time: 0.1}},
  {name: 'bpm by range', settings: {timeMode: 'bpm', time: 8.6, tempo: 96}},
  {
    name: 'bpm by note',
    settings: {timeMode: 'bpm', note: '1/8-dotted', tempo: 120, delayMode: 'ping-pong', feedback: 6}
  },
  {name: 'bpm without a tempo', settings: {timeMode: 'bpm', note: '1/4', tempo: 0, time: 0.4}},
  {name: 'dry 0.3', settings: {dry: 0.3, time: 0.2}},
  {
    name: 'decimals not exact in binary',
    settings: {time: 0.6, feedback: 1.2, cutoff: 9.9, volume: 0.04}
  },
  {
    name: 'changes while playing',
    settings: {time: 0.3},
    changes: [
      {frame: 512 * 40, name: 'delayMode', value: 'panner'},
      {frame: 512 * 60, name: 'cutoff', value: 3},
      {frame: 512 * 70, name: 'delayType', value: 'reverse'},
      {frame: 512 * 90, name: 'tempo', value: 90},
      {frame: 512 * 100, name: 'timeMode', value: 'bpm'},
      {frame: 512 * 110, name: 'tempo', value: 66.15}
    ]
  },
  // A tempo that no float holds, where the float nearest it would make the delay at 44100 Hz a
  // sample short.
  {
    name: 'bpm at a tempo of more than a float',
    settings: {timeMode: 'bpm', note: '1/4', tempo: 94.08}
  },
];

for (const rate of [44100, 8000, 48000, 192000]) {
  test(`the differential settings at ${rate} Hz`, async (t) => {
    const input = phrase(rate, rate === 192000 ? 0.6 : 1.2);
    for (const scenario of rate === 44100 ? scenarios : scenarios.filter((s, i) => i % 3 === 0)) {
      await t.test(scenario.name, () => assertSameBits({rate, input, ...scenario}));
    }
  });
}
