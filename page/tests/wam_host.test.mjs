// The package as a Web Audio Module, loaded the way a WAM host loads one: the host sets up its
// group with the SDK's own initialisation (from the npm registry's @webaudiomodules/sdk, not
// the copy inside the package), imports the module from its URL, reads the descriptor and the
// parameters, sets parameters, saves the state and restores it into a second instance, and
// hears the echo of that instance at the restored delay.
import assert from 'node:assert/strict';
import path from 'node:path';
import test from 'node:test';

import {openBrowser, pageDir} from './browser.mjs';

test(
    'a WAM host loads the module from its URL, restores its state and hears the echo', async () => {
      const sdk = path.join(pageDir, 'node_modules', '@webaudiomodules', 'sdk', 'dist');
      const {page, url, errors, close} = await openBrowser({mounts: {'/sdk/': sdk}});
      try {
        await page.goto(url + 'test/blank.html');
        const result = await page.evaluate(async (moduleUrl) => {
          const {initializeWamHost} = await import('/sdk/index.js');
          const rate = 44100;
          const context = new OfflineAudioContext(2, rate, rate);
          const [hostGroupId] = await initializeWamHost(context);
          const {default: Wam} = await import(moduleUrl);
          const first = await Wam.createInstance(hostGroupId, context);
          const info = await first.audioNode.getParameterInfo();
          await first.audioNode.setParameterValues({
            time: {id: 'time', value: 0.25, normalized: false},
            feedback: {id: 'feedback', value: 0.6, normalized: true},
            dry: {id: 'dry', value: 0, normalized: false},
            delayMode: {id: 'delayMode', value: 1, normalized: false},
          });
          const state = await first.audioNode.getState();
          const second = await Wam.createInstance(hostGroupId, context);
          await second.audioNode.setState(JSON.parse(JSON.stringify(state)));
          const restored = await second.audioNode.getParameterValues(false);
          const click = new AudioBuffer({length: 1, sampleRate: rate});
          click.copyToChannel(Float32Array.of(1), 0);
          const player = new AudioBufferSourceNode(context, {buffer: click});
          player.connect(second.audioNode).connect(context.destination);
          player.start(0);
          const out = await context.startRendering();
          // The delay in use reaches the node in a message from the audio thread, which may
          // arrive after the render has ended.
          for (let waited = 0; second.audioNode.delay !== 0.25 && waited < 5000; waited += 20) {
            await new Promise((resolve) => setTimeout(resolve, 20));
          }
          const heard = [0, 1].map((c) => {
            const data = out.getChannelData(c);
            const at = data.findIndex((v) => v !== 0);
            return {at, value: at < 0 ? 0 : data[at]};
          });
          return {
            name: first.descriptor.name,
            vendor: first.descriptor.vendor,
            info,
            state,
            restored,
            heard,
            delay: second.audioNode.delay
          };
        }, url + 'quillmoor/wam.js');
        assert.equal(result.name, 'Quillmoor v2');
        assert.deepEqual(
            [result.info.time.minValue, result.info.time.maxValue, result.info.time.units],
            [0, 10, 's']);
        assert.deepEqual(result.info.delayMode.choices, ['Mono', 'Ping-Pong', 'Panner']);
        for (const [id, value] of Object.entries({time: 0.25, feedback: 6, dry: 0, delayMode: 1})) {
          assert.ok(
              Math.abs(result.restored[id].value - value) < 1e-6,
              `${id}: ${result.restored[id].value}`);
        }
        // The click's first echo a quarter of a second later (11025 samples), in Ping-Pong on the
        // right alone, the left's first sound a delay after that.
        assert.equal(result.delay, 0.25);
        assert.equal(result.heard[1].at, 11025);
        assert.ok(result.heard[0].at > 2 * 11025 - 8, `left from ${result.heard[0].at}`);
        assert.ok(result.heard[1].value > 0.1, `echo ${result.heard[1].value}`);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
