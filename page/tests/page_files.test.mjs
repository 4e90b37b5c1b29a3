// The page with files it cannot play or must refuse, a render that outlives its sound, and a
// slow start: each load answered in plain words (the last sound kept), files read on a worker,
// a render bound to the sound and the settings it started from, one render at a time, and the
// start-up warning withdrawn once the page is ready.
import assert from 'node:assert/strict';
import {promises as fs} from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {firstDifference, fixtureSignal, nativeRenderOf, openBrowser, scratch, setControl, wav} from './browser.mjs';
import {aiff, chunk, fmt, INFINITY, noise, riff} from './sound_files.mjs';

// The bytes the download link holds, read through the page (not every browser reports a
// download to its driver).
async function downloadOf(page) {
  const text = await page.evaluate(async () => {
    const blob = await (await fetch(document.querySelector('#download').href)).blob();
    return new Promise((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result.split(',')[1]);
      reader.readAsDataURL(blob);
    });
  });
  return Buffer.from(text, 'base64');
}

// One browser for the file's tests (a launch takes seconds), a fresh context for each.
let session = null;
test.before(async () => (session = await openBrowser()));
test.after(() => session?.close());

async function freshPage() {
  const context = await session.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  return {page, url: session.url, errors, close: () => context.close()};
}

const ready = (page) => page.waitForSelector('html[data-ready="true"]', {state: 'attached'});

// Loads `file` and waits for the page's answer: the message, or the source line naming it.
async function load(page, file) {
  const before = await page.textContent('#source-name');
  await page.evaluate(() => (document.querySelector('#message').textContent = ''));
  await page.setInputFiles('#file-input', file);
  await page.waitForFunction(
      (before) => document.querySelector('#message').textContent !== '' ||
          document.querySelector('#source-name').textContent !== before,
      before);
  return {
    message: await page.textContent('#message'),
    source: await page.textContent('#source-name')
  };
}

test('files the browser cannot play or the command refuses are answered plainly', async () => {
  const work = await scratch();
  const {page, url, errors, close} = await freshPage();
  try {
    // Every worker the page starts, by its script's name.
    await page.addInitScript(() => {
      const Native = window.Worker;
      window.startedWorkers = [];
      window.Worker = class extends Native {
        constructor(url, options) {
          super(url, options);
          window.startedWorkers.push(String(url));
        }
      };
    });
    await page.goto(url);
    await ready(page);
    const cases = [
      {
        file: 'one-hertz.wav',
        bytes: wav([[0.5, -0.5, 0.25]], 1),
        message: /“one-hertz\.wav” is at 1 Hz, and browsers play sounds from 3000 to 768000 Hz/
      },
      {
        file: 'fast.wav',
        bytes: wav([[0.5, -0.5, 0.25]], 768001),
        message: /is at 768001 Hz, and browsers play sounds from 3000 to 768000 Hz/
      },
      {
        file: 'huge.aiff',
        bytes: aiff({rate: 2 ** 100}, noise(64)),
        message: /cannot be read: its sample rate is 1\.2676506e\+30 Hz, which is not read/
      },
      {
        file: 'infinite.aiff',
        bytes: aiff({rate: INFINITY}, noise(64)),
        message: /cannot be read: its sample rate is infinite/
      },
      {
        file: 'two.wav',
        bytes: riff([chunk('fmt ', fmt({})), chunk('data', noise(64)), chunk('data', noise(64))]),
        message: /cannot be read: it has two data chunks/
      },
      {
        file: 'many.wav',
        bytes: riff([chunk('fmt ', fmt({channels: 65535})), chunk('data', noise(65535 * 6))]),
        message: /it has 65535 channels, more than the 1024/
      },
    ];
    for (const c of cases) {
      const file = path.join(work.dir, c.file);
      await fs.writeFile(file, c.bytes);
      const {message, source} = await load(page, file);
      assert.match(message, c.message, c.file);
      assert.match(source, /demo phrase/, `${c.file}: the last sound is kept`);
      assert.equal(await page.getAttribute('#message', 'class'), 'message error', c.file);
    }
    // A file it reads (7-bit samples, which the command reads too), on a worker.
    const seven = path.join(work.dir, 'seven.wav');
    await fs.writeFile(
        seven, riff([chunk('fmt ', fmt({bits: 7, rate: 8000})), chunk('data', noise(800))]));
    assert.match((await load(page, seven)).source, /“seven\.wav”: 0\.10 s, mono, 8000 Hz/);
    assert.ok((await page.evaluate(() => window.startedWorkers))
                  .some((u) => /audio_worker\.js$/.test(u)));
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await work.done();
  }
});

test('a render stays bound to the sound and settings it started from, one at a time', async () => {
  const work = await scratch();
  const {page, url, errors, close} = await freshPage();
  try {
    // Renders wait for the test's word before they start.
    await page.addInitScript(() => {
      const start = OfflineAudioContext.prototype.startRendering;
      window.renders = 0;
      window.release = null;
      const gate = new Promise((resolve) => (window.release = resolve));
      OfflineAudioContext.prototype.startRendering = async function() {
        if (this.length > 1) ++window.renders;
        await gate;
        return start.call(this);
      };
    });
    const first = path.join(work.dir, 'first-take.wav');
    const second = path.join(work.dir, 'second.wav');
    await fs.writeFile(first, wav([fixtureSignal(44100, 0.5, 3)], 44100));
    await fs.writeFile(
        second,
        wav([fixtureSignal(22050, 0.3, 4), fixtureSignal(22050, 0.3, 5)], 22050, {bits: 16}));
    await page.goto(url);
    await ready(page);
    await load(page, first);
    await setControl(page, 'time', 0.2);
    await setControl(page, 'tail', 0.5);
    const command = await page.textContent('#command-line');
    await page.click('#render');
    await page.waitForFunction(() => window.renders === 1);
    // Another file and another setting while it runs; Render stays off.
    assert.match((await load(page, second)).source, /“second\.wav”/);
    await setControl(page, 'feedback', 9);
    assert.equal(await page.isDisabled('#render'), true);
    await page.evaluate(() => document.querySelector('#render').click());
    await page.evaluate(() => window.release());
    await page.waitForSelector('#download:not([hidden])');
    assert.equal(await page.evaluate(() => window.renders), 1, 'one render');
    assert.equal(await page.getAttribute('#download', 'download'), 'first-take-quillmoor.wav');
    assert.match(await page.textContent('#message'), /changed while it ran/);
    const bytes = await downloadOf(page);
    const native = await nativeRenderOf(command, first, path.join(work.dir, 'native.wav'));
    const difference = firstDifference(bytes, native);
    assert.equal(difference.at, -1, `${command}: ${difference.why}`);
    // Render is on again, for the file now chosen; the old download goes once the source moves.
    assert.equal(await page.isDisabled('#render'), false);
    await page.check('input[name="source"][value="phrase"]');
    assert.equal(await page.isHidden('#download'), true);
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await work.done();
  }
});

test('the start-up warning of a slow page is withdrawn once the page is ready', async () => {
  const {page, url, errors, close} = await freshPage();
  try {
    // The page's module held back past the 4 s after which the page says it could not start.
    let warned = null;
    await page.route('**/page.js', async (route) => {
      await page.waitForFunction(
          () => (document.querySelector('#message')?.textContent ?? '') !== '', null,
          {timeout: 10000});
      warned = await page.textContent('#message');
      await route.continue();
    });
    await page.goto(url);
    await ready(page);
    assert.match(warned, /could not start|secure address|web server/);
    assert.equal(await page.textContent('#message'), '');
    assert.equal(await page.getAttribute('#message', 'class'), 'message');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
