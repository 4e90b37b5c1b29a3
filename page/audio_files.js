// Audio files in the page: WAV and AIFF samples read exactly as the command reads them, the
// sample rate other files' headers name (so that the browser decodes them at their own rate, as
// the command renders them), the one channel the delay gets, and the 32-bit float WAV that a
// render is offered as.

// The sample rate stored in a WAV (RIFF, RF64), AIFF, FLAC, Ogg (Vorbis, Opus, FLAC) or MP3
// file, or 0 when the header names none that is known here.
export function headerSampleRate(bytes) {
  const data = view(bytes);
  const text = (at, n) => {
    if (at + n > data.byteLength) return '';
    let s = '';
    for (let i = 0; i < n; ++i) s += String.fromCharCode(data.getUint8(at + i));
    return s;
  };
  const head = text(0, 4);
  const container = containerOf(data);
  if (container) {
    const layout = container.parse(data);
    return layout.rate ?? 0;
  }
  if (head === 'fLaC' && data.byteLength >= 21) return flacRate(data, 8);
  if (head === 'OggS' && data.byteLength >= 28) {
    const packet = 27 + data.getUint8(26);
    if (text(packet, 7) === '\x01vorbis') return data.getUint32(packet + 12, true);
    if (text(packet, 8) === 'OpusHead') return 48000;  // Opus always decodes at 48 kHz
    if (text(packet, 5) === '\x7fFLAC') return flacRate(data, packet + 17);
    return 0;
  }
  return mp3Rate(data);
}

function flacRate(data, streaminfo) {
  if (streaminfo + 13 > data.byteLength) return 0;
  // 20 bits after the block sizes and frame sizes.
  return (data.getUint8(streaminfo + 10) << 12) | (data.getUint8(streaminfo + 11) << 4) |
      (data.getUint8(streaminfo + 12) >> 4);
}

function mp3Rate(data) {
  let at = 0;
  if (data.byteLength >= 10 && data.getUint8(0) === 0x49 && data.getUint8(1) === 0x44 &&
      data.getUint8(2) === 0x33) {
    // ID3v2: a syncsafe size after the 10-byte header.
    at = 10 +
        ((data.getUint8(6) & 0x7f) << 21 | (data.getUint8(7) & 0x7f) << 14 |
         (data.getUint8(8) & 0x7f) << 7 | (data.getUint8(9) & 0x7f));
  }
  for (const end = Math.min(data.byteLength - 4, at + 4096); at <= end; ++at) {
    if (data.getUint8(at) !== 0xff || (data.getUint8(at + 1) & 0xe0) !== 0xe0) continue;
    const version = (data.getUint8(at + 1) >> 3) & 3;  // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
    const layer = (data.getUint8(at + 1) >> 1) & 3;
    const index = (data.getUint8(at + 2) >> 2) & 3;
    if (version === 1 || layer === 0 || index === 3) continue;
    return [44100, 48000, 32000][index] / (version === 3 ? 1 : version === 2 ? 2 : 4);
  }
  return 0;
}

// The samples of a WAV (RIFF or RF64) or AIFF (AIFF-C) file as the command reads them, or its
// refusal of the file in plain words:
// - {sampleRate, channels: [Float32Array]}: integers scaled by 2^-(8 * bytes - 1) (the
//   browser's own decoder scales positive samples by 1/(2^(bits-1) - 1)), floats as they are;
// - {error}: a WAV or AIFF file the command refuses (two data chunks, too many channels, no
//   sample rate, samples of a width it does not read, ...), and why;
// - null: another container, or samples in a coding not read here (A-law, ADPCM, ...), which
//   the browser's decoder is left to.
export function readPcm(bytes) {
  const data = view(bytes);
  const container = containerOf(data);
  if (!container) return null;
  const layout = container.parse(data);
  if (layout.error || layout.skip) return layout.skip ? null : {error: layout.error};
  return {sampleRate: layout.rate, channels: samples(data, layout)};
}

// The most channels the command reads.
export const MAX_CHANNELS = 1024;

function view(bytes) {
  return bytes instanceof DataView ? bytes :
      ArrayBuffer.isView(bytes) ? new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength) :
                                  new DataView(bytes);
}

