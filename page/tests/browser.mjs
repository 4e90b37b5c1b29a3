// What the browser tests share: a browser headless, Debian's chromium or firefox-esr, driven
// through playwright-core; a static server on a free loopback port for the site and the test's
// own files; WAV fixtures; and the native command's render to compare bits with.
//
// Settings (environment): QUILLMOOR_BROWSER, chromium (the default) or firefox;
// QUILLMOOR_CHROMIUM and QUILLMOOR_FIREFOX, the browsers' programs (default: chromium and
// firefox-esr on PATH); QUILLMOOR_SITE, the built site; QUILLMOOR_COMMAND, the native
// `quillmoor`.
import {execFile} from 'node:child_process';
import {promises as fs} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {promisify} from 'node:util';

import {serve} from '../serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const pageDir = path.dirname(here);
const run = promisify(execFile);

// The browser the tests run in: 'chromium' or 'firefox'.
export const browserName = process.env.QUILLMOOR_BROWSER || 'chromium';
if (!['chromium', 'firefox'].includes(browserName)) {
  throw new Error(`QUILLMOOR_BROWSER is ${browserName}: chromium or firefox`);
}

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

async function onPath(names) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of names) {
      const file = path.join(dir, name);
      try {
        await fs.access(file, fs.constants.X_OK);
        return file;
      } catch {
        // not here
      }
    }
  }
  return null;
}

async function findBrowser() {
  if (browserName === 'firefox') {
    const file = process.env.QUILLMOOR_FIREFOX || await onPath(['firefox-esr', 'firefox']);
    if (!file) {
      throw new Error(
          'no firefox-esr on PATH: install Debian\'s firefox-esr or set QUILLMOOR_FIREFOX');
    }
    return file;
  }
  const file = process.env.QUILLMOOR_CHROMIUM ||
      await onPath(['chromium', 'chromium-browser', 'google-chrome']);
  if (!file) {
    throw new Error('no chromium on PATH: install Debian\'s chromium or set QUILLMOOR_CHROMIUM');
  }
  return file;
}

// The oldest firefox-esr that playwright-core drives: it needs WebDriver BiDi commands
// (network.addDataCollector) that ESR 140 lacks. Debian 12 and 13 carry ESR 153 in their
// security updates; a machine still on 140 reports the firefox tests skipped (exit status 77).
const kOldestFirefox = 153;
if (browserName === 'firefox') {
  const file = await findBrowser();
  const {stdout} = await run(file, ['--version']).catch(() => ({stdout: ''}));
  const major = Number(/(\d+)\.\d+/.exec(stdout)?.[1] ?? NaN);
  if (!(major >= kOldestFirefox)) {
    console.log(`skipped: ${stdout.trim() || file} is older than firefox-esr ${
        kOldestFirefox}, which the browser driver needs (apt's security updates bring it)`);
    process.exit(77);
  }
}

// Whether an AudioContext's output starts in this browser within a moment (a headless firefox
// on a machine with no sound device never starts one).
export function outputStarts(page) {
  return page.evaluate(async () => {
    const context = new AudioContext();
    await Promise.race(
        [context.resume().catch(() => {}), new Promise((resolve) => setTimeout(resolve, 2000))]);
    const running = context.state === 'running';
    context.close().catch(() => {});
    return running;
  });
}

// Reports the test skipped in this browser, with the reason, when `missing` (a reason) is set.
export function skipIn(t, missing) {
  if (missing) t.skip(`${browserName}: ${missing}`);
  return Boolean(missing);
}

