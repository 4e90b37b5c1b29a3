// The page: a source (the demo's phrase, the user's file or the microphone) through one
// QuillmoorNode to the speakers, the controls built from the package's own descriptions, live
// pictures of what the delay does, and "Render" of the whole sound through the same node in an
// OfflineAudioContext at the file's own rate.
import {channelsOf, floatWav, headerSampleRate, monoOf, readPcm} from './audio_files.js';
import {renderOffline} from './offline_render.js';
import * as quillmoor from './quillmoor/quillmoor.js';
import {ResponsePlot, Scope} from './views.js';

// The tempo and the tail are described as the controls are: their ranges and defaults are the
// command's; the sample rates are those a context runs the node at.
const {controls, presets, register, tempo: TEMPO, tail: TAIL, sampleRates: RATES, QuillmoorNode} =
    quillmoor;
const playableRate = (rate) => rate >= RATES.minimum && rate <= RATES.maximum;

const $ = (id) => document.getElementById(id);
const byName = new Map(controls.map((c) => [c.name, c]));

// --- Settings -------------------------------------------------------------------------------

// name -> value: a number for a continuous control, an item name for a list; and the tempo.
const settings = {};
const widgets = new Map();  // name -> {set(value), element}

function defaults() {
  const values = {};
  for (const c of controls) {
    values[c.name] = c.kind === 'list' ? c.items[c.default].name : c.default;
  }
  return values;
}

// A value as a screen reader speaks it: three decimals at most.
function spoken(value) { return String(Math.round(value * 1000) / 1000); }

// The settings as options of `quillmoor render`: those that differ from the defaults, and the
// dry level always (the page's starts at 1, as on an insert; the command's at 0). Numbers are
// written in full, so that the command reads the values the node got.
function commandOptions() {
  const options = [];
  for (const c of controls) {
    const value = settings[c.name];
    if (c.name === 'dry') {
      options.push('--dry', String(value));
    } else if (c.kind === 'list') {
      if (value !== c.items[c.default].name) options.push(`--${c.option}`, value);
    } else if (value !== c.default) {
      options.push(`--${c.option}`, String(value));
    }
  }
  if (settings.tempo !== TEMPO.default) options.push('--tempo', String(settings.tempo));
  return options;
}

function shellWord(word) {
  return /^[\w./=+-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
}

function showCommand() {
  const input = source.sound?.name ?? 'phrase.wav';
  const words = [
    'quillmoor', 'render', input, `${stem(input)}-quillmoor.wav`, ...commandOptions(), '--tail',
    String(tailSeconds())
  ];
  $('command-line').textContent = words.map(shellWord).join(' ');
}

function stem(name) { return name.replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '') || 'render'; }

function tailSeconds() {
  const value = Number($('tail').value);
  return Number.isFinite(value) && value >= TAIL.minimum ? Math.min(value, TAIL.maximum) :
                                                           TAIL.default;
}

// Every live node and the pictures follow a change.
function setValue(name, value, {fromWidget = false} = {}) {
  settings[name] = value;
  if (!fromWidget) widgets.get(name)?.set(value);
  if (live.node) applyTo(live.node, {[name]: value}, live.context);
  refreshDependents();
}

function applyTo(node, values, context) {
  for (const [name, value] of Object.entries(values)) {
    const c = byName.get(name);
    if (name === 'tempo') {
      node.tempo = value;
    } else if (c && c.kind === 'list') {
      node[name] = value;
    } else if (c) {
      node.parameters.get(name).setValueAtTime(value, context.currentTime);
    }
  }
}

// The note and the tempo count in the BPM time mode only: shown dimmed otherwise, and still
// settable.
function refreshDependents() {
  const bpm = settings.timeMode === 'bpm';
  widgets.get('note')?.element.classList.toggle('disabled', !bpm);
  $('tempo-row').classList.toggle('disabled', !bpm);
  drawResponse();
  showCommand();
}

// --- Controls from the package's descriptions ------------------------------------------------

