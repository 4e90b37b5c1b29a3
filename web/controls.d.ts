// Types of quillmoor/controls.js: the controls and presets alone, without the node.
export { controls, presets, version } from './quillmoor.js';
export type { Control, Preset } from './quillmoor.js';