function tag(data, at) {
  return at + 4 <= data.byteLength ?
      String.fromCharCode(...new Uint8Array(data.buffer, data.byteOffset + at, 4)) :
      '';
}

// The chunks after the container's header: {id, at (of the payload), size}, the last one cut
// to what the file holds. A size of 0xffffffff (a stream's, or RF64's placeholder) ends the
// walk; `sizeOf` may give the real size of such a chunk.
function* chunks(data, little, sizeOf = () => null) {
  for (let at = 12; at + 8 <= data.byteLength;) {
    const id = tag(data, at);
    let size = data.getUint32(at + 4, little);
    const placeholder = size === 0xffffffff;
    if (placeholder) size = sizeOf(id) ?? data.byteLength - at - 8;
    yield {id, at: at + 8, size: Math.min(size, data.byteLength - at - 8)};
    if (placeholder && sizeOf(id) === null) return;
    at += 8 + size + (size & 1);
  }
}

// What the walk over a file's chunks finds: {rate, channels, bits, width, kind ('int',
// 'unsigned', 'float'), little, start, frames}, or {error}, or {skip: true} for a coding left to
// the browser.
const WAV = {
  parse(data) {
    const rf64 = tag(data, 0) === 'RF64';
    let ds64 = null, format = null, samplesAt = null;
    const sizeOf = (id) => (rf64 && id === 'data' && ds64 !== null ? ds64 : null);
    for (const chunk of chunks(data, true, sizeOf)) {
      if (chunk.id === 'ds64' && rf64 && chunk.size >= 16) {
        ds64 = data.getUint32(chunk.at + 8, true) + data.getUint32(chunk.at + 12, true) * 2 ** 32;
      } else if (chunk.id === 'fmt ') {
        if (format) return {error: 'it has two format chunks'};
        if (chunk.size < 16) return {error: 'its format chunk is too short'};
        format = chunk;
      } else if (chunk.id === 'data') {
        if (samplesAt) return {error: 'it has two data chunks'};
        if (!format) return {error: 'its samples come before their format chunk'};
        samplesAt = chunk;
        // A size that holds not one frame (of the header's block align), with a frame's bytes
        // after it, as a streaming writer leaves it: the samples run to the end of the file.
        const frame = Math.max(data.getUint16(format.at + 12, true), 1);
        const size = data.getUint32(chunk.at - 4, true);
        if (!rf64 && size < frame && data.byteLength - chunk.at >= frame) {
          samplesAt = {at: chunk.at, size: data.byteLength - chunk.at};
          break;
        }
      }
    }
    if (rf64 && ds64 === null) return {error: 'it is an RF64 file without its ds64 chunk'};
    if (!format || !samplesAt)
      return {error: format ? 'it has no data chunk' : 'it has no format chunk'};
    const at = format.at;
    let code = data.getUint16(at, true);
    if (code === 0xfffe) {
      // The extensible format: the real one is its subformat's.
      if (format.size < 40) return {error: 'its extensible format chunk is too short'};
      code = data.getUint16(at + 24, true);
    }
    const channels = data.getUint16(at + 2, true), rate = data.getUint32(at + 4, true);
    if (code !== 1 && code !== 3) return {skip: true, rate};
    const bits = data.getUint16(at + 14, true);
    if (code === 3 && bits !== 32 && bits !== 64) {
      return {error: `it holds ${bits}-bit floats, which are not read (32 or 64 bits are)`};
    }
    if (code === 1 && (bits < 1 || bits > 32)) {
      return {error: `it holds ${bits}-bit samples, which are not read (1 to 32 bits are)`};
    }
    // 1 to 8 bits are unsigned bytes; the header's block align is not needed.
    const kind = code === 3 ? 'float' : bits <= 8 ? 'unsigned' : 'int';
    return frame({rate, channels, bits, kind, little: true}, samplesAt);
  },
};