function numberControl(c) {
  const box = document.createElement('div');
  box.className = 'knob';
  const id = `control-${c.name}`;
  const unit = c.unit ? ` <span class="unit">(${c.unit})</span>` : '';
  box.innerHTML = `<div class="knob-head"><label for="${id}">${c.label}${unit}</label>
    <input type="number" id="${id}-value" aria-label="${c.label} value" min="${c.minimum}"
      max="${c.maximum}" step="any"></div>
    <input type="range" id="${id}" min="${c.minimum}" max="${c.maximum}"
      step="${(c.maximum - c.minimum) / 1000}" aria-describedby="${id}-help">
    <p class="description" id="${id}-help"></p>`;
  box.querySelector('.description').textContent = c.description;
  const range = box.querySelector('input[type="range"]');
  const number = box.querySelector('input[type="number"]');
  const set = (value) => {
    range.value = String(value);
    number.value = String(value);
    range.setAttribute('aria-valuetext', `${spoken(value)}${c.unit ? ' ' + c.unit : ''}`);
  };
  range.addEventListener('input', () => {
    const value = Number(range.value);
    number.value = String(value);
    range.setAttribute('aria-valuetext', `${spoken(value)}${c.unit ? ' ' + c.unit : ''}`);
    setValue(c.name, value, {fromWidget: true});
    markCustom();
  });
  number.addEventListener('change', () => {
    const value = Number(number.value);
    if (number.value.trim() === '' || !Number.isFinite(value) || value < c.minimum ||
        value > c.maximum) {
      say(`${c.label} takes a number from ${c.minimum} to ${c.maximum}.`, true);
      set(settings[c.name]);
      return;
    }
    range.value = String(value);
    setValue(c.name, value, {fromWidget: true});
    markCustom();
  });
  return {element: box, set};
}

function listControl(c) {
  const box = document.createElement('div');
  box.className = 'list';
  const id = `control-${c.name}`;
  if (c.items.length > 4) {
    box.innerHTML = `<fieldset><legend><label for="${id}">${c.label}</label></legend>
      <select id="${id}" aria-describedby="${id}-help"></select>
      <p class="knob description" id="${id}-help"></p></fieldset>`;
    const select = box.querySelector('select');
    for (const item of c.items) select.add(new Option(item.label, item.name));
    select.addEventListener('change', () => {
      setValue(c.name, select.value, {fromWidget: true});
      markCustom();
    });
    box.querySelector('p').textContent = c.description;
    box.querySelector('p').className = 'hint';
    return {element: box, set: (value) => (select.value = value)};
  }
  box.innerHTML = `<fieldset aria-describedby="${id}-help"><legend>${c.label}</legend>
    <div class="choices"></div><p class="hint" id="${id}-help"></p></fieldset>`;
  box.querySelector('p').textContent = c.description;
  const choices = box.querySelector('.choices');
  const inputs = c.items.map((item) => {
    const label = document.createElement('label');
    const input = document.createElement('input');
    input.type = 'radio';
    input.name = id;
    input.value = item.name;
    input.addEventListener('change', () => {
      if (!input.checked) return;
      setValue(c.name, item.name, {fromWidget: true});
      markCustom();
    });
    label.append(input, ` ${item.label}`);
    choices.append(label);
    return input;
  });
  return {element: box, set: (value) => inputs.forEach((i) => (i.checked = i.value === value))};
}

// The tempo, beside the lists: a host's transport gives it to a plugin; here the visitor does.
function tempoControl() {
  const row = document.createElement('div');
  row.className = 'list tempo';
  row.id = 'tempo-row';
  row.innerHTML =
      `<fieldset><legend><label for="tempo">${TEMPO.label} <span class="unit">(${TEMPO.unit})</span>
    </label></legend>
    <input type="number" id="tempo" min="${TEMPO.minimum}" max="${TEMPO.maximum}" step="any"
      aria-describedby="tempo-help">
    <p class="hint" id="tempo-help">For the BPM time mode; 0 is none (D.Time then counts in
      seconds).</p></fieldset>`;
  $('lists').append(row);
  const input = $('tempo');
  input.addEventListener('change', () => {
    const value = Number(input.value);
    if (input.value.trim() === '' || !(value >= TEMPO.minimum && value <= TEMPO.maximum)) {
      say(`The tempo takes a number of BPM from ${TEMPO.minimum} to ${TEMPO.maximum}.`, true);
      input.value = String(settings.tempo);
      return;
    }
    setValue('tempo', value, {fromWidget: true});
    markCustom();
  });
  widgets.set('tempo', {element: row, set: (value) => (input.value = String(value))});
}

function buildControls() {
  for (const c of controls) {
    const widget = c.kind === 'list' ? listControl(c) : numberControl(c);
    widget.element.dataset.control = c.name;
    ($(c.kind === 'list' ? 'lists' : 'knobs')).append(widget.element);
    widgets.set(c.name, widget);
    if (c.name === 'note') tempoControl();
  }
  if (!widgets.has('tempo')) tempoControl();
  const select = $('preset');
  select.add(new Option('Custom settings', ''));
  for (const preset of presets) select.add(new Option(preset.title, preset.name));
  select.addEventListener('change', () => {
    const preset = presets.find((p) => p.name === select.value);
    if (preset) applyPreset(preset);
  });
}

