// Types of quillmoor/controls.js: the controls, the tempo and the presets alone, without the
// node.
export { controls, presets, tempo, version } from './quillmoor.js';
export type { Control, Preset, TempoDescription } from './quillmoor.js';