// A browser with a page on a fresh server. `mounts` adds folders under URL prefixes. The page
// collects console errors and uncaught exceptions in `errors`. With `autoplay` (the default),
// audio starts without a gesture on the page; without it the browser's own policy holds.
export async function openBrowser({mounts = {}, autoplay = true} = {}) {
  const playwright = await import('playwright-core').catch(() => {
    throw new Error('playwright-core is missing: run scripts/setup --tests (npm ci in page/)');
  });
  let browser;
  if (browserName === 'firefox') {
    // Firefox as Debian ships it, through WebDriver BiDi.
    browser = await playwright.firefox.launch({
      channel: 'moz-firefox',
      executablePath: await findBrowser(),
      firefoxUserPrefs: {
        'media.autoplay.default': autoplay ? 0 : 1,
        'media.autoplay.block-webaudio': !autoplay,
        'media.navigator.streams.fake': true,
        'media.navigator.permission.disabled': true,
      },
    });
  } else {
    const args = [
      `--autoplay-policy=${
          autoplay ? 'no-user-gesture-required' : 'document-user-activation-required'}`,
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');  // chromium refuses root otherwise
    browser = await playwright.chromium.launch({executablePath: await findBrowser(), args});
  }
  const site = process.env.QUILLMOOR_SITE ?? pageDir;
  const {server, url} = await serve(site, {mounts: {'/test/': here, ...mounts}});
  const context = await browser.newContext({acceptDownloads: true});
  const page = await context.newPage();
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  const close = async () => {
    await browser.close();
    server.close();
    server.closeAllConnections?.();
  };
  return {browser, page, url, errors, close};
}

// A scratch folder removed by `done`.
export async function scratch() {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'quillmoor-page-'));
  return {dir, done: () => fs.rm(dir, {recursive: true, force: true})};
}

// A WAV of `channels` (arrays of numbers of equal length) as 32-bit float or as PCM of `bits`
// (16 or 24), or with `aiff` an AIFF of big-endian PCM.
export function wav(channels, sampleRate, {bits = 32, aiff = false} = {}) {
  const frames = channels[0].length, count = channels.length, width = bits / 8;
  const pcm = aiff || bits !== 32;
  const data = Buffer.alloc(frames * count * width);
  for (let i = 0, at = 0; i < frames; ++i) {
    for (const channel of channels) {
      if (!pcm) {
        data.writeFloatLE(channel[i], at);
      } else {
        const full = 2 ** (bits - 1);
        const v = Math.max(-full, Math.min(full - 1, Math.round(channel[i] * full)));
        if (aiff) {
          data.writeIntBE(v, at, width);
        } else {
          data.writeIntLE(v, at, width);
        }
      }
      at += width;
    }
  }
  if (aiff) {
    const head = Buffer.alloc(54);
    head.write('FORM', 0);
    head.writeUInt32BE(46 + data.length, 4);
    head.write('AIFFCOMM', 8);
    head.writeUInt32BE(18, 16);
    head.writeUInt16BE(count, 20);
    head.writeUInt32BE(frames, 22);
    head.writeUInt16BE(bits, 26);
    // The rate as an 80-bit extended float: exponent, then the mantissa's top bit set.
    const exponent = Math.floor(Math.log2(sampleRate));
    head.writeUInt16BE(16383 + exponent, 28);
    head.writeUInt32BE(Math.round(sampleRate * 2 ** (31 - exponent)), 30);
    head.write('SSND', 38);
    head.writeUInt32BE(8 + data.length, 42);
    return Buffer.concat([head, data]);
  }
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(pcm ? 1 : 3, 20);
  head.writeUInt16LE(count, 22);
  head.writeUInt32LE(sampleRate, 24);
  head.writeUInt32LE(sampleRate * count * width, 28);
  head.writeUInt16LE(count * width, 32);
  head.writeUInt16LE(bits, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

// A test signal: decaying noise bursts and a tone, from a fixed seed.
export function fixtureSignal(sampleRate, seconds, seed = 1) {
  const out = new Array(Math.round(sampleRate * seconds)).fill(0);
  let state = seed >>> 0;
  const noise = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 31 - 1;
  };
  for (let i = 0; i < out.length; ++i) {
    const t = i / sampleRate;
    const burst = Math.exp(-((t % 0.4) * 30));
    out[i] = 0.5 * burst * noise() + 0.25 * Math.sin(2 * Math.PI * 330 * t) * Math.exp(-t * 2);
  }
  return out;
}

// The float samples of a WAV's data chunk (any of the command's float WAVs or the page's), as
// 32-bit words, and its channel count and rate.
export function wavWords(bytes) {
  let at = 12, channels = 0, rate = 0;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4), size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      channels = bytes.readUInt16LE(at + 10);
      rate = bytes.readUInt32LE(at + 12);
      if (bytes.readUInt16LE(at + 8) !== 3 && bytes.readUInt16LE(at + 8) !== 0xfffe) {
        throw new Error('not a float WAV');
      }
    } else if (id === 'data') {
      const words = new Uint32Array(size / 4);
      for (let i = 0; i < words.length; ++i) words[i] = bytes.readUInt32LE(at + 8 + 4 * i);
      return {words, channels, rate};
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

// The native render of `input` with `options` (the command's own words).
export async function nativeRender(input, output, options) {
  const command = required('QUILLMOOR_COMMAND');
  await fs.access(command).catch(() => {
    throw new Error(`${command} is missing: build the native preset first`);
  });
  await run(command, ['render', input, output, ...options]);
  return fs.readFile(output);
}

// Where two float WAVs' samples first differ, or -1 when every bit is the same (any NaN equals
// any NaN). Lengths must agree.
export function firstDifference(a, b) {
  const x = wavWords(a), y = wavWords(b);
  if (x.channels !== y.channels || x.rate !== y.rate) return {at: 0, why: 'format'};
  if (x.words.length !== y.words.length) {
    return {
      at: Math.min(x.words.length, y.words.length),
      why: `length ${x.words.length} vs ${y.words.length}`
    };
  }
  const nan = (w) => (w & 0x7f800000) === 0x7f800000 && (w & 0x7fffff) !== 0;
  for (let i = 0; i < x.words.length; ++i) {
    if (x.words[i] !== y.words[i] && !(nan(x.words[i]) && nan(y.words[i]))) {
      return {at: i, why: `word ${i}: ${x.words[i].toString(16)} vs ${y.words[i].toString(16)}`};
    }
  }
  return {at: -1};
}

// Splits a shell line as the page writes it (words, single quotes).
export function shellWords(line) {
  const words = [];
  const pattern = /'((?:[^']|'\\'')*)'|(\S+)/g;
  for (let m; (m = pattern.exec(line));)
    words.push(m[1] !== undefined ? m[1].replace(/'\\''/g, '\'') : m[2]);
  return words;
}