// An AIFF rate, an 80-bit extended float, as the command reads it: {rate} (the whole part;
// 1 for less than 1), or {error} for a rate that is not a number, infinite, negative, 0, or
// one that the whole part the command's reader takes is more than 1 Hz away from (it reads
// 800000000 from 2^30 on, 67108864 from 2^64 on).
function aiffRate(data, at) {
  const top = data.getUint8(at), next = data.getUint8(at + 1);
  const exponent = data.getUint16(at, false) & 0x7fff;
  const high = data.getUint32(at + 2, false), low = data.getUint32(at + 6, false);
  if (exponent === 0x7fff) {
    const infinite = (high & 0x7fffffff) === 0 && low === 0;
    return {error: `its sample rate is ${infinite ? 'infinite' : 'not a number'}`};
  }
  const value = (top & 0x80 ? -1 : 1) * (high * 2 ** 32 + low) * 2 ** (exponent - 16383 - 63);
  if (top & 0x80)
    return {error: value < 0 ? 'its sample rate is negative' : 'it names no sample rate'};
  // The reader's conversion: the mantissa's top 31 bits shifted down to the whole part (the
  // exponent is 16384 + next).
  const read = top <= 0x3f ? 1 :
      top > 0x40           ? 0x4000000 :
      next > 0x1c          ? 800000000 :
                             Math.floor(high / 2 ** (30 - next));
  if (!(Math.abs(value - read) < 1)) {
    return {error: `its sample rate is ${Number(value.toPrecision(10))} Hz, which is not read`};
  }
  return {rate: read};
}

const AIFF_CODINGS = {
  'NONE': ['int', false],
  'twos': ['int', false],
  'sowt': ['int', true],
  'raw ': ['unsigned', false, 8],
  'in24': ['int', false],
  'in32': ['int', false],
  'fl32': ['float', false, 32],
  'FL32': ['float', false, 32],
  'fl64': ['float', false, 64],
  'FL64': ['float', false, 64],
};

const AIFF = {
  parse(data) {
    const aifc = tag(data, 8) === 'AIFC';
    let comm = null, sound = null;
    for (const chunk of chunks(data, false)) {
      if (chunk.id === 'COMM') {
        if (chunk.size < 18) return {error: 'its COMM chunk is too short'};
        comm = chunk;
      } else if (chunk.id === 'SSND') {
        if (sound) return {error: 'it has two SSND chunks'};
        sound = chunk;
      }
    }
    if (!comm) return {error: 'it has no COMM chunk'};
    if (!sound) return {error: 'it has no SSND chunk'};
    const at = comm.at;
    const channels = data.getUint16(at, false), bits = data.getUint16(at + 6, false);
    const {rate, error} = aiffRate(data, at + 8);
    if (error) return {error};
    const coding = aifc && comm.size >= 22 ? tag(data, at + 18) : 'NONE';
    const known = AIFF_CODINGS[coding];
    if (!known) return {skip: true, rate};
    const [kind, little, fixed] = known;
    if (!fixed && (bits < 8 || bits > 32)) {
      return {error: `it holds ${bits}-bit samples, which are not read (8 to 32 bits are)`};
    }
    if (kind === 'unsigned' && bits > 8) {
      return {error: `it holds ${bits}-bit unsigned samples, which are not read (8 bits are)`};
    }
    // The sound data's offset (its first 4 bytes) and block size come first.
    const offset = sound.size >= 8 ? data.getUint32(sound.at, false) : 0;
    const start = Math.min(sound.at + 8 + offset, sound.at + sound.size);
    return frame(
        {rate, channels, bits: fixed ?? bits, kind, little},
        {at: start, size: sound.at + sound.size - start});
  },
};

// The layout of the samples in `chunk` of a format, or the command's refusal of the format.
function frame(format, chunk) {
  const {rate, channels, bits} = format;
  if (channels === 0) return {error: 'it names no channels'};
  if (channels > MAX_CHANNELS) {
    return {error: `it has ${channels} channels, more than the ${MAX_CHANNELS} that are read`};
  }
  if (!(rate >= 1 && rate <= 0x7fffffff)) return {error: 'it names no sample rate'};
  const width = Math.ceil(bits / 8);
  return {
    ...format,
    width,
    start: chunk.at,
    frames: Math.floor(chunk.size / (channels * width)),
  };
}

function containerOf(data) {
  const head = tag(data, 0), type = tag(data, 8);
  if ((head === 'RIFF' || head === 'RF64') && type === 'WAVE') return WAV;
  if (head === 'FORM' && (type === 'AIFF' || type === 'AIFC')) return AIFF;
  return null;
}

