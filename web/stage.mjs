// Stages the web package: the processor module (the wasm's glue, the wasm as base64, the
// controls and the processor in one file), the main thread's modules, the descriptions and the
// documents, the web audio module SDK's browser build, and package.json with the version.
//
// FILE... are the names the build declares as the staging's outputs: staging fails when the
// files it writes are not exactly those, so that no file is staged without a rule for it.
//
// Usage: node stage.mjs PACKAGE_DIR SOURCE_DIR GENERATED_DIR GLUE_JS LICENSE VERSION FILE...
import fs from 'node:fs';
import path from 'node:path';

const [packageDir, sourceDir, generatedDir, glue, license, version, ...declared] =
    process.argv.slice(2);
if (declared.length === 0) {
  console.error(
      'usage: node stage.mjs PACKAGE_DIR SOURCE_DIR GENERATED_DIR GLUE_JS LICENSE VERSION FILE...');
  process.exit(2);
}
const sdk = path.join(sourceDir, 'node_modules', '@webaudiomodules', 'sdk', 'dist', 'index.js');
if (!fs.existsSync(sdk)) {
  console.error(`stage: ${sdk} is missing: run scripts/setup --tests (npm ci in web/)`);
  process.exit(1);
}

fs.rmSync(packageDir, {recursive: true, force: true});
fs.mkdirSync(packageDir, {recursive: true});
const read = (file) => fs.readFileSync(file, 'utf8');
const write = (name, text) => fs.writeFileSync(path.join(packageDir, name), text);

const wasm = fs.readFileSync(glue.replace(/\.js$/, '.wasm')).toString('base64');
const controls = read(path.join(generatedDir, 'controls.js'));
// The processor's reader of the controls' parameters, each by its own name: a loop over the
// names would make every read a keyed lookup, most of the processor's own time in a quantum.
// Imported from its text: the generated folder has no package.json that marks it as modules,
// which node 18 needs for a .js file.
const {controls: described, tempo: describedTempo} =
    await import('data:text/javascript;charset=utf-8,' + encodeURIComponent(controls));
const parameterNames = [...described.map((c) => c.name), ...describedTempo.parts];
// The reader also tells whether any value read differs from the one in `seen` (NaN differs from
// everything), so that a quantum in which nothing changed skips the change loop. It compares the
// value as read, which is the float stored whenever the parameter's array is a Float32Array, and
// otherwise equals `seen` only where the stored float does too: no change is missed.
const reader =
    '// Every k-rate parameter into `values`: the controls in the order of `controls`, then the\n' +
    '// tempo\'s parts. True when a value read is not the one in `seen`.\n' +
    'function readControls(parameters, values, seen) {\n' +
    '  let changed = false;\n' +
    parameterNames
        .map(
            (name, i) =>
                `  if ((values[${i}] = parameters[${JSON.stringify(name)}][0]) !== seen[${i}]) ` +
                'changed = true;\n')
        .join('') +
    '  return changed;\n' +
    '}\n';
// The processor file has no import or export, so that it loads wherever a worklet module can be
// added: as a module by the browser, and as a script by a context layer that wraps the source
// in a function of its own (Tone.js's).
const processor = '\'use strict\';\n' +
    '// The Quillmoor processor module: the effect compiled to wasm, embedded, and the\n' +
    '// AudioWorkletProcessor that runs it. Generated; see processor.js in the sources.\n' +
    read(glue) + '\n' +
    `const QUILLMOOR_WASM = '${wasm}';\n\n` + controls.replace(/^export /gm, '') + '\n' + reader +
    '\n' + read(path.join(sourceDir, 'processor.js'));
if (/^\s*(export|import)\b/m.test(processor)) {
  console.error('stage: the processor file has an import or an export, which a script cannot take');
  process.exit(1);
}
write('quillmoor-processor.js', processor);
write('controls.js', controls);
for (const name of ['descriptor.json', 'controls.d.ts']) {
  fs.copyFileSync(path.join(generatedDir, name), path.join(packageDir, name));
}
for (const name of ['quillmoor.js', 'quillmoor.d.ts', 'wam.js', 'wam.d.ts', 'README.md']) {
  fs.copyFileSync(path.join(sourceDir, name), path.join(packageDir, name));
}
write(
    'wam-sdk.js',
    '// @webaudiomodules/sdk ' +
        JSON.parse(read(path.join(sdk, '..', '..', 'package.json'))).version +
        ', its browser build as published (MIT licence, the WebAudioModules Working Group).\n' +
        read(sdk));
fs.copyFileSync(license, path.join(packageDir, 'LICENSE'));
write(
    'package.json', read(path.join(sourceDir, 'package.json.in')).replaceAll('@VERSION@', version));
// The same modes whatever the umask, for a reproducible tarball.
const written = fs.readdirSync(packageDir).sort();
for (const name of written) fs.chmodSync(path.join(packageDir, name), 0o644);
const undeclared = written.filter((name) => !declared.includes(name));
const missing = declared.filter((name) => !written.includes(name));
if (undeclared.length > 0 || missing.length > 0) {
  console.error(
      `stage: the build declares other files than staging writes (web/CMakeLists.txt): ` +
      `undeclared ${undeclared.join(', ') || 'none'}; not written ${missing.join(', ') || 'none'}`);
  process.exit(1);
}
