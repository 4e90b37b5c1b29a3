// The package's TypeScript declarations fit the code a user writes: the README's example and the
// web audio module's use (types_example.ts) type-check with Debian's tsc against the staged
// package, and a wrong item name does not.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

const example = new URL('./types_example.ts', import.meta.url);

function typeCheck(source) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmoor-types-'));
  try {
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(process.env.QUILLMOOR_WEB_PACKAGE, path.join(dir, 'node_modules', 'quillmoor'));
    fs.writeFileSync(path.join(dir, 'example.ts'), source);
    return spawnSync(
        'tsc',
        [
          '--noEmit', '--strict', '--target', 'es2020', '--module', 'es2020', '--moduleResolution',
          'node', '--lib', 'es2020,dom', 'example.ts'
        ],
        {cwd: dir, encoding: 'utf8'});
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

test('the example type-checks against the declarations', () => {
  const result = typeCheck(fs.readFileSync(example, 'utf8'));
  assert.equal(result.error, undefined, 'tsc runs (Debian\'s node-typescript)');
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

test('an item that does not exist is a type error', () => {
  const source = fs.readFileSync(example, 'utf8')
                     .replace('echo.delayType = \'reverse\';', 'echo.delayType = \'backwards\';');
  const result = typeCheck(source);
  assert.notEqual(result.status, 0);
  assert.match(result.stdout, /backwards/);
});
