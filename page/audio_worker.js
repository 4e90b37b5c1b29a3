// Reads a sound file off the page's thread (readSound in audio_files.js), so that a long file
// does not freeze the page. Takes {id, file} (a File, a Blob or an ArrayBuffer) and answers with
// the same id and readSound's answer, its buffers transferred; or {failed} with the reason the
// file could not be read at all.
import {readSound} from './audio_files.js';

self.onmessage = async ({data: {id, file}}) => {
  try {
    const bytes = file instanceof ArrayBuffer ? file : await file.arrayBuffer();
    const answer = readSound(bytes);
    const transfer = answer.mono ? [answer.mono.buffer] : answer.bytes ? [answer.bytes] : [];
    self.postMessage({id, ...answer}, transfer);
  } catch (error) {
    self.postMessage({id, failed: String(error?.message ?? error)});
  }
};