function applyPreset(preset) {
  const values = {...defaults(), tempo: settings.tempo ?? TEMPO.default, ...preset.settings};
  for (const [name, value] of Object.entries(values)) setValue(name, value);
  $('preset').value = preset.name;
}

function markCustom() { $('preset').value = ''; }

// --- Messages -------------------------------------------------------------------------------

function say(text, error = false) {
  const message = $('message');
  message.textContent = text;
  message.classList.toggle('error', error);
}

// --- Sources --------------------------------------------------------------------------------

// The sound that Play and Render use: its name and its decoded sound (below), or a microphone.
const source = {
  kind: 'phrase',
  name: 'phrase.wav',
  sound: null
};
const live = {
  context: null,
  node: null,
  player: null,
  stream: null,
  analysers: null
};
const sounds = {
  phrase: null,
  file: null
};

// A file's sound: its sample rate, the one channel the delay gets, and whether its samples are
// the command's to the bit. WAV and AIFF are read here, as the command reads them; anything else
// the browser decodes, at the rate its header names where this page reads it.
async function decodeSound(bytes, name) {
  const pcm = readPcm(bytes);
  if (pcm)
    return {
      name,
      sampleRate: pcm.sampleRate,
      mono: monoOf(pcm.channels),
      channels: pcm.channels.length,
      exact: true
    };
  const named = headerSampleRate(bytes);
  const rate = playableRate(named) ? named : (await liveContext()).sampleRate;
  const buffer = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes.slice(0));
  return {
    name,
    sampleRate: rate,
    mono: monoOf(channelsOf(buffer)),
    channels: buffer.numberOfChannels,
    exact: false,
    ownRate: named === rate
  };
}

async function loadPhrase() {
  const response = await fetch('phrase.wav');
  if (!response.ok) throw new Error(`phrase.wav: ${response.status}`);
  return decodeSound(await response.arrayBuffer(), 'phrase.wav');
}

async function useFile(file) {
  stop();
  let sound;
  try {
    sound = await decodeSound(await file.arrayBuffer(), file.name);
  } catch {
    say(`“${file.name}” is not a sound this browser can play. Try a WAV, FLAC, Ogg or MP3 file.`,
        true);
    return false;
  }
  if (sound.mono.length === 0) {
    say(`“${file.name}” holds no samples.`, true);
    return false;
  }
  sounds.file = sound;
  Object.assign(source, {kind: 'file', name: file.name, sound});
  document.querySelector('input[name="source"][value="file"]').checked = true;
  describeSource();
  say('');
  return true;
}

function describeSource() {
  const sound = source.sound;
  if (source.kind === 'microphone') {
    $('source-name').textContent = 'The microphone, live: headphones keep the speakers out of it.';
  } else if (sound) {
    const what = source.kind === 'phrase' ? 'The demo phrase' : `“${sound.name}”`;
    const channels = sound.channels === 1 ? 'mono' : `${sound.channels} channels (their mean)`;
    $('source-name').textContent =
        `${what}: ${(sound.mono.length / sound.sampleRate).toFixed(2)} s, ${channels}, ` +
        `${sound.sampleRate} Hz`;
  } else {
    $('source-name').textContent = 'Choose a file or drop one on the page.';
  }
  $('render').disabled = source.kind === 'microphone' || !sound;
  showCommand();
}

function chooseSource(kind) {
  stop();
  source.kind = kind;
  source.sound = kind === 'microphone' ? null : sounds[kind];
  source.name = source.sound?.name ?? '';
  if (kind === 'file' && !sounds.file) $('file-input').click();
  describeSource();
}

// --- Live playback --------------------------------------------------------------------------

async function liveContext() {
  if (live.context) return live.context;
  // ?rate=N in the address opens the audio at N Hz (RATES) in place of the device's.
  const asked = Number(new URLSearchParams(location.search).get('rate'));
  const options = {latencyHint: 'interactive'};
  if (playableRate(asked)) options.sampleRate = asked;
  const context = new AudioContext(options);
  await register(context);
  const node = new QuillmoorNode(context, {...settings});
  const analyser = () => {
    const a = new AnalyserNode(context, {fftSize: 8192});
    return a;
  };
  const analysers = {input: analyser(), left: analyser(), right: analyser()};
  const splitter = new ChannelSplitterNode(context, {numberOfOutputs: 2});
  node.connect(context.destination);
  node.connect(splitter);
  splitter.connect(analysers.left, 0);
  splitter.connect(analysers.right, 1);
  Object.assign(live, {context, node, analysers, last: 0});
  scope.setSampleRate(context.sampleRate);
  $('rate-readout').textContent = `${context.sampleRate / 1000} kHz`;
  return context;
}

