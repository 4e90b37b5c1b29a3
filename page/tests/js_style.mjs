// The JavaScript style of web/ and page/: clang-format's layout (the repository's .clang-format,
// by the formatter pinned in page/package-lock.json, so that every machine formats alike) and
// eslint's rules (page/eslint.config.mjs). Prints what differs and exits 1; exits 77 (skipped)
// where the pinned formatter has no binary for this machine.
//   node page/tests/js_style.mjs          check
//   node page/tests/js_style.mjs --fix    rewrite the files in the style
import {execFile} from 'node:child_process';
import {promises as fs} from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {promisify} from 'node:util';

const run = promisify(execFile);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const tools = path.join(root, 'page/node_modules/.bin');
const fix = process.argv.includes('--fix');

async function sources(dir) {
  const found = [];
  for (const entry of await fs.readdir(path.join(root, dir), {withFileTypes: true})) {
    const name = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'node_modules') found.push(...await sources(name));
    } else if (/\.m?js$/.test(entry.name)) {
      found.push(name);
    }
  }
  return found;
}

async function tool(name, args) {
  try {
    await run(path.join(tools, name), args, {cwd: root, maxBuffer: 64 << 20});
    return '';
  } catch (error) {
    if (error.code === 'ENOENT') {
      throw new Error(`${name} is missing: run scripts/setup --tests (npm ci in page/)`);
    }
    return `${error.stdout}${error.stderr}`.trim() || String(error);
  }
}

const files = [...await sources('web'), ...await sources('page')].sort();
const formatter = path.join(root, 'page/node_modules/clang-format/bin/linux_x64/clang-format');
if (process.platform !== 'linux' || process.arch !== 'x64') {
  console.log(
      `skipped: the pinned clang-format has no binary for ${process.platform}-${process.arch}`);
  process.exit(77);
}
const format = fix ? ['-i', ...files] : ['--dry-run', '-Werror', ...files];
const layout = await run(formatter, format, {cwd: root, maxBuffer: 64 << 20})
                   .then(() => '', (error) => `${error.stdout}${error.stderr}`.trim());
const lint = await tool(
    'eslint', ['-c', 'page/eslint.config.mjs', ...(fix ? ['--fix'] : []), 'web', 'page']);
if (layout)
  console.log(`${layout}\n\nclang-format: not in the style (node page/tests/js_style.mjs --fix)`);
if (lint) console.log(lint);
if (layout || lint) process.exit(1);
console.log(`${files.length} files in the style`);
