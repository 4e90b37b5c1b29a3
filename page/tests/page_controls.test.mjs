// Each control of the page changes what it renders: every control of the package's
// descriptions, set through its widget to another value, and the tempo and the note in the BPM
// time mode, give other samples than the same render without that change.
import assert from 'node:assert/strict';
import {promises as fs} from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {fixtureSignal, openBrowser, pageWithFile, renderInPage, scratch, setControl, wav,} from './browser.mjs';

// Another value than the control's present one, well inside its range.
function otherValue(control, present) {
  if (control.kind === 'list') {
    return control
        .items[(control.items.findIndex((i) => i.name === present) + 1) % control.items.length]
        .name;
  }
  const span = control.maximum - control.minimum;
  return present > control.minimum + span / 2 ? present - 0.37 * span : present + 0.37 * span;
}

test('every control, the tempo and the note change the rendered output', async () => {
  const work = await scratch();
  const {page, url, errors, close} = await openBrowser();
  try {
    const input = path.join(work.dir, 'fixture.wav');
    await fs.writeFile(input, wav([fixtureSignal(22050, 0.8)], 22050));
    await pageWithFile(page, url, input);
    const controls =
        await page.evaluate(async () => (await import('./quillmoor/quillmoor.js')).controls);
    // In the BPM time mode at a short delay, so that the tempo and the note count too.
    const base = {tempo: 150, timeMode: 'bpm', time: 2.5, feedback: 6, cutoff: 6, tail: 1};
    const renderWith = async (change) => {
      await page.selectOption('#preset', 'mono-echoes');
      for (const [name, value] of Object.entries({...base, ...change})) {
        await setControl(page, name, value);
      }
      return (await renderInPage(page)).bytes;
    };
    const reference = await renderWith({});
    const unchanged = [];
    const present = {
      ...Object.fromEntries(
          controls.map((c) => [c.name, c.kind === 'list' ? c.items[c.default].name : c.default])),
      ...base
    };
    const changes = controls.map((c) => [c.name, otherValue(c, present[c.name])]);
    changes.push(['tempo', 97]);
    for (const [name, value] of changes) {
      const bytes = await renderWith({[name]: value});
      if (bytes.equals(reference)) unchanged.push(`${name}=${value}`);
    }
    assert.deepEqual(unchanged, [], 'controls whose change left the output as it was');
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await work.done();
  }
});
