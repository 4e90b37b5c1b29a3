// Audio files in the page: WAV and AIFF samples read exactly as the command reads them, the
// sample rate other files' headers name (so that the browser decodes them at their own rate, as
// the command renders them), the one channel the delay gets, and the 32-bit float WAV that a
// render is offered as.

// The sample rate stored in a WAV (RIFF, RF64), AIFF, FLAC, Ogg (Vorbis, Opus, FLAC) or MP3
// file, or 0 when the header names none that is known here.
export function headerSampleRate(bytes) {
  const data = new DataView(bytes instanceof ArrayBuffer ? bytes : bytes.buffer);
  const text = (at, n) => {
    if (at + n > data.byteLength) return '';
    let s = '';
    for (let i = 0; i < n; ++i) s += String.fromCharCode(data.getUint8(at + i));
    return s;
  };
  const head = text(0, 4);
  if ((head === 'RIFF' || head === 'RF64') && text(8, 4) === 'WAVE') {
    for (let at = 12; at + 8 <= data.byteLength;) {
      const size = data.getUint32(at + 4, true);
      if (text(at, 4) === 'fmt ' && at + 16 <= data.byteLength)
        return data.getUint32(at + 12, true);
      at += 8 + size + (size & 1);
    }
    return 0;
  }
  if (head === 'FORM' && (text(8, 4) === 'AIFF' || text(8, 4) === 'AIFC')) {
    for (let at = 12; at + 8 <= data.byteLength;) {
      const size = data.getUint32(at + 4, false);
      if (text(at, 4) === 'COMM' && at + 26 <= data.byteLength) {
        // An 80-bit extended float: sign and exponent, then a 64-bit mantissa.
        const exponent = (data.getUint16(at + 16, false) & 0x7fff) - 16383;
        const mantissa = data.getUint32(at + 18, false) * 2 ** 32 + data.getUint32(at + 22, false);
        return Math.round(mantissa * 2 ** (exponent - 63));
      }
      at += 8 + size + (size & 1);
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
  const data = new DataView(bytes instanceof ArrayBuffer ? bytes : bytes.buffer);
  const text = (at) => at + 4 <= data.byteLength ?
      String.fromCharCode(...new Uint8Array(data.buffer, data.byteOffset + at, 4)) :
      '';
  const head = text(0);
  if ((head === 'RIFF' || head === 'RF64') && text(8) === 'WAVE') return readWav(data, text);
  if (head === 'FORM' && (text(8) === 'AIFF' || text(8) === 'AIFC')) return readAiff(data, text);
  return null;
}

function readWav(data, text) {
  let format = null;
  for (let at = 12; at + 8 <= data.byteLength;) {
    const id = text(at);
    let size = data.getUint32(at + 4, true);
    if (id === 'fmt ' && at + 24 <= data.byteLength) {
      let tag = data.getUint16(at + 8, true);
      if (tag === 0xfffe && size >= 40) tag = data.getUint16(at + 32, true);  // the subformat
      format = {
        tag,
        channels: data.getUint16(at + 10, true),
        rate: data.getUint32(at + 12, true),
        bits: data.getUint16(at + 22, true),
        align: data.getUint16(at + 20, true)
      };
    } else if (id === 'data') {
      if (!format) return null;
      // RF64 and streams give a placeholder size: the data runs to the end.
      if (size === 0xffffffff || at + 8 + size > data.byteLength) size = data.byteLength - at - 8;
      const kind = format.tag === 1 ? 'int' : format.tag === 3 ? 'float' : null;
      return samples(data, at + 8, size, format, kind, true);
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

function readAiff(data, text) {
  let format = null;
  for (let at = 12; at + 8 <= data.byteLength;) {
    const id = text(at);
    let size = data.getUint32(at + 4, false);
    if (id === 'COMM' && at + 26 <= data.byteLength) {
      const exponent = (data.getUint16(at + 16, false) & 0x7fff) - 16383;
      const mantissa = data.getUint32(at + 18, false) * 2 ** 32 + data.getUint32(at + 22, false);
      const compression = size >= 22 ? text(at + 26) : 'NONE';
      const bits = data.getUint16(at + 14, false);
      const channels = data.getUint16(at + 8, false);
      format = {
        channels,
        bits,
        rate: Math.round(mantissa * 2 ** (exponent - 63)),
        align: channels * Math.ceil(bits / 8),
        compression
      };
    } else if (id === 'SSND') {
      if (!format) return null;
      if (at + 8 + size > data.byteLength) size = data.byteLength - at - 8;
      const offset = data.getUint32(at + 8, false);
      const kinds = {
        'NONE': ['int', false],
        'twos': ['int', false],
        'sowt': ['int', true],
        'fl32': ['float', false],
        'FL32': ['float', false]
      };
      const [kind, little] = kinds[format.compression] ?? [null, false];
      return samples(
          data, at + 16 + offset, size - 8 - offset, format, kind, little, format.bits === 8);
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

function samples(data, start, size, format, kind, little, signed8 = false) {
  const {channels, bits, align} = format;
  const width = Math.ceil(bits / 8);
  if (!kind || channels < 1 || !(format.rate > 0) || align !== channels * width) return null;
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
