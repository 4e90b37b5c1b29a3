// The page as a visitor meets it: it loads with no console error, offers every control of the
// package's descriptions and every preset, labels each of them for screen readers, fits a
// phone's width, and answers a file that is no sound with a plain message.
import assert from 'node:assert/strict';
import {promises as fs} from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {openBrowser, scratch, wav} from './browser.mjs';

test('the page loads, complete and labelled, at a desktop and a phone width', async () => {
  const {page, url, errors, close} = await openBrowser();
  const work = await scratch();
  try {
    await page.goto(url);
    await page.waitForSelector('html[data-ready="true"]', {state: 'attached'});
    const {controls, presets} = await page.evaluate(() => import('./quillmoor/quillmoor.js'));
    assert.equal(await page.locator('[data-control]').count(), controls.length);
    assert.equal(await page.locator('#preset option').count(), presets.length + 1);
    for (const c of controls) {
      assert.equal(await page.locator(`[data-control="${c.name}"]`).count(), 1, c.name);
    }
    // Every form control has a name a screen reader speaks.
    const unnamed = await page.evaluate(
        () => [...document.querySelectorAll('input, select, button')]
                  .filter(
                      (e) => !(
                          e.labels?.length || e.getAttribute('aria-label') || e.textContent.trim()))
                  .map((e) => e.id || e.outerHTML));
    assert.deepEqual(unnamed, []);
    assert.match(await page.textContent('#corner-readout'), /Hz/);
    assert.match(await page.textContent('#source-name'), /demo phrase: 2\.25 s/);
    const shots = process.env.QUILLMOOR_SCREENSHOTS;
    if (shots) await page.screenshot({path: path.join(shots, 'desktop.png'), fullPage: true});
    await page.setViewportSize({width: 390, height: 844});
    await page.waitForTimeout(100);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
    assert.ok(overflow <= 0, `wider than a phone by ${overflow} px`);
    // The command line breaks between its words only, a long file name's hyphens included.
    const input = path.join(work.dir, 'a-long-take-of-the-song-with-hyphens.wav');
    await fs.writeFile(input, wav([[0.5, -0.25, 0.125]], 44100));
    await page.setInputFiles('#file-input', input);
    await page.waitForFunction(
        () => /hyphens/.test(document.querySelector('#source-name').textContent));
    const broken = await page.evaluate(
        () => [...document.querySelectorAll('#command-line span')]
                  .filter((word) => word.getClientRects().length !== 1)
                  .map((word) => word.textContent));
    assert.deepEqual(broken, []);
    // Every preset's whole title shows in the menu.
    for (const preset of presets) {
      await page.selectOption('#preset', preset.name);
      const face = await page.evaluate(() => {
        const face = document.querySelector('#preset-face');
        return {
          text: face.textContent,
          cut: face.scrollWidth > face.clientWidth,
          right: face.getBoundingClientRect().right
        };
      });
      assert.deepEqual(
          {text: face.text, cut: face.cut}, {text: preset.title, cut: false}, preset.name);
      assert.ok(face.right <= 390, `${preset.name}: the menu ends at ${face.right} px`);
    }
    if (shots) await page.screenshot({path: path.join(shots, 'phone.png'), fullPage: true});
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await work.done();
  }
});

test('a file that is no sound gives a plain message and keeps the last sound', async () => {
  const {page, url, errors, close} = await openBrowser();
  const work = await scratch();
  try {
    await page.goto(url);
    await page.waitForSelector('html[data-ready="true"]', {state: 'attached'});
    const notes = path.join(work.dir, 'notes.wav');
    await fs.writeFile(notes, 'These are my notes, not a sound.\n');
    await page.setInputFiles('#file-input', notes);
    await page.waitForFunction(() => document.querySelector('#message').textContent !== '');
    assert.match(
        await page.textContent('#message'),
        /“notes\.wav” is not a sound this browser can play/);
    assert.equal(await page.getAttribute('#message', 'class'), 'message error');
    assert.match(await page.textContent('#source-name'), /demo phrase/);
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await work.done();
  }
});
