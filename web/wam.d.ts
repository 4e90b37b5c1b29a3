// Types of quillmoor/wam: the Web Audio Module 2 whose audio node is a QuillmoorNode.
import { QuillmoorNode } from './quillmoor.js';

export interface WamParameterInfo {
  id: string;
  label: string;
  type: 'float' | 'choice';
  defaultValue: number;
  minValue: number;
  maxValue: number;
  discreteStep: number;
  exponent: number;
  choices: string[];
  units: string;
}
export interface WamParameterData { id: string; value: number; normalized: boolean; }
export interface QuillmoorWamState {
  parameterValues: Record<string, WamParameterData>;
  tempo: number;
}

export declare class QuillmoorWamNode extends QuillmoorNode {
  readonly module: QuillmoorWam;
  readonly groupId: string;
  readonly moduleId: string;
  readonly instanceId: string;
  getParameterInfo(...ids: string[]): Promise<Record<string, WamParameterInfo>>;
  getParameterValues(normalized?: boolean, ...ids: string[]): Promise<Record<string, WamParameterData>>;
  setParameterValues(values: Record<string, Partial<WamParameterData> & { value: number }>): Promise<void>;
  getState(): Promise<QuillmoorWamState>;
  setState(state: Partial<QuillmoorWamState>): Promise<void>;
  getCompensationDelay(): Promise<number>;
  scheduleEvents(...events: { type: string; time?: number; data: any }[]): void;
  clearEvents(): Promise<void>;
  connectEvents(toId: string, output?: number): void;
  disconnectEvents(toId?: string, output?: number): void;
  destroy(): void;
}

export default class QuillmoorWam {
  static createInstance(groupId: string, context: BaseAudioContext,
                        initialState?: Partial<QuillmoorWamState>): Promise<QuillmoorWam>;
  constructor(groupId: string, context: BaseAudioContext);
  readonly audioNode: QuillmoorWamNode;
  readonly audioContext: BaseAudioContext;
  readonly groupId: string;
  readonly moduleId: string;
  readonly instanceId: string;
  readonly descriptor: Record<string, unknown>;
  readonly initialized: boolean;
  initialize(state?: Partial<QuillmoorWamState>): Promise<QuillmoorWam>;
  createAudioNode(initialState?: Partial<QuillmoorWamState>): Promise<QuillmoorWamNode>;
  createGui(): Promise<Element | undefined>;
  destroyGui(): void;
}