// Whether the context's audio output runs, or starts within a moment: a browser with no output
// it may use (a headless one, a desktop without a sound server) never starts it.
async function outputStarts(context) {
  if (context.state !== 'running') {
    await Promise.race(
        [context.resume().catch(() => {}), new Promise((resolve) => setTimeout(resolve, 2000))]);
  }
  return context.state === 'running';
}

async function play() {
  const context = await liveContext();
  if (!(await outputStarts(context))) {
    say('No sound can be played: this browser could not start its audio output (no sound ' +
            'device it may use). Render still works.',
        true);
    return;
  }
  stop();
  if (source.kind === 'microphone') {
    if (!navigator.mediaDevices?.getUserMedia) {
      say(window.isSecureContext ? 'This browser offers no microphone to this page.' :
                                   'The browser offers the microphone only to a page at a secure ' +
                  'address: https, or 127.0.0.1 as scripts/web serves it.',
          true);
      return;
    }
    try {
      live.stream = await navigator.mediaDevices.getUserMedia(
          {audio: {echoCancellation: false, noiseSuppression: false, autoGainControl: false}});
    } catch (error) {
      say(`The microphone is not available: ${error.message || error.name}.`, true);
      return;
    }
    live.player = new MediaStreamAudioSourceNode(context, {mediaStream: live.stream});
    // The microphone's first channel, as the delay takes one.
    const first = new ChannelSplitterNode(context, {numberOfOutputs: 1});
    live.player.connect(first);
    live.player = first;
  } else {
    const sound = source.sound;
    if (!sound) {
      say('Choose a file first, or drop one on the page.', true);
      return;
    }
    // At the sound's own rate: the player converts it to the context's.
    const buffer = new AudioBuffer(
        {length: sound.mono.length, numberOfChannels: 1, sampleRate: sound.sampleRate});
    buffer.copyToChannel(sound.mono, 0);
    const player = new AudioBufferSourceNode(context, {buffer, loop: $('loop').checked});
    player.onended = () => {
      if (live.player === player) stopped();
    };
    player.start();
    live.player = player;
  }
  live.player.connect(live.node);
  live.player.connect(live.analysers.input);
  $('play').disabled = false;
  $('stop').disabled = false;
  $('play').setAttribute('aria-pressed', 'true');
  say(source.kind === 'microphone' ? 'Listening to the microphone.' : 'Playing.');
}

function stop() {
  const player = live.player;
  live.player = null;
  if (player) {
    try {
      player.stop?.();
    } catch {
      // already ended
    }
    player.disconnect();
  }
  if (live.stream) {
    for (const track of live.stream.getTracks()) track.stop();
    live.stream = null;
  }
  stopped();
}

function stopped() {
  if (/^(Playing|Listening)/.test($('message').textContent)) say('');
  $('stop').disabled = true;
  $('play').setAttribute('aria-pressed', 'false');
  if (document.activeElement === $('stop')) $('play').focus();
}

// --- Render ---------------------------------------------------------------------------------

let download = null;

async function render() {
  const sound = source.sound;
  if (!sound) return;
  const button = $('render');
  button.disabled = true;
  $('download').hidden = true;
  say('Rendering…');
  try {
    const rate = sound.sampleRate;
    const mono = sound.mono;
    const started = performance.now();
    const out = await renderOffline({
      mono,
      sampleRate: rate,
      tail: tailSeconds(),
      prepare: (node, context) => applyTo(node, settings, context)
    });
    const frames = out.length;
    const wav = floatWav(out.getChannelData(0), out.getChannelData(1), rate);
    if (download) URL.revokeObjectURL(download);
    download = URL.createObjectURL(new Blob([wav], {type: 'audio/wav'}));
    const link = $('download');
    link.href = download;
    link.download = `${stem(source.name)}-quillmoor.wav`;
    link.hidden = false;
    const took = ((performance.now() - started) / 1000).toFixed(2);
    const note = sound.exact ?
        '' :
        sound.ownRate ?
        ' The browser decoded this file: only WAV and AIFF samples are read as the command reads them.' :
        ' The file names no sample rate this page reads: rendered at the browser\'s.';
    say(`Rendered ${(frames / rate).toFixed(2)} s at ${rate} Hz in ${took} s.${note}`);
    link.focus();
  } catch (error) {
    say(`The render failed: ${error.message || error}`, true);
  } finally {
    button.disabled = source.kind === 'microphone';
  }
}

