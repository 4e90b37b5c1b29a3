// QuillmoorNode inside a Tone.js graph, as web audio developers build them: Tone's synth into
// the node into Tone's destination, in a context Tone runs on, renders the note and its echo
// at the delay the node was given, with nothing between them.
import assert from 'node:assert/strict';
import path from 'node:path';
import test from 'node:test';

import {openBrowser, pageDir} from './browser.mjs';

test(
    'a Tone.js synth through QuillmoorNode to Tone\'s destination echoes at the delay',
    async () => {
      const tone = path.join(pageDir, 'node_modules', 'tone', 'build');
      const {page, url, errors, close} = await openBrowser({mounts: {'/tone/': tone}});
      try {
        await page.goto(url + 'test/blank.html');
        await page.addScriptTag({url: '/tone/Tone.js'});
        const result = await page.evaluate(async () => {
          const {register, QuillmoorNode} = await import('/quillmoor/quillmoor.js');
          const rate = 48000;
          const raw = new OfflineAudioContext(2, rate, rate);
          const context = new Tone.OfflineContext(raw);
          Tone.setContext(context);
          await register(context.rawContext);
          const echo = new QuillmoorNode(context.rawContext, {time: 0.3, feedback: 5, dry: 1});
          const synth =
              new Tone.Synth({envelope: {attack: 0.001, decay: 0.02, sustain: 0, release: 0.01}});
          synth.connect(echo);
          Tone.connect(echo, Tone.getDestination());
          synth.triggerAttackRelease('A4', 0.03, 0);
          const buffer = await context.render();
          const left = buffer.getChannelData(0);
          const loud = (from, to) => {
            let peak = 0;
            for (let i = from; i < to; ++i) peak = Math.max(peak, Math.abs(left[i]));
            return peak;
          };
          let first = -1;
          for (let i = Math.round(0.1 * rate); i < left.length && first < 0; ++i) {
            if (Math.abs(left[i]) > 1e-6) first = i;
          }
          const start = left.findIndex((v) => Math.abs(v) > 1e-6);
          return {
            start,
            first,
            note: loud(0, 0.05 * rate),
            gap: loud(0.1 * rate, 0.29 * rate),
            echo: loud(0.3 * rate, 0.36 * rate),
            delay: echo.delay,
            raw: context.rawContext === raw
          };
        });
        assert.ok(result.note > 0.05, `the note: peak ${result.note}`);
        assert.ok(result.gap < 1e-6, `between the note and its echo: peak ${result.gap}`);
        assert.ok(
            result.echo > 0.2 * result.note, `the echo: peak ${result.echo} of ${result.note}`);
        // The echo starts exactly one delay after the note: 0.3 s, a whole number of samples.
        assert.equal(result.first - result.start, 14400);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
