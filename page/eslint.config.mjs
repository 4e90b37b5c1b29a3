// The JavaScript style's lint rules, for web/ and page/ (run from the repository's root:
// eslint -c page/eslint.config.mjs web page). The layout is clang-format's, checked beside it.
import js from '@eslint/js';
import globals from 'globals';

// The worklet scope's names, and those that staging writes before the processor's source (the
// wasm's glue, the wasm, the controls and their reader).
const worklet = {
  AudioWorkletProcessor: 'readonly',
  QUILLMOOR_WASM: 'readonly',
  controls: 'readonly',
  processorName: 'readonly',
  createQuillmoorDsp: 'readonly',
  readControls: 'readonly',
  tempo: 'readonly',
  currentFrame: 'readonly',
  currentTime: 'readonly',
  registerProcessor: 'readonly',
  sampleRate: 'readonly',
};

export default [
  {ignores: ['**/node_modules/', 'build/']},
  js.configs.recommended,
  {
    languageOptions: {ecmaVersion: 2022, sourceType: 'module', globals: globals.browser},
    rules: {
      'no-unused-vars': ['error', {argsIgnorePattern: '^_', caughtErrors: 'none'}],
      'prefer-const': 'error',
      'no-var': 'error',
      'eqeqeq': ['error', 'always'],
    },
  },
  {files: ['web/processor.js'], languageOptions: {sourceType: 'script', globals: worklet}},
  {files: ['**/*.mjs'], languageOptions: {globals: globals.node}},
  // The browser tests hand functions to the page, where the browser's names (and Tone.js's,
  // from a script tag) are defined.
  {files: ['page/tests/**'], languageOptions: {globals: {...globals.browser, Tone: 'readonly'}}},
];
