// Types of the quillmoor package: QuillmoorNode, register, the controls and the presets.

/** A control as the pin table describes it; values in front-end units. */
export interface Control {
  /** The node's name for it: an AudioParam ("time", ...) or a property ("delayMode", ...). */
  name: string;
  /** The `quillmoor` command's option name. */
  option: string;
  label: string;
  /** The module's pin index, or -1 for the dry level and the note. */
  pin: number;
  kind: 'control' | 'list';
  minimum: number;
  maximum: number;
  default: number;
  unit: string | null;
  /** Whether the module holds the value within its range. */
  clamped: boolean;
  /** A list's items: `name` as the node and the command take it, `label` to show. */
  items?: { name: string; label: string }[];
  description: string;
}

export interface Preset {
  name: string;
  title: string;
  /** Changes from the defaults, by the node's names (and `tempo`). */
  settings: Partial<QuillmoorOptions>;
}

export declare const controls: Control[];
export declare const presets: Preset[];
export declare const version: string;
export declare const processorName: 'quillmoor';

export type DelayType = 'normal' | 'reverse';
export type DelayMode = 'mono' | 'ping-pong' | 'panner';
export type TimeMode = 'seconds' | 'bpm';
/** "from-d.time", then "1/1" ... "1/64", "1/2-triplet" ..., "1/2-dotted" ... */
export type NoteName = string;

export interface QuillmoorOptions {
  /** Delay time in seconds (0 ... 10), or in the BPM time mode a note value picked by range. */
  time?: number;
  feedback?: number;
  cutoff?: number;
  resonance?: number;
  volume?: number;
  overdrive?: number;
  /** The input mixed into both outputs after the effect (0 ... 1; default 1, as on an insert). */
  dry?: number;
  delayType?: DelayType;
  delayMode?: DelayMode;
  timeMode?: TimeMode;
  note?: NoteName;
  /** Beats per minute for the BPM time mode; 0: none. Default 120. */
  tempo?: number;
}

export interface FilterResponse {
  /** |H| at each frequency asked for. */
  gains: Float64Array;
  /** The corner frequency in hertz. */
  corner: number;
}

/** Adds the processor module to the context's worklet (once per context). */
export declare function register(context: BaseAudioContext): Promise<void>;

export declare class QuillmoorNode extends AudioWorkletNode {
  /** Call `register(context)` first, or use `QuillmoorNode.create`. */
  constructor(context: BaseAudioContext, options?: QuillmoorOptions);
  static create(context: BaseAudioContext, options?: QuillmoorOptions): Promise<QuillmoorNode>;

  readonly time: AudioParam;
  readonly feedback: AudioParam;
  readonly cutoff: AudioParam;
  readonly resonance: AudioParam;
  readonly volume: AudioParam;
  readonly overdrive: AudioParam;
  readonly dry: AudioParam;

  delayType: DelayType;
  delayMode: DelayMode;
  timeMode: TimeMode;
  note: NoteName;
  tempo: number;

  /** The delay in use in seconds, as last reported ('delaychange' follows each change). */
  readonly delay: number;
  /** Restarts after a runaway or non-finite input ('recovery' follows each change). */
  readonly recoveries: number;

  filterResponse(cutoff: number, resonance: number, frequencies: ArrayLike<number>,
                 sampleRate?: number): Promise<FilterResponse>;
  /** Starts the effect from silence. */
  reset(): void;
  /** Disconnects the node and releases its instance of the effect. */
  dispose(): void;
}
