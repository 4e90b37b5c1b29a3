// Quillmoor as a Web Audio Module 2: the default export is the WebAudioModule a host loads from
// this file's URL (`const { default: Wam } = await import(url); await Wam.createInstance(
// hostGroupId, context)`). Its audioNode is a QuillmoorNode that also speaks the WamNode
// interface: the controls as parameters with their ranges (lists as choices), automation and
// transport events, and state save and restore.
import {getWamParameterInfo, WebAudioModule} from './wam-sdk.js';
import {QuillmoorNode, controls, register, tempo as tempoControl} from './quillmoor.js';

const descriptorUrl = new URL('./descriptor.json', import.meta.url);
const byName = new Map(controls.map((c) => [c.name, c]));

// Every control as the SDK's parameter description, which also maps its values to and from the
// normalised range.
const WamParameterInfo = getWamParameterInfo('quillmoor');
const infos = new Map(controls.map((c) => {
  const list = c.kind === 'list';
  return [
    c.name, new WamParameterInfo(c.name, {
      label: c.label,
      type: list ? 'choice' : 'float',
      defaultValue: c.default,
      minValue: c.minimum,
      maxValue: c.maximum,
      discreteStep: list ? 1 : 0,
      exponent: 0,
      choices: list ? c.items.map((item) => item.label) : [],
      units: c.unit ?? '',
    })
  ];
}));

function clampTo(c, value) {
  const v = Math.min(c.maximum, Math.max(c.minimum, Number(value)));
  return c.kind === 'list' ? Math.round(v) : v;
}

// A value given plain or normalised, in the control's own units; null for one that is no number.
function plainValue(c, value, normalized) {
  if (typeof value !== 'number' || Number.isNaN(value)) return null;
  return clampTo(c, normalized ? infos.get(c.name).denormalize(value) : value);
}

// A tempo from a state or the transport, held to the node's range; null if it is none.
function tempoOf(bpm) {
  return Number.isFinite(bpm) && bpm >= 0 ? clampTo(tempoControl, bpm) : null;
}

export class QuillmoorWamNode extends QuillmoorNode {
  constructor(module, options = {}) {
    const {groupId, moduleId, instanceId} = module;
    super(module.audioContext, options, {groupId, moduleId, instanceId});
    this.module = module;
  }

  get groupId() { return this.module.groupId; }
  get moduleId() { return this.module.moduleId; }
  get instanceId() { return this.module.instanceId; }

  // A parameter's value now: a control's AudioParam value, a list's item index.
  _value(c) { return c.kind === 'list' ? this._items[c.name] : this[c.name].value; }
  _set(c, value, time) {
    const v = clampTo(c, value);
    if (c.kind === 'list') {
      this._setItemIndex(c.name, v, time);
    } else if (time === undefined) {
      this[c.name].value = v;
    } else {
      this[c.name].setValueAtTime(v, time);
    }
  }
  _ids(ids) {
    return ids.length > 0 ? ids.filter((id) => byName.has(id)) : controls.map((c) => c.name);
  }

  async getParameterInfo(...ids) {
    return Object.fromEntries(this._ids(ids).map((id) => [id, infos.get(id)]));
  }
  // The values in use: automation's, once the processor applied it, else the parameter's.
  async getParameterValues(normalized = false, ...ids) {
    return Object.fromEntries(this._ids(ids).map((id) => {
      const value = this._automation.get(id) ?? this._value(byName.get(id));
      return [id, {id, normalized, value: normalized ? infos.get(id).normalize(value) : value}];
    }));
  }
  async setParameterValues(values) {
    for (const [id, data] of Object.entries(values ?? {})) {
      const c = byName.get(id);
      const value = c && plainValue(c, data?.value, data?.normalized);
      if (value === undefined || value === null) continue;
      this._automation.delete(id);
      this._set(c, value);
    }
  }

  // The state: every parameter's value and the tempo.
  async getState() {
    return {
      parameterValues: await this.getParameterValues(false),
      tempo: this._automation.get('tempo') ?? this.tempo
    };
  }
  async setState(state) {
    if (state?.parameterValues) await this.setParameterValues(state.parameterValues);
    const bpm = tempoOf(state?.tempo);
    if (bpm !== null) {
      this._automation.delete('tempo');
      this.tempo = bpm;
    }
  }
  async getCompensationDelay() { return 0; }

  // Automation and the transport's tempo. An event without a time (or with one that is no time
  // on the context's clock) sets its setting at once, as setParameterValues does; one with a
  // time goes to the processor, which applies it from the first quantum at or after that time
  // until the setting is next set, and drops it on clearEvents. The parameters' own automation
  // (their setValueAtTime) is the user's and stays.
  scheduleEvents(...events) {
    const timed = [];
    for (const event of events) {
      const time = Number.isFinite(event?.time) && event.time >= 0 ? event.time : undefined;
      if (event?.type === 'wam-automation') {
        const c = byName.get(event.data?.id);
        const value = c && plainValue(c, event.data.value, event.data.normalized);
        if (value === undefined || value === null) continue;
        if (time === undefined) {
          this._automation.delete(c.name);
          this._set(c, value);
        } else {
          timed.push({type: event.type, time, data: {id: c.name, value}});
        }
      } else if (event?.type === 'wam-transport') {
        const bpm = tempoOf(event.data?.tempo);
        if (bpm === null) continue;
        if (time === undefined) {
          this._automation.delete('tempo');
          this._setTempo(bpm);
        } else {
          timed.push({type: event.type, time, data: {tempo: bpm}});
        }
      }
    }
    if (timed.length > 0) this.port.postMessage({type: 'schedule', events: timed});
  }
  // Drops the events scheduled with a time that the processor has not applied yet.
  async clearEvents() { this.port.postMessage({type: 'clear'}); }
  // The effect emits no events.
  connectEvents() {}
  disconnectEvents() {}

  destroy() { this.dispose(); }
}

export default class QuillmoorWam extends WebAudioModule {
  constructor(groupId, audioContext) {
    super(groupId, audioContext);
    this._descriptorUrl = descriptorUrl.href;
  }

  async initialize(state) {
    await this._loadDescriptor();
    this.audioNode = await this.createAudioNode(state);
    this.initialized = true;
    return this;
  }

  async createAudioNode(initialState) {
    await register(this.audioContext);
    const node = new QuillmoorWamNode(this);
    if (initialState) await node.setState(initialState);
    return node;
  }
}
