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
    for (const chunk of chunks(data, container)) {
      if (chunk.id === container.format) return container.read(data, chunk).rate;
    }
    return 0;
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

// The samples of a WAV (RIFF or RF64) or AIFF file as the command reads them: integers scaled
// by 2^-(bits-1) (the browser's own decoder scales positive samples by 1/(2^(bits-1) - 1)),
// floats as they are. {sampleRate, channels: [Float32Array]}, or null for another format or a
// sample format not read here.
export function readPcm(bytes) {
  const data = view(bytes);
  const container = containerOf(data);
  if (!container) return null;
  let format = null;
  for (const chunk of chunks(data, container)) {
    if (chunk.id === container.format) {
      format = container.read(data, chunk);
    } else if (chunk.id === container.samples) {
      if (!format || !format.kind) return null;
      // RF64 and streams give a placeholder size: the samples run to the end.
      const end = chunk.size === 0xffffffff ? data.byteLength :
                                              Math.min(data.byteLength, chunk.at + chunk.size);
      const start = chunk.at + format.skip(data, chunk);
      return samples(data, start, end - start, format);
    }
  }
  return null;
}

function view(bytes) { return new DataView(bytes instanceof ArrayBuffer ? bytes : bytes.buffer); }

function tag(data, at) {
  return at + 4 <= data.byteLength ?
      String.fromCharCode(...new Uint8Array(data.buffer, data.byteOffset + at, 4)) :
      '';
}

// WAV (RIFF, RF64) and AIFF: chunks of a four-letter id and a size, the sample format in one
// of them ("fmt ", "COMM") and the samples in another ("data", "SSND").
const WAV = {
  little: true,
  format: 'fmt ',
  samples: 'data',
  read(data, {at, size}) {
    if (at + 16 > data.byteLength) return {rate: 0};
    let code = data.getUint16(at, true);
    if (code === 0xfffe && size >= 40 && at + 26 <= data.byteLength) {
      code = data.getUint16(at + 24, true);  // the extensible format's subformat
    }
    const bits = data.getUint16(at + 14, true);
    return {
      rate: data.getUint32(at + 4, true),
      channels: data.getUint16(at + 2, true),
      bits,
      align: data.getUint16(at + 12, true),
      kind: code === 1 ? 'int' :
          code === 3   ? 'float' :
                         null,
      little: true,
      signed8: false,  // 8-bit WAV samples are unsigned
      skip: () => 0,
    };
  },
};
const AIFF = {
  little: false,
  format: 'COMM',
  samples: 'SSND',
  read(data, {at, size}) {
    if (at + 18 > data.byteLength) return {rate: 0};
    // The rate is an 80-bit extended float: sign and exponent, then a 64-bit mantissa.
    const exponent = (data.getUint16(at + 8, false) & 0x7fff) - 16383;
    const mantissa = data.getUint32(at + 10, false) * 2 ** 32 + data.getUint32(at + 14, false);
    const channels = data.getUint16(at, false), bits = data.getUint16(at + 6, false);
    const kinds = {
      'NONE': ['int', false],
      'twos': ['int', false],
      'sowt': ['int', true],
      'fl32': ['float', false],
      'FL32': ['float', false],
    };
    const [kind, little] = kinds[size >= 22 ? tag(data, at + 18) : 'NONE'] ?? [null, false];
    return {
      rate: Math.round(mantissa * 2 ** (exponent - 63)),
      channels,
      bits,
      align: channels * Math.ceil(bits / 8),
      kind,
      little,
      signed8: true,
      skip: (data, chunk) => 8 + data.getUint32(chunk.at, false),  // offset and block size
    };
  },
};

function containerOf(data) {
  const head = tag(data, 0), type = tag(data, 8);
  if ((head === 'RIFF' || head === 'RF64') && type === 'WAVE') return WAV;
  if (head === 'FORM' && (type === 'AIFF' || type === 'AIFC')) return AIFF;
  return null;
}

// The chunks after the container's header: {id, at (of the payload), size}.
function* chunks(data, container) {
  for (let at = 12; at + 8 <= data.byteLength;) {
    const size = data.getUint32(at + 4, container.little);
    yield {id: tag(data, at), at: at + 8, size};
    if (size === 0xffffffff) return;
    at += 8 + size + (size & 1);
  }
}

function samples(data, start, size, format) {
  const {channels, bits, align, kind, little, signed8} = format;
  const width = Math.ceil(bits / 8);
  if (channels < 1 || !(format.rate > 0) || align !== channels * width) return null;
  if (kind === 'float' ? bits !== 32 && bits !== 64 : ![8, 16, 24, 32].includes(bits)) return null;
  const frames = Math.floor(Math.max(0, size) / align);
  const out = Array.from({length: channels}, () => new Float32Array(frames));
  const scale = 2 ** -(width * 8 - 1);
  for (let f = 0, at = start; f < frames; ++f) {
    for (let c = 0; c < channels; ++c, at += width) {
      let v;
      if (kind === 'float') {
        v = bits === 32 ? data.getFloat32(at, little) : data.getFloat64(at, little);
      } else if (width === 1) {
        v = (signed8 ? data.getInt8(at) : data.getUint8(at) - 128) * scale;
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
  return {sampleRate: format.rate, channels: out};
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
