// QuillmoorNode inside a Tone.js graph, as web audio developers build them: Tone's synth into
// the node into Tone's destination renders the note and its echo at the delay the node was
// given, with nothing between them. In every context a Tone user meets: Tone.Offline's own (the
// node given the Context, or its rawContext from Tone's context layer), a Tone context built
// around a native one, and Tone's default context (the echo heard live).
import assert from 'node:assert/strict';
import path from 'node:path';
import test from 'node:test';

import {browserName, openBrowser, outputStarts, pageDir, skipIn} from './browser.mjs';

const rate = 48000;
const routes = ['Tone.Offline, the Context', 'Tone.Offline, its rawContext', 'a native context'];

test(
    'a Tone.js synth through QuillmoorNode to Tone\'s destination echoes at the delay',
    async (t) => {
      const tone = path.join(pageDir, 'node_modules', 'tone', 'build');
      const {page, url, errors, close} = await openBrowser({mounts: {'/tone/': tone}});
      try {
        await page.goto(url + 'test/blank.html');
        await page.addScriptTag({url: '/tone/Tone.js'});
        for (const route of routes) {
          await t.test(route, async (t) => {
            // Tone's own nodes refuse a native context's parameters in firefox.
            if (skipIn(
                    t,
                    route === 'a native context' && browserName === 'firefox' &&
                        'Tone.js on a native context throws "param must be an AudioParam"')) {
              return;
            }
            const result = await page.evaluate(async ({route, rate}) => {
              const {register, QuillmoorNode} = await import('/quillmoor/quillmoor.js');
              let delay = 0;
              // The graph a Tone user writes, in the context Tone uses now.
              const graph = async (context) => {
                await register(context);
                const echo = new QuillmoorNode(context, {time: 0.3, feedback: 5, dry: 1});
                const synth = new Tone.Synth(
                    {envelope: {attack: 0.001, decay: 0.02, sustain: 0, release: 0.01}});
                synth.connect(echo);
                Tone.connect(echo, Tone.getDestination());
                synth.triggerAttackRelease('A4', 0.03, 0);
                echo.addEventListener('delaychange', () => delay = echo.delay);
              };
              let buffer;
              if (route === 'a native context') {
                const raw = new OfflineAudioContext(2, rate, rate);
                const context = new Tone.OfflineContext(raw);
                Tone.setContext(context);
                await graph(context.rawContext);
                buffer = await context.render();
              } else {
                buffer = await Tone.Offline(async (context) => {
                  await graph(route.endsWith('rawContext') ? context.rawContext : context);
                }, 1, 2, rate);
              }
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
              return {
                start: left.findIndex((v) => Math.abs(v) > 1e-6),
                first,
                note: loud(0, 0.05 * rate),
                gap: loud(0.1 * rate, 0.29 * rate),
                echo: loud(0.3 * rate, 0.36 * rate),
                delay,
              };
            }, {route, rate});
            assert.ok(result.note > 0.05, `${route}: the note: peak ${result.note}`);
            assert.ok(result.gap < 1e-6, `${route}: between the note and its echo: ${result.gap}`);
            assert.ok(result.echo > 0.2 * result.note, `${route}: the echo: peak ${result.echo}`);
            // The echo starts exactly one delay after the note: 0.3 s, a whole number of samples.
            assert.equal(result.first - result.start, 14400, route);
          });
        }
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });

test('in Tone\'s default context the node is made and reports its delay', async (t) => {
  const tone = path.join(pageDir, 'node_modules', 'tone', 'build');
  const {page, url, errors, close} = await openBrowser({mounts: {'/tone/': tone}});
  try {
    await page.goto(url + 'test/blank.html');
    if (skipIn(t, !(await outputStarts(page)) && 'no audio output can be started here')) return;
    await page.addScriptTag({url: '/tone/Tone.js'});
    const result = await page.evaluate(async () => {
      const {register, QuillmoorNode} = await import('/quillmoor/quillmoor.js');
      await Tone.start();
      const context = Tone.getContext();
      await register(context.rawContext);
      const echo = new QuillmoorNode(context.rawContext, {time: 0.25});
      const again = new QuillmoorNode(context, {time: 0.5});
      const player = new Tone.Oscillator(440).connect(echo);
      Tone.connect(echo, Tone.getDestination());
      player.start();
      const delay = await new Promise((resolve, reject) => {
        echo.addEventListener('delaychange', () => resolve(echo.delay));
        setTimeout(() => reject(new Error(`no delay reported (${context.state})`)), 5000);
      });
      player.stop();
      echo.dispose();
      again.dispose();
      return {
        delay,
        rate: context.sampleRate,
        node: echo instanceof QuillmoorNode && again instanceof QuillmoorNode
      };
    });
    assert.equal(result.delay, Math.floor(0.25 * result.rate) / result.rate);
    assert.ok(result.node, 'the nodes are QuillmoorNodes');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
