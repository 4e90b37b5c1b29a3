// The package's descriptions are the module's: the controls against the pins the native module
// reports (`quillmoor info`) and the command's help, the presets against the demo's settings
// (`quillmoor demo --list-settings`), and the WAM descriptor against the module's identity.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {controls, presets, Processor, tail, tempo} from './harness.mjs';

const command = process.env.QUILLMOOR_NATIVE_COMMAND;
const run = (...args) => execFileSync(command, args, {encoding: 'utf8'});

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

// `quillmoor render --help`'s options: each one's text, its range ("0 to 10" before the default),
// its default and,
// for a list, its items ("mono|ping-pong|panner").
function helpOptions(help) {
  const options = new Map();
  for (const [, name, text] of help.matchAll(
           /^ {2}--([\w-]+)(?: [A-Z]+)*((?:.|\n(?! {2}-|\n))*)/gm)) {
    if (options.has(name)) continue;  // the note table after the options names --time again
    const words = text.replace(/\s+/g, ' ').replace(/\| /g, '|');
    const range = words.match(/(-?[\d.]+) to (-?[\d.]+)(?: s)? \(default:/);
    const items = words.match(/: ([\w./|-]+\|[\w./-]+) \(default: ([^)]+)\)/);
    options.set(name, {
      words,
      minimum: range ? Number(range[1]) : undefined,
      maximum: range ? Number(range[2]) : undefined,
      default: (words.match(/\(default: ([^)]+)\)/) ?? [])[1],
      items: items?.[1].split('|'),
    });
  }
  return options;
}

test('the processor\'s parameters, the items and the limits are the command\'s options', () => {
  const help = helpOptions(run('render', '--help'));
  const descriptors = new Map(Processor.parameterDescriptors.map((d) => [d.name, d]));
  for (const c of controls) {
    const option = help.get(c.option);
    assert.ok(option, `render --help has --${c.option}`);
    const parameter = descriptors.get(c.name);
    if (option.items) {
      // A list's parameter carries the item index; the names are the command's, the note's
      // first item (from D.Time) included.
      const names = c.items.map((item) => item.name);
      assert.deepEqual(c.name === 'note' ? names.slice(1) : names, option.items, c.option);
      assert.equal(names[parameter.defaultValue], option.default, `--${c.option}'s default`);
      assert.deepEqual([parameter.minValue, parameter.maxValue], [0, names.length - 1]);
    } else {
      assert.deepEqual(
          [parameter.minValue, parameter.maxValue], [option.minimum, option.maximum],
          `--${c.option}: ${option.words}`);
      // The node's dry level starts at unity, as on an insert; the command's at 0.
      const expected = c.name === 'dry' ? 1 : Number(option.default);
      assert.equal(parameter.defaultValue, expected, `--${c.option}'s default`);
    }
  }
  const tempoOption = help.get('tempo');
  assert.deepEqual(
      [tempo.minimum, tempo.maximum, tempo.default],
      [tempoOption.minimum, tempoOption.maximum, Number(tempoOption.default)]);
  assert.equal(descriptors.get('tempo').maxValue, tempo.maximum);
  const tailOption = help.get('tail');
  assert.deepEqual(
      [tail.minimum, tail.maximum, tail.default],
      [tailOption.minimum, tailOption.maximum, Number(tailOption.default)]);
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
