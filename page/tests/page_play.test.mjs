// Play, with the browser's audio output started or not: the demo's phrase plays ("Playing."),
// or, where no output can be started (a headless firefox on a machine with no sound device),
// the page says so in plain words instead of doing nothing.
import assert from 'node:assert/strict';
import test from 'node:test';

import {openBrowser, outputStarts} from './browser.mjs';

test('Play plays, or says plainly that no audio output can be started', async () => {
  const {page, url, errors, close} = await openBrowser();
  try {
    await page.goto(url);
    await page.waitForSelector('html[data-ready="true"]', {state: 'attached'});
    const live = await outputStarts(page);
    await page.click('#play');
    await page.waitForFunction(() => document.querySelector('#message').textContent !== '');
    const said = await page.textContent('#message');
    if (live) {
      assert.equal(said, 'Playing.');
      await page.click('#stop');
    } else {
      assert.match(said, /^No sound can be played: this browser could not start its audio output/);
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
