// Settings follow the audio timeline: the lists, the note and the tempo set on a node, or
// restored into a web audio module with setState, right before an offline render starts are in
// its first frame; set while the render is suspended, they apply from the frame it resumes at.
// Each render gives the bits of `quillmoor render` with the same settings. The tempos are
// decimals that no 32-bit float holds, at which a float's rounding changes the delay by a sample.
import assert from 'node:assert/strict';
import {promises as fs} from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {firstDifference, fixtureSignal, nativeRender, openBrowser, pageDir, scratch, wav} from './browser.mjs';

const rate = 44100, seconds = 0.8, tail = 1.2;
// Where the suspended render resumes: a whole number of quanta, and of the command's blocks.
const resumeFrame = 512 * 40;

const cases = [
  {
    name: 'node, set before the render',
    set: {
      delayType: 'reverse',
      delayMode: 'ping-pong',
      timeMode: 'bpm',
      note: '1/4',
      tempo: 94.08,
      feedback: 6,
      dry: 0
    },
    options: [
      '--delay-type', 'reverse', '--delay-mode', 'ping-pong', '--time-mode', 'bpm', '--note', '1/4',
      '--tempo', '94.08', '--feedback', '6'
    ],
  },
  {
    name: 'web audio module, restored with setState before the render',
    wam: true,
    state: {
      parameterValues: {
        delayMode: {id: 'delayMode', value: 2, normalized: false},
        timeMode: {id: 'timeMode', value: 1, normalized: false},
        note: {id: 'note', value: 3, normalized: false},
        feedback: {id: 'feedback', value: 7, normalized: false},
        dry: {id: 'dry', value: 0, normalized: false},
      },
      tempo: 66.15,
    },
    options: [
      '--delay-mode', 'panner', '--time-mode', 'bpm', '--note', '1/4', '--tempo', '66.15',
      '--feedback', '7'
    ],
  },
  {
    name: 'node, set while the render is suspended',
    options0: {timeMode: 'bpm', note: '1/4', feedback: 6, dry: 0},
    resume: {delayMode: 'panner', delayType: 'reverse', note: '1/8', tempo: 100.8},
    options: ['--time-mode', 'bpm', '--note', '1/4', '--feedback', '6'],
    changes: ['delay-mode=panner', 'delay-type=reverse', 'note=1/8', 'tempo=100.8'],
  },
];

test('settings made before a render or while it is suspended apply from that frame', async (t) => {
  const work = await scratch();
  const sdk = path.join(pageDir, 'node_modules', '@webaudiomodules', 'sdk', 'dist');
  const {page, url, errors, close} = await openBrowser({mounts: {'/sdk/': sdk}});
  try {
    await page.goto(url + 'test/blank.html');
    const signal = fixtureSignal(rate, seconds);
    const input = path.join(work.dir, 'in.wav');
    await fs.writeFile(input, wav([signal], rate));
    const differ = [];
    const suspends =
        await page.evaluate(() => typeof OfflineAudioContext.prototype.suspend === 'function');
    for (const [index, c] of cases.entries()) {
      if (c.resume && !suspends) {
        await t.test(c.name, (t) => t.skip('this browser\'s OfflineAudioContext has no suspend()'));
        continue;
      }
      const at = ['--at', String((resumeFrame - 0.5) / rate)];
      const options = [
        ...c.options, ...(c.changes ?? []).flatMap((change) => [...at, change]), '--tail',
        String(tail)
      ];
      const native = await nativeRender(input, path.join(work.dir, `out-${index}.wav`), options);
      const words = await page.evaluate(async ({c, signal, rate, tail, resumeFrame}) => {
        const {register, QuillmoorNode} = await import('/quillmoor/quillmoor.js');
        const {floatWav} = await import('/audio_files.js');
        const {renderOffline} = await import('/offline_render.js');
        const node = async (context) => {
          if (c.wam) {
            const {initializeWamHost} = await import('/sdk/index.js');
            const [hostGroupId] = await initializeWamHost(context);
            const {default: Wam} = await import('/quillmoor/wam.js');
            const wam = await Wam.createInstance(hostGroupId, context);
            await wam.audioNode.setState(c.state);
            return wam.audioNode;
          }
          await register(context);
          return new QuillmoorNode(context, c.options0 ?? {});
        };
        const prepare = (node, context) => {
          const apply = (values) => {
            for (const [name, value] of Object.entries(values)) {
              if (node[name] instanceof AudioParam) {
                node[name].value = value;
              } else {
                node[name] = value;
              }
            }
          };
          apply(c.set ?? {});
          if (c.resume) {
            context.suspend(resumeFrame / rate).then(() => {
              apply(c.resume);
              context.resume();
            });
          }
        };
        const out = await renderOffline({mono: signal, sampleRate: rate, tail, node, prepare});
        const {base64Of} = await import('/test/page_bytes.js');
        return base64Of(floatWav(out.getChannelData(0), out.getChannelData(1), rate));
      }, {c, signal, rate, tail, resumeFrame});
      const difference = firstDifference(Buffer.from(words, 'base64'), native);
      if (difference.at !== -1) differ.push(`${c.name}: ${difference.why}`);
    }
    assert.deepEqual(differ, [], 'renders unlike the command\'s');
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await work.done();
  }
});
