// The README's example and the WAM's use, type-checked against the package's declarations: a
// declaration that does not fit the code a user writes fails here.
import { QuillmoorNode, controls, presets, register } from 'quillmoor';
import QuillmoorWam from 'quillmoor/wam';
import { controls as alone, tempo, type Control } from 'quillmoor/controls.js';

export async function example(context: AudioContext, player: HTMLAudioElement): Promise<void> {
  await register(context);
  const echo = new QuillmoorNode(context, { time: 0.375, feedback: 6, delayMode: 'ping-pong' });
  context.createMediaElementSource(player).connect(echo).connect(context.destination);
  echo.feedback.setValueAtTime(8, context.currentTime + 2);
  echo.addEventListener('delaychange', () => console.log(`delay ${echo.delay} s`));
  echo.addEventListener('recovery', () => console.log(`restarts ${echo.recoveries}`));
  echo.addEventListener('quillmoorerror', (event) => console.log(event.message));
  await register({ rawContext: context }, { processorUrl: new URL('https://example.org/p.js') });
  echo.delayType = 'reverse';
  echo.note = '1/8-dotted';
  echo.tempo = Math.min(96, tempo.maximum);
  const { gains, corner }: { gains: Float64Array; corner: number } =
      await echo.filterResponse(2, 9, [100, 1000]);
  console.log(gains.length, corner, echo.recoveries, controls[0].label, presets[0].settings.time);
  echo.dispose();
  const first: Control = alone[0];
  console.log(first.items?.map((item) => item.name));

  const wam = await QuillmoorWam.createInstance('host', context);
  await wam.audioNode.setParameterValues({ time: { id: 'time', value: 0.5, normalized: false } });
  const state = await wam.audioNode.getState();
  await wam.audioNode.setState(state);
  wam.audioNode.scheduleEvents({ type: 'wam-automation', time: 1, data: { id: 'cutoff', value: 3 } });
}
