// Quillmoor as a Web Audio Module 2: the default export is the WebAudioModule a host loads from
// this file's URL (`const { default: Wam } = await import(url); await Wam.createInstance(
// hostGroupId, context)`). Its audioNode is a QuillmoorNode that also speaks the WamNode
// interface: the controls as parameters with their ranges (lists as choices), automation and
// transport events, and state save and restore.
import {WebAudioModule} from './wam-sdk.js';
import {QuillmoorNode, controls, register, tempo as tempoControl} from './quillmoor.js';

const descriptorUrl = new URL('./descriptor.json', import.meta.url);
const byName = new Map(controls.map((c) => [c.name, c]));

function parameterInfo(c) {
  const info = {
    id: c.name,
    label: c.label,
    type: c.kind === 'list' ? 'choice' : 'float',
    defaultValue: c.default,
    minValue: c.minimum,
    maxValue: c.maximum,
    discreteStep: c.kind === 'list' ? 1 : 0,
    exponent: 0,
    choices: c.kind === 'list' ? c.items.map((item) => item.label) : [],
    units: c.unit ?? '',
  };
  return info;
}

function clampTo(c, value) {
  const v = Math.min(c.maximum, Math.max(c.minimum, Number(value)));
  return c.kind === 'list' ? Math.round(v) : v;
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
    return Object.fromEntries(this._ids(ids).map((id) => [id, parameterInfo(byName.get(id))]));
  }
  async getParameterValues(normalized = false, ...ids) {
    return Object.fromEntries(this._ids(ids).map((id) => {
      const c = byName.get(id);
      const value = this._value(c);
      return [
        id,
        {id, normalized, value: normalized ? (value - c.minimum) / (c.maximum - c.minimum) : value}
      ];
    }));
  }
  async setParameterValues(values) {
    for (const [id, data] of Object.entries(values ?? {})) {
      const c = byName.get(id);
      if (c === undefined || typeof data?.value !== 'number' || Number.isNaN(data.value)) continue;
      this._set(c, data.normalized ? c.minimum + data.value * (c.maximum - c.minimum) : data.value);
    }
  }

  // The state: every parameter's value and the tempo.
  async getState() {
    return {parameterValues: await this.getParameterValues(false), tempo: this.tempo};
  }
  async setState(state) {
    if (state?.parameterValues) await this.setParameterValues(state.parameterValues);
    const bpm = tempoOf(state?.tempo);
    if (bpm !== null) this.tempo = bpm;
  }
  async getCompensationDelay() { return 0; }

  // Automation and the transport's tempo, each at its time (without one, or with one that is no
  // time on the context's clock, at once).
  scheduleEvents(...events) {
    for (const event of events) {
      const time = Number.isFinite(event?.time) && event.time >= 0 ? event.time : undefined;
      if (event?.type === 'wam-automation') {
        const c = byName.get(event.data?.id);
        if (c === undefined || typeof event.data.value !== 'number' ||
            Number.isNaN(event.data.value))
          continue;
        const value = event.data.normalized ?
            c.minimum + event.data.value * (c.maximum - c.minimum) :
            event.data.value;
        this._set(c, value, time);
      } else if (event?.type === 'wam-transport') {
        const bpm = tempoOf(event.data?.tempo);
        if (bpm !== null) this._setTempo(bpm, time);
      }
    }
  }
  // Cancels what automation and the transport scheduled; the settings made at once stay.
  async clearEvents() {
    for (const parameter of this.parameters.values()) {
      parameter.cancelScheduledValues(this.context.currentTime);
    }
  }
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
