// Types of the quillmoor package: QuillmoorNode, register, the controls and the presets. The
// controls' names, items and ranges are in controls.d.ts, written with controls.js from the same
// description.
import type {QuillmoorItems, QuillmoorOptions, QuillmoorParams} from './controls.js';

export * from './controls.js';
/** A note value by name: "from-d.time", "1/1" ... "1/64", "1/2-triplet" ..., "1/2-dotted" ... */
export type { Note as NoteName } from './controls.js';

/**
 * A context the node runs in: a native (Offline)AudioContext, or one that wraps one and names it
 * `rawContext` (a Tone.js Context or OfflineContext, or their own `rawContext`).
 */
export type QuillmoorContext = BaseAudioContext | { readonly rawContext: unknown };

export interface RegisterOptions {
  /**
   * Where the processor module is served. Default: `quillmoor-processor.js` beside this module,
   * found with `new URL('./quillmoor-processor.js', import.meta.url)`, which bundlers follow.
   */
  processorUrl?: string | URL;
}

export interface FilterResponse {
  /** |H| at each frequency asked for. */
  gains: Float64Array;
  /** The corner frequency in hertz. */
  corner: number;
}

/** The node's events. */
export interface QuillmoorNodeEventMap extends AudioWorkletNodeEventMap {
  /** The delay in use changed (read it from `delay`). */
  delaychange: Event;
  /** The effect restarted from silence (read the count from `recoveries`). */
  recovery: Event;
  /** The processor cannot run the effect (a sample rate beyond its range); `message` says why. */
  quillmoorerror: ErrorEvent;
}

/** Adds the processor module to the context's worklet (once per context). */
export declare function register(context: QuillmoorContext, options?: RegisterOptions): Promise<void>;

export interface QuillmoorNode extends QuillmoorParams, QuillmoorItems {}
export declare class QuillmoorNode extends AudioWorkletNode {
  /** Call `register(context)` first, or use `QuillmoorNode.create`. */
  constructor(context: QuillmoorContext, options?: QuillmoorOptions);
  static create(context: QuillmoorContext, options?: QuillmoorOptions): Promise<QuillmoorNode>;

  /** Beats per minute for the BPM time mode; 0 is none (D.Time is then taken in seconds). */
  tempo: number;
  /** The delay in use in seconds, as last reported ('delaychange' follows each change). */
  readonly delay: number;
  /** Restarts after a runaway or non-finite input ('recovery' follows each change). */
  readonly recoveries: number;

  /** Rejects once the node is disposed, its processor failed or its context closed. */
  filterResponse(cutoff: number, resonance: number, frequencies: ArrayLike<number>,
                 sampleRate?: number): Promise<FilterResponse>;
  /** Starts the effect from silence. */
  reset(): void;
  /** Disconnects the node and releases its instance of the effect. */
  dispose(): void;

  addEventListener<K extends keyof QuillmoorNodeEventMap>(
      type: K, listener: (this: QuillmoorNode, event: QuillmoorNodeEventMap[K]) => any,
      options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject,
                   options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof QuillmoorNodeEventMap>(
      type: K, listener: (this: QuillmoorNode, event: QuillmoorNodeEventMap[K]) => any,
      options?: boolean | EventListenerOptions): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject,
                      options?: boolean | EventListenerOptions): void;
}
