// The web package's processor per frame in every mode under node, as the worklet runs it: its
// process() on 128-frame quanta, with the copies between the quantum's arrays and the wasm's
// memory. Prints the lines of quillmoor_live_timing (type, mode, overdrive, ns per frame).
//
// Usage: QUILLMOOR_WEB_PACKAGE=build/web/package QUILLMOOR_NATIVE_COMMAND=build/native/bin/quillmoor \
//          node bench/processor_timing.mjs [SECONDS_PER_RUN [RUNS [CASE]]]
// With CASE (0 ... 11, in the order printed) only that case.
import { makeProcessor } from '../web/tests/harness.mjs';

const seconds = Number(process.argv[2] ?? 4), runs = Number(process.argv[3] ?? 7);
const only = Number(process.argv[4] ?? -1);
const rate = 48000, quantum = 128;
const input = new Float32Array(quantum * 64);
let noise = 12345;
for (let i = 0; i < input.length; ++i) {
  noise = (Math.imul(noise, 1664525) + 1013904223) >>> 0;
  input[i] = Math.fround(((noise >>> 8) - (1 << 23)) / (1 << 24));
}
const blocks = Array.from({ length: 64 }, (_, q) => input.subarray(q * quantum, (q + 1) * quantum));
// One untimed pass over every case (or the one case) first, as the native driver does: the
// engine compiles hot code again, optimised, while it runs.
for (const warm of [true, false]) {
let index = -1;
for (const delayType of ['normal', 'reverse']) {
  for (const delayMode of ['mono', 'ping-pong', 'panner']) {
    for (const overdrive of [0, 5]) {
      if (++index !== only && only >= 0) continue;
      const run = makeProcessor(rate, { delayType, delayMode, overdrive, time: 0.5, feedback: 4 });
      // The parameters as a worklet passes them: a frozen object of the k-rate parameters'
      // one-value arrays.
      const parameters = Object.freeze({ ...run.parameters });
      const left = new Float32Array(quantum), right = new Float32Array(quantum);
      const outputs = [[left, right]];
      const inputs = blocks.map((b) => [[b]]);
      const quanta = Math.floor((seconds * rate) / quantum);
      let best = Infinity;
      // Warming up, at least half a second of runs: the engine optimises code that has run a while.
      const warmUntil = process.hrtime.bigint() + 500_000_000n;
      for (let r = 0; warm ? r === 0 || process.hrtime.bigint() < warmUntil : r < runs; ++r) {
        const start = process.hrtime.bigint();
        for (let q = 0; q < quanta; ++q) run.processor.process(inputs[q % 64], outputs, parameters);
        best = Math.min(best, Number(process.hrtime.bigint() - start) / (quanta * quantum));
      }
      const type = delayType === 'normal' ? 'Normal' : 'Reverse';
      const mode = { mono: 'Mono', 'ping-pong': 'Ping-Pong', panner: 'Panner' }[delayMode];
      if (!warm) console.log(`${type}\t${mode}\t${overdrive}\t${best.toFixed(3)}`);
    }
  }
}
}