// Sets a control through the page's own widgets, as a visitor would: a number typed into a
// control's field, a list's item picked, the tempo typed.
export async function setControl(page, name, value) {
  if (name === 'tempo' || name === 'tail') {
    await page.fill(`#${name}`, String(value));
    await page.dispatchEvent(`#${name}`, 'change');
  } else if (await page.locator(`select#control-${name}`).count()) {
    await page.selectOption(`#control-${name}`, String(value));
  } else if (await page.locator(`input[name="control-${name}"]`).count()) {
    await page.check(`input[name="control-${name}"][value="${value}"]`);
  } else {
    await page.fill(`#control-${name}-value`, String(value));
    await page.dispatchEvent(`#control-${name}-value`, 'change');
  }
}

// Loads the page with `file` as its sound, ready to render.
export async function pageWithFile(page, url, file) {
  await page.goto(url);
  await page.waitForSelector('html[data-ready="true"]', {state: 'attached'});
  await page.setInputFiles('#file-input', file);
  await page.waitForFunction(
      () => !document.querySelector('#render').disabled &&
          /Hz/.test(document.querySelector('#source-name').textContent));
}

// Clicks "Render" and takes the download: its bytes and the page's command line.
export async function renderInPage(page) {
  await page.click('#render');
  await page.waitForSelector('#download:not([hidden])', {timeout: 120000});
  let bytes;
  if (browserName === 'firefox') {
    // Firefox through WebDriver BiDi reports no downloads: the link's own bytes.
    const text = await page.evaluate(async () => {
      const {base64Of} = await import('/test/page_bytes.js');
      const response = await fetch(document.querySelector('#download').href);
      return base64Of(await response.arrayBuffer());
    });
    bytes = Buffer.from(text, 'base64');
  } else {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    bytes = await fs.readFile(await download.path());
  }
  return {bytes, command: await page.textContent('#command-line')};
}

// The native render of `input` with the options of the page's command line.
export async function nativeRenderOf(command, input, output) {
  const words = shellWords(command);
  if (words[0] !== 'quillmoor' || words[1] !== 'render')
    throw new Error(`not a render: ${command}`);
  return nativeRender(input, output, words.slice(4));
}
