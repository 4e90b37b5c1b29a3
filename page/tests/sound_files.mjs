// WAV, RF64 and AIFF files built chunk by chunk, so that a test can write any header a hostile or
// odd writer would: a rate of any 80-bit value, a wrong block align, two data chunks, a chunk
// after the samples, sizes that lie.

// Bytes that reach every value a sample of any width can take, from a fixed seed.
export function noise(count, seed = 1) {
  const out = Buffer.alloc(count);
  let state = seed >>> 0;
  for (let i = 0; i < count; ++i) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    out[i] = state >>> 24;
  }
  return out;
}

function id(text) { return Buffer.from(text, 'latin1'); }
function le32(v) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v >>> 0);
  return b;
}
function be32(v) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(v >>> 0);
  return b;
}

// One chunk: its id, its size (`size`, or the body's), the body and the pad byte of an odd size.
export function chunk(name, body, {size, little = true} = {}) {
  const n = size ?? body.length;
  return Buffer.concat([id(name), little ? le32(n) : be32(n), body, Buffer.alloc(body.length & 1)]);
}

// A WAV format chunk's body: `code` 1 (PCM), 3 (float) or 0xfffe (extensible, with `sub` the
// subformat's code).
export function fmt({code = 1, channels = 1, rate = 44100, bits = 16, align, sub} = {}) {
  const frame = align ?? channels * Math.ceil(bits / 8);
  const b = Buffer.alloc(code === 0xfffe ? 40 : 16);
  b.writeUInt16LE(code, 0);
  b.writeUInt16LE(channels, 2);
  b.writeUInt32LE(rate >>> 0, 4);
  b.writeUInt32LE((rate * frame) >>> 0, 8);
  b.writeUInt16LE(frame & 0xffff, 12);
  b.writeUInt16LE(bits, 14);
  if (code === 0xfffe) {
    b.writeUInt16LE(22, 16);
    b.writeUInt16LE(bits, 18);
    b.writeUInt32LE(0, 20);
    b.writeUInt16LE(sub, 24);
    // The rest of the subformat's GUID.
    Buffer.from('000000001000800000aa00389b71', 'hex').copy(b, 26);
  }
  return b;
}

// A RIFF (or RF64) WAVE file of the chunks given.
export function riff(chunks, {head = 'RIFF', size} = {}) {
  const body = Buffer.concat([id('WAVE'), ...chunks]);
  return Buffer.concat([id(head), le32(size ?? body.length), body]);
}

// The plain WAV of `data` in the format `format` describes.
export function wavOf(format, data) {
  return riff([chunk('fmt ', fmt(format)), chunk('data', data)]);
}

// An RF64 file: its sizes in the ds64 chunk, the data chunk's own size 0xffffffff, and the
// chunks of `after` behind the samples.
export function rf64(format, data, after = []) {
  const ds64 = Buffer.alloc(28);
  const total = 4 + (8 + 28) + (8 + 16) + (8 + data.length + (data.length & 1)) +
      after.reduce((n, c) => n + c.length, 0);
  ds64.writeBigUInt64LE(BigInt(total), 0);
  ds64.writeBigUInt64LE(BigInt(data.length), 8);
  const frames =
      Math.floor(data.length / Math.max(1, format.channels * Math.ceil(format.bits / 8)));
  ds64.writeBigUInt64LE(BigInt(frames), 16);
  return riff(
      [
        chunk('ds64', ds64), chunk('fmt ', fmt(format)), chunk('data', data, {size: 0xffffffff}),
        ...after
      ],
      {head: 'RF64', size: 0xffffffff});
}

// An 80-bit extended float, big-endian: a number, or {exponent, mantissa (BigInt), sign} as
// stored.
export function extended(value) {
  const b = Buffer.alloc(10);
  let sign = 0, exponent = 0, mantissa = 0n;
  if (typeof value === 'object') {
    ({sign = 0, exponent, mantissa} = value);
  } else if (value !== 0) {
    sign = value < 0 ? 1 : 0;
    const magnitude = Math.abs(value);
    const e = Math.floor(Math.log2(magnitude));
    exponent = e + 16383;
    mantissa = BigInt(Math.round(magnitude * 2 ** (52 - e))) << 11n;  // exact for a double
  }
  b.writeUInt16BE((sign << 15) | exponent, 0);
  b.writeBigUInt64BE(mantissa, 2);
  return b;
}
export const INFINITY = {
  exponent: 0x7fff,
  mantissa: 1n << 63n
};
export const NAN = {
  exponent: 0x7fff,
  mantissa: 3n << 62n
};

// An AIFF (or with `compression` an AIFF-C) file of `data`, big-endian, or as the compression
// says.
export function aiff(
    {channels = 1, rate = 44100, bits = 16, compression, frames, offset = 0} = {}, data,
    extra = []) {
  const comm = Buffer.alloc(compression ? 22 : 18);
  comm.writeUInt16BE(channels, 0);
  comm.writeUInt32BE(
      frames ?? Math.floor(data.length / Math.max(1, channels * Math.ceil(bits / 8))), 2);
  comm.writeUInt16BE(bits, 6);
  extended(rate).copy(comm, 8);
  if (compression) comm.write(compression, 18, 'latin1');
  const ssnd = Buffer.concat([be32(offset), be32(0), Buffer.alloc(offset), data]);
  const chunks = [
    ...(compression ? [chunk('FVER', be32(0xa2805140), {little: false})] : []),
    chunk('COMM', compression ? Buffer.concat([comm, Buffer.from([0, 0])]) : comm, {little: false}),
    ...extra,
    chunk('SSND', ssnd, {little: false}),
  ];
  const body = Buffer.concat([id(compression ? 'AIFC' : 'AIFF'), ...chunks]);
  return Buffer.concat([id('FORM'), be32(body.length), body]);
}
