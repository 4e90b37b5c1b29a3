// The web package's processor per frame in every mode under node, as the worklet runs it: its
// process() on 128-frame quanta, with the copies between the quantum's arrays and the wasm's
// memory. Prints the lines of quillmoor_live_timing (type, mode, overdrive, ns per frame).
//
// Usage: QUILLMOOR_WEB_PACKAGE=build/web/package QUILLMOOR_NATIVE_COMMAND=build/native/bin/quillmoor \
//          node bench/processor_timing.mjs [SECONDS_PER_RUN [RUNS [CASE [own]]]]
// With CASE (0 ... 11, in the order printed; -1 for all) only that case. With `own`, the
// processor's own work alone (reading the parameters, the copies, the calls): the wasm's run is
// swapped for an entry that only returns.
import { makeProcessor } from '../web/tests/harness.mjs';

const seconds = Number(process.argv[2] ?? 4), runs = Number(process.argv[3] ?? 7);
const only = Number(process.argv[4] ?? -1), ownWork = process.argv[5] === 'own';
const rate = 48000, quantum = 128;
const input = new Float32Array(quantum * 64);
let noise = 12345;
for (let i = 0; i < input.length; ++i) {
  noise = (Math.imul(noise, 1664525) + 1013904223) >>> 0;
  input[i] = Math.fround(((noise >>> 8) - (1 << 23)) / (1 << 24));
}
const blocks = Array.from({ length: 64 }, (_, q) => input.subarray(q * quantum, (q + 1) * quantum));
// One untimed pass over every case (or the one case) first, as the native driver does: the
// engine compiles hot code again, optimised, while it runs. Each case's processor, its
// parameters and its arrays are made in that pass and timed in the next, as a worklet keeps its
// processor: new objects there would send the optimised code back to be compiled again.
const made = [];
let ownDsp = null;
// ns per frame over `quanta` quanta. A function of its own, compiled once in the untimed pass:
// the loop at the top level would be compiled again when the pass changes, during the timing.
function timedRun(processor, inputs, outputs, parameters, quanta) {
  const start = process.hrtime.bigint();
  for (let q = 0; q < quanta; ++q) processor.process(inputs[q % 64], outputs, parameters);
  return Number(process.hrtime.bigint() - start) / (quanta * quantum);
}
for (const warm of [true, false]) {
let index = -1;
for (const delayType of ['normal', 'reverse']) {
  for (const delayMode of ['mono', 'ping-pong', 'panner']) {
    for (const overdrive of [0, 5]) {
      if (++index !== only && only >= 0) continue;
      if (warm) {
        const run = makeProcessor(rate, { delayType, delayMode, overdrive, time: 0.5, feedback: 4 });
        if (ownWork) {
          // One stand-in for every processor, as they share one instance of the wasm.
          const dsp = run.processor.dsp;
          ownDsp ??= Object.create(dsp, { _quillmoor_run: { value: dsp._quillmoor_input } });
          run.processor.dsp = ownDsp;
        }
        made[index] = {
          processor: run.processor,
          // The parameters as a worklet passes them: a frozen object of the k-rate parameters'
          // one-value arrays.
          parameters: Object.freeze({ ...run.parameters }),
          inputs: blocks.map((b) => [[b]]),
          outputs: [[new Float32Array(quantum), new Float32Array(quantum)]],
        };
      }
      const { processor, parameters, inputs, outputs } = made[index];
      const quanta = Math.floor((seconds * rate) / quantum);
      let best = Infinity;
      // Warming up, at least half a second of runs: the engine optimises code that has run a while.
      const warmUntil = process.hrtime.bigint() + 500_000_000n;
      for (let r = 0; warm ? r === 0 || process.hrtime.bigint() < warmUntil : r < runs; ++r) {
        best = Math.min(best, timedRun(processor, inputs, outputs, parameters, quanta));
      }
      const type = delayType === 'normal' ? 'Normal' : 'Reverse';
      const mode = { mono: 'Mono', 'ping-pong': 'Ping-Pong', panner: 'Panner' }[delayMode];
      if (!warm) console.log(`${type}\t${mode}\t${overdrive}\t${best.toFixed(3)}`);
    }
  }
}
}
