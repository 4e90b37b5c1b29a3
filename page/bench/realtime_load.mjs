// How much of one core the page's audio thread takes while the page plays in real time: the
// demo phrase on loop through each preset, at 48 kHz unless told otherwise. A benchmark, not a
// test: it prints a table and passes no judgement.
//
//   node page/bench/realtime_load.mjs [--seconds S] [--rate HZ]
//
// It serves build/web/site (or QUILLMOOR_SITE), opens it in headless chromium (QUILLMOOR_CHROMIUM
// or chromium on PATH) and reads the CPU time of the renderer's real-time audio thread (the
// one that runs the AudioWorklet) from /proc before and after each stretch of playing.
import {promises as fs} from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.QUILLMOOR_SITE ??= path.join(here, '..', '..', 'build', 'web', 'site');
const {openBrowser} = await import('../tests/browser.mjs');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  if (at < 0) return fallback;
  const value = Number(process.argv[at + 1]);
  if (!(value > 0)) {
    console.error(`realtime_load: ${name} ${process.argv[at + 1] ?? ''}: not a positive number`);
    process.exit(2);
  }
  return value;
}
const seconds = option('--seconds', 10);
const rate = option('--rate', 48000);
const ticks = 100;  // USER_HZ: /proc counts CPU time in hundredths of a second on Linux

// This process's descendants, by /proc's parent links.
async function descendants(root) {
  const parents = new Map();
  for (const name of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await fs.readFile(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone
    }
  }
  const found = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (found.has(parent) && !found.has(pid)) {
        found.add(pid);
        grew = true;
      }
    }
  }
  found.delete(root);
  return [...found];
}

// CPU ticks of every thread of our chromium whose name starts with `prefix`.
async function threadTicks(prefix) {
  let total = 0, count = 0;
  for (const pid of await descendants(process.pid)) {
    let tasks;
    try {
      tasks = await fs.readdir(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      try {
        const comm = (await fs.readFile(`/proc/${pid}/task/${tid}/comm`, 'utf8')).trim();
        if (!comm.startsWith(prefix)) continue;
        const stat = await fs.readFile(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        total += Number(fields[11]) + Number(fields[12]);  // utime + stime
        count += 1;
      } catch {
        // gone
      }
    }
  }
  return {total, count};
}

const {page, url, errors, close} = await openBrowser();
try {
  await page.goto(`${url}?rate=${rate}`);
  await page.waitForSelector('html[data-ready="true"]', {state: 'attached'});
  const actual = await page.textContent('#rate-readout');
  await page.check('#loop');
  const presets = await page.$$eval(
      '#preset option',
      (options) =>
          options.filter((o) => o.value).map((o) => ({name: o.value, title: o.textContent})));
  console.log(
      `The page playing the demo phrase on loop in real time at ${actual}, ${seconds} s a preset`);
  console.log(`(headless chromium ${
      await page.evaluate(() => navigator.userAgent.match(/Chrome\/([\d.]+)/)[1])}):`);
  console.log('share of one core taken by the audio thread, per preset:');
  await page.click('#play');
  await page.waitForTimeout(1000);
  for (const preset of presets) {
    await page.selectOption('#preset', preset.name);
    await page.waitForTimeout(500);
    const before = await threadTicks('Realtime Audio');
    const started = process.hrtime.bigint();
    await page.waitForTimeout(seconds * 1000);
    const after = await threadTicks('Realtime Audio');
    const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
    if (after.count === 0) throw new Error('no real-time audio thread found in chromium');
    const share = (after.total - before.total) / ticks / elapsed;
    console.log(`  ${(100 * share).toFixed(2).padStart(6)} %  ${preset.title}`);
  }
  if (errors.length) console.log('page errors:', errors);
} finally {
  await close();
}