function samples(data, {channels, width, kind, little, start, frames}) {
  const out = Array.from({length: channels}, () => new Float32Array(frames));
  const scale = 2 ** -(width * 8 - 1);
  for (let f = 0, at = start; f < frames; ++f) {
    for (let c = 0; c < channels; ++c, at += width) {
      let v;
      if (kind === 'float') {
        v = width === 4 ? data.getFloat32(at, little) : data.getFloat64(at, little);
      } else if (width === 1) {
        v = (kind === 'unsigned' ? data.getUint8(at) - 128 : data.getInt8(at)) * scale;
      } else if (width === 2) {
        v = data.getInt16(at, little) * scale;
      } else if (width === 3) {
        const b0 = data.getUint8(at), b1 = data.getUint8(at + 1), b2 = data.getUint8(at + 2);
        const x = little ? (b2 << 16 | b1 << 8 | b0) : (b0 << 16 | b1 << 8 | b2);
        v = (x & 0x800000 ? x - 0x1000000 : x) * scale;
      } else {
        v = Math.fround(data.getInt32(at, little)) * scale;  // 24 bits of 32, as a float holds them
      }
      out[c][f] = v;
    }
  }
  return out;
}

// A sound file as the page takes it: a WAV or AIFF file's {sampleRate, channels (the count),
// mono (the channel the delay gets: the mean of all)}, or {error} when the command refuses it;
// any other file's {bytes, rate} (the rate its header names, or 0) for the browser to decode.
export function readSound(bytes) {
  const pcm = readPcm(bytes);
  if (pcm === null) return {bytes, rate: headerSampleRate(bytes)};
  if (pcm.error) return {error: pcm.error};
  return {sampleRate: pcm.sampleRate, channels: pcm.channels.length, mono: monoOf(pcm.channels)};
}

// The channel the delay gets: channel `channel` (1 = the first), or with 0 the mean of all,
// summed in double precision and rounded once to float, as the command takes it.
export function monoOf(channels, channel = 0) {
  if (channel > 0) return Float32Array.from(channels[channel - 1]);
  if (channels.length === 1) return Float32Array.from(channels[0]);
  const mono = new Float32Array(channels[0].length);
  for (let i = 0; i < mono.length; ++i) {
    let sum = 0;
    for (const data of channels) sum += data[i];
    mono[i] = sum / channels.length;
  }
  return mono;
}

// The channels of an AudioBuffer.
export function channelsOf(buffer) {
  return Array.from({length: buffer.numberOfChannels}, (_, c) => buffer.getChannelData(c));
}

// A stereo 32-bit float WAV (format 3, with the fact chunk that format asks for) of two
// channels of equal length.
export function floatWav(left, right, sampleRate) {
  const frames = left.length;
  const dataBytes = frames * 8;
  const bytes = new ArrayBuffer(58 + dataBytes);
  const view = new DataView(bytes);
  const tag = (at, s) => {
    for (let i = 0; i < 4; ++i) view.setUint8(at + i, s.charCodeAt(i));
  };
  tag(0, 'RIFF');
  view.setUint32(4, 50 + dataBytes, true);
  tag(8, 'WAVE');
  tag(12, 'fmt ');
  view.setUint32(16, 18, true);
  view.setUint16(20, 3, true);  // IEEE float
  view.setUint16(22, 2, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 8, true);
  view.setUint16(32, 8, true);
  view.setUint16(34, 32, true);
  view.setUint16(36, 0, true);
  tag(38, 'fact');
  view.setUint32(42, 4, true);
  view.setUint32(46, frames, true);
  tag(50, 'data');
  view.setUint32(54, dataBytes, true);
  // Through the bits, so that every float, a NaN's payload included, is written as it is.
  const bitsOf = (floats) => new Uint32Array(floats.buffer, floats.byteOffset, floats.length);
  const leftBits = bitsOf(left);
  const rightBits = bitsOf(right);
  for (let i = 0, at = 58; i < frames; ++i, at += 8) {
    view.setUint32(at, leftBits[i], true);
    view.setUint32(at + 4, rightBits[i], true);
  }
  return bytes;
}