// --- Pictures -------------------------------------------------------------------------------

const scope = new Scope($('scope'));
const response = new ResponsePlot($('response'));
const scratch = {
  input: new Float32Array(8192),
  left: new Float32Array(8192),
  right: new Float32Array(8192)
};

// Frequencies on a log scale from 10 Hz to half the rate.
function frequencies(rate, count = 384) {
  const low = Math.log(10), high = Math.log(rate / 2);
  return Array.from({length: count}, (_, i) => Math.exp(low + ((high - low) * i) / (count - 1)));
}

// The response of the present Cutoff and Resonance, from the module's own filter design
// (the live node computes it); a later request supersedes an earlier one.
let drawn = 0;

async function drawResponse() {
  if (!live.node) return;
  const request = ++drawn;
  const rate = live.context.sampleRate;
  const at = frequencies(rate);
  const {gains, corner} = await live.node.filterResponse(settings.cutoff, settings.resonance, at);
  if (request !== drawn) return;
  const decibels = Array.from(gains, (g) => 20 * Math.log10(Math.max(g, 1e-9)));
  response.draw({frequencies: at, decibels, corner, sampleRate: rate});
  $('corner-readout').textContent =
      corner >= 1000 ? `${(corner / 1000).toFixed(2)} kHz` : `${Math.round(corner)} Hz`;
}

function frame() {
  if (live.context && live.context.state === 'running') {
    const at = live.context.currentTime;
    const samples = Math.min(8192, Math.round((at - (live.last || at)) * live.context.sampleRate));
    live.last = at;
    if (samples > 0) {
      const blocks = ['input', 'left', 'right'].map((name) => {
        live.analysers[name].getFloatTimeDomainData(scratch[name]);
        return scratch[name].subarray(8192 - samples);
      });
      scope.push(blocks);
    }
    const delay = live.node.delay;
    if (Number.isFinite(delay)) $('delay-readout').textContent = `${delay.toFixed(4)} s`;
  }
  scope.draw();
  requestAnimationFrame(frame);
}

// --- Start ----------------------------------------------------------------------------------

function wire() {
  for (const radio of document.querySelectorAll('input[name="source"]')) {
    radio.addEventListener('change', () => radio.checked && chooseSource(radio.value));
  }
  $('file-input').addEventListener('change', async () => {
    const file = $('file-input').files[0];
    if (file) await useFile(file);
    $('file-input').value = '';
  });
  const zone = document.body;
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    $('drop-zone').classList.add('dragging');
  });
  zone.addEventListener('dragleave', () => $('drop-zone').classList.remove('dragging'));
  zone.addEventListener('drop', async (event) => {
    event.preventDefault();
    $('drop-zone').classList.remove('dragging');
    const file = event.dataTransfer?.files?.[0];
    if (file) await useFile(file);
  });
  $('play').addEventListener('click', play);
  $('stop').addEventListener('click', stop);
  $('loop').addEventListener('change', () => {
    if (live.player instanceof AudioBufferSourceNode) live.player.loop = $('loop').checked;
  });
  $('render').addEventListener('click', render);
  Object.assign($('tail'), {min: TAIL.minimum, max: TAIL.maximum, value: TAIL.default});
  $('tail').addEventListener('change', showCommand);
  window.addEventListener('resize', drawResponse);
  document.addEventListener('keydown', (event) => {
    const target = event.target;
    const typing = target instanceof HTMLInputElement || target instanceof HTMLSelectElement ||
        target instanceof HTMLButtonElement || target instanceof HTMLAnchorElement;
    if (event.key === ' ' && !typing) {
      event.preventDefault();
      if (live.player)
        stop();
      else
        play();
    }
  });
}

async function start() {
  $('package-version').textContent = quillmoor.version ?? '';
  buildControls();
  Object.assign(settings, defaults(), {tempo: TEMPO.default});
  for (const [name, value] of Object.entries(settings)) widgets.get(name)?.set(value);
  $('preset').value = presets[0].name;  // the defaults
  wire();
  await liveContext();
  refreshDependents();
  try {
    sounds.phrase = await loadPhrase();
    if (source.kind === 'phrase') source.sound = sounds.phrase;
  } catch (error) {
    say(`The demo phrase did not load (${error.message}); choose a file of your own.`, true);
  }
  describeSource();
  requestAnimationFrame(frame);
  document.documentElement.dataset.ready = 'true';
}

start();
