// The package's descriptions are the module's: the controls against the pins the native module
// reports (`quillmoor info`) and the command's help, the presets against the demo's settings
// (`quillmoor demo --list-settings`), and the WAM descriptor against the module's identity.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {controls, presets, Processor, tempo} from './harness.mjs';

const command = process.env.QUILLMOOR_NATIVE_COMMAND;
const run = (...args) => execFileSync(command, args, {encoding: 'utf8'});
const byName = new Map(controls.map((c) => [c.name, c]));

test(
    'every control and list pin, with its label, default and items, as the module reports it',
    () => {
      const info = run('info');
      const pins = controls.filter((c) => c.pin >= 0);
      assert.deepEqual(pins.map((c) => c.pin), [1, 2, 3, 4, 5, 6, 7, 8, 9]);
      for (const c of pins) {
        const line = info.split('\n').find((l) => new RegExp(`^\\s*${c.pin}\\b`).test(l));
        assert.ok(line, `quillmoor info lists pin ${c.pin}`);
        assert.ok(line.includes(c.label), `pin ${c.pin}: ${line} names ${c.label}`);
        assert.match(line, new RegExp(`\\s${c.default}\\s`), `pin ${c.pin}: default ${c.default}`);
        if (c.kind === 'list') {
          for (const item of c.items)
            assert.ok(line.includes(item.label), `${line} lists ${item.label}`);
        }
      }
    });

test('the ranges, defaults and item names are the command\'s options', () => {
  const help = run('render', '--help');
  for (const c of controls) {
    assert.ok(help.includes(`--${c.option}`), `render --help has --${c.option}`);
    if (c.kind === 'list') {
      for (const item of c.items)
        assert.ok(help.includes(item.name), `--${c.option} takes ${item.name}`);
      assert.equal(c.maximum, c.items.length - 1);
    }
  }
  assert.deepEqual(
      controls.filter((c) => c.kind === 'control').map((c) => c.name),
      ['time', 'feedback', 'cutoff', 'resonance', 'volume', 'overdrive', 'dry']);
  // The processor's AudioParams are the controls and the lists, with their ranges and defaults,
  // and the tempo's three parts.
  assert.deepEqual(
      Processor.parameterDescriptors.slice(0, controls.length),
      controls.map((c) => ({
                     name: c.name,
                     defaultValue: c.default,
                     minValue: c.minimum,
                     maxValue: c.maximum,
                     automationRate: 'k-rate'
                   })));
  assert.deepEqual(
      Processor.parameterDescriptors.slice(controls.length).map((d) => d.name),
      ['tempo', 'tempoRest', 'tempoRest2']);
  // The tempo's range and default are the command's.
  const words = help.replace(/\s+/g, ' ');
  assert.ok(
      words.includes(
          `--tempo BPM The host's tempo in BPM, ${tempo.minimum} to ${tempo.maximum} ` +
          `(default: ${tempo.default})`),
      words);
  assert.equal(Processor.parameterDescriptors.at(-3).maxValue, tempo.maximum);
  assert.equal(byName.get('time').unit, 's');
  assert.equal(byName.get('note').items.length, 20);
});

test('the presets are the demo\'s settings, every option resolved the same way', () => {
  const listed = run('demo', '--list-settings').trim().split('\n');
  const demo = new Map(listed.slice(1).map((line) => {
    const fields = line.split('\t');
    return [fields[0], Object.fromEntries(listed[0].split('\t').map((key, i) => [key, fields[i]]))];
  }));
  assert.ok(demo.size >= 5);
  for (const [name, resolved] of demo) {
    const preset = presets.find((p) => p.name === name);
    assert.ok(preset, `preset ${name}`);
    for (const c of controls) {
      if (!(c.option in resolved)) continue;
      const value =
          preset.settings[c.name] ?? (c.kind === 'list' ? c.items[c.default].name : c.default);
      if (c.kind === 'list') {
        assert.equal(String(value), resolved[c.option], `${name}: ${c.option}`);
      } else {
        assert.equal(
            Math.fround(value), Math.fround(Number(resolved[c.option])), `${name}: ${c.option}`);
      }
    }
  }
  assert.ok(presets.some((p) => p.name === 'wet-only' && p.settings.dry === 0));
});

test('the descriptor and package.json carry the module\'s identity, version and licence', () => {
  const dir = process.env.QUILLMOOR_WEB_PACKAGE;
  const descriptor = JSON.parse(fs.readFileSync(path.join(dir, 'descriptor.json'), 'utf8'));
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const version = run('--version').trim();
  assert.ok(version.endsWith(manifest.version), `${version} is ${manifest.version}`);
  assert.equal(descriptor.version, manifest.version);
  assert.equal(manifest.license, 'ISC');
  assert.ok(run('info').includes(descriptor.name));
  for (const file of manifest.files) assert.ok(fs.existsSync(path.join(dir, file)), file);
});
