// The package as a web developer meets it: its npm tarball installs into an empty folder (no
// registry needed), and the example of its README, served from there as written (with an
// import map for the bare name, or bundled), plays a file through the node on a click and
// reports the delay.
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {promises as fs} from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {promisify} from 'node:util';

import {fixtureSignal, openBrowser, outputStarts, pageDir, scratch, skipIn, wav} from './browser.mjs';

const run = promisify(execFile);

// The two ways a developer loads the package: the browser resolving the bare name through an
// import map, and an esbuild bundle with the processor file copied beside it, as the README says.
const routes = [
  {
    name: 'an import map',
    head: '<script type="importmap">' +
        '{"imports": {"quillmoor": "./node_modules/quillmoor/quillmoor.js"}}</script>',
    script: 'main.js',
  },
  {name: 'an esbuild bundle', bundle: true, script: 'dist/main.js'},
];

test('the tarball installs into an empty folder and the README example runs', async (t) => {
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
    await fs.writeFile(path.join(app, 'main.js'), example);
    const files = example.match(/new Audio\('([^']+)'\)/);
    if (files)
      await fs.writeFile(path.join(app, files[1]), wav([fixtureSignal(48000, 1.5)], 48000));
    // The browser's own autoplay policy: the example starts the audio on a click.
    opened = await openBrowser({autoplay: false});
    const {page, errors} = opened;
    // The app's folder on a server of its own, as a developer serves it.
    const {serve} = await import('../serve.mjs');
    const served = await serve(app);
    try {
      await fs.writeFile(
          path.join(app, 'blank.html'),
          '<!doctype html><link rel="icon" href="data:,"><title>blank</title>');
      // A slow network or a busy machine: the processor arrives well after the page has loaded,
      // so the click below comes while it is still loading, and must not be lost.
      await page.addInitScript(() => {
        const addModule = AudioWorklet.prototype.addModule;
        AudioWorklet.prototype.addModule = async function(...args) {
          await new Promise((resolve) => setTimeout(resolve, 1500));
          return addModule.apply(this, args);
        };
      });
      await page.goto(served.url + 'blank.html');
      const live = await outputStarts(page);
      for (const route of routes) {
        await t.test(route.name, async (t) => {
          // The example plays through the speakers: it needs an output that starts.
          if (skipIn(t, !live && 'no audio output can be started here')) return;
          if (route.bundle) {
            const esbuild = path.join(pageDir, 'node_modules', '.bin', 'esbuild');
            await run(
                esbuild, ['main.js', '--bundle', '--format=esm', '--outdir=dist'], {cwd: app});
            await fs.copyFile(
                path.join(installed, 'quillmoor-processor.js'),
                path.join(app, 'dist', 'quillmoor-processor.js'));
          }
          const html = `${route.name.replace(/\W+/g, '-')}.html`;
          await fs.writeFile(path.join(app, html), `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>example</title>
${route.head ?? ''}
</head><body><button id="play">Play</button><script type="module" src="${route.script}"></script>
</body></html>
`);
          const logged = [];
          const listen = (message) => logged.push(message.text());
          page.on('console', listen);
          try {
            await page.goto(served.url + html);
            await page.click('#play');
            const deadline = Date.now() + 20000;
            while (!logged.some((line) => /^delay /.test(line)) && Date.now() < deadline) {
              await page.waitForTimeout(100);
            }
          } finally {
            page.off('console', listen);
          }
          // 0.375 s in whole samples of the context's rate.
          const said = logged.map((line) => line.match(/^delay ([\d.]+) s$/)).find(Boolean);
          assert.ok(said, `the example said: ${logged.join(' | ')}`);
          const rate = await page.evaluate(() => new AudioContext().sampleRate);
          const expected = Math.floor(0.375 * rate) / rate;
          assert.ok(
              Math.abs(Number(said[1]) - expected) < 1e-6, `delay ${said[1]}, not ${expected}`);
          assert.deepEqual(errors, []);
        });
      }
    } finally {
      served.server.close();
      served.server.closeAllConnections?.();
    }
  } finally {
    await opened?.close();
    await work.done();
  }
});
