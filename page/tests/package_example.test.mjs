// The package as a web developer meets it: its npm tarball installs into an empty folder (no
// registry needed), and the example of its README, served from there as written (with an
// import map for the bare name), plays a file through the node and reports the delay.
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {promises as fs} from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {promisify} from 'node:util';

import {fixtureSignal, openBrowser, scratch, wav} from './browser.mjs';

const run = promisify(execFile);

test('the tarball installs into an empty folder and the README example runs', async () => {
  const work = await scratch();
  let opened = null;
  try {
    const packageDir = process.env.QUILLMOOR_PACKAGE;
    assert.ok(packageDir, 'QUILLMOOR_PACKAGE is not set');
    const {stdout} =
        await run('npm', ['pack', '--json', '--pack-destination', work.dir, packageDir]);
    const tarball = path.join(work.dir, JSON.parse(stdout)[0].filename);
    const app = path.join(work.dir, 'app');
    await fs.mkdir(app);
    await run('npm', ['install', '--offline', '--no-audit', '--no-fund', tarball], {cwd: app});
    const installed = path.join(app, 'node_modules', 'quillmoor');
    const readme = await fs.readFile(path.join(installed, 'README.md'), 'utf8');
    const example = readme.match(/```js\n([\s\S]*?)```/)[1];
    await fs.writeFile(path.join(app, 'index.html'), `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>example</title>
<script type="importmap">{"imports": {"quillmoor": "./node_modules/quillmoor/quillmoor.js"}}</script>
</head><body><script type="module">
${example}
</script></body></html>
`);
    const files = example.match(/new Audio\('([^']+)'\)/);
    if (files)
      await fs.writeFile(path.join(app, files[1]), wav([fixtureSignal(48000, 1.5)], 48000));
    opened = await openBrowser();
    const {page, errors} = opened;
    // The app's folder on a server of its own, as a developer serves it.
    const {serve} = await import('../serve.mjs');
    const served = await serve(app);
    try {
      const logged = [];
      page.on('console', (message) => logged.push(message.text()));
      await page.goto(served.url);
      const deadline = Date.now() + 20000;
      while (!logged.some((line) => /^delay /.test(line)) && Date.now() < deadline) {
        await page.waitForTimeout(100);
      }
      // 0.375 s in whole samples of the context's rate.
      const said = logged.map((line) => line.match(/^delay ([\d.]+) s$/)).find(Boolean);
      assert.ok(said, `the example said: ${logged.join(' | ')}`);
      const rate = await page.evaluate(() => new AudioContext().sampleRate);
      const expected = Math.floor(0.375 * rate) / rate;
      assert.ok(Math.abs(Number(said[1]) - expected) < 1e-6, `delay ${said[1]}, not ${expected}`);
      assert.deepEqual(errors, []);
    } finally {
      served.server.close();
      served.server.closeAllConnections?.();
    }
  } finally {
    await opened?.close();
    await work.done();
  }
});
