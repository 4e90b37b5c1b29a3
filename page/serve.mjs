// A static file server for the page, on the loopback address only.
//
//   node page/serve.mjs ROOT [--port N] [--mount /URL/=DIR ...] [--cors]
//
// Serves ROOT (and each DIR under its URL prefix) with the types a browser needs for ES
// modules and wasm; prints the address once it listens, and stops on Ctrl-C or SIGTERM.
// The browser tests import `serve` to start one of their own on a free port.
//
// What another page or a hostile folder can do to it:
// - Only requests that name this server (Host 127.0.0.1:PORT or localhost:PORT) are answered,
//   so a page whose own name is made to point at 127.0.0.1 reads nothing through it.
// - A file is served only when its real path, links followed, lies inside its folder, and only
//   when it is a regular file: a FIFO or a device is never read (it is opened without blocking
//   and looked at before any read).
// - An error on one file is that request's 404 or 500; the server goes on.
// - Another origin may load the files only with --cors (a web audio workstation on another
//   address importing the module, say).
import {constants, promises as fs} from 'node:fs';
import {createServer} from 'node:http';
import path from 'node:path';
import {pipeline} from 'node:stream';
import {fileURLToPath} from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.wasm': 'application/wasm',
  '.wav': 'audio/wav',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
  '.md': 'text/plain; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
  '.ts': 'text/plain; charset=utf-8',
};

// Errors that say the path names no file here; any other is the server's own failure.
const NOT_FOUND = new Set(['ENOENT', 'ENOTDIR', 'ELOOP', 'ENAMETOOLONG', 'EISDIR', 'ENXIO']);

class Refusal extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
  }
}
const notFound = () => new Refusal(404, 'not found');

// The mount and the file a URL path names, or null when it names none (a path that climbs out
// of its folder names none).
function resolve(mounts, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  for (const [prefix, dir] of mounts) {
    if (!decoded.startsWith(prefix)) continue;
    const file = path.resolve(dir, '.' + path.posix.normalize('/' + decoded.slice(prefix.length)));
    if (inside(dir, file)) return {dir, file};
  }
  return null;
}

function inside(dir, file) { return file === dir || file.startsWith(dir + path.sep); }

// Opens the regular file `file` names inside `dir`, a folder's index.html for a folder: its
// real path must lie inside the folder's real path, and nothing is read before the opened
// descriptor is known to be a regular file (an open without O_NONBLOCK waits for a FIFO's
// writer for ever, holding one of node's few file threads). Resolves to {handle, stat, real}.
async function openInside(dir, file, depth = 0) {
  let real, root;
  try {
    [root, real] = await Promise.all([fs.realpath(dir), fs.realpath(file)]);
  } catch (error) {
    throw NOT_FOUND.has(error.code) ? notFound() : error;
  }
  if (!inside(root, real)) throw notFound();
  let handle;
  try {
    handle = await fs.open(real, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOFOLLOW);
  } catch (error) {
    throw NOT_FOUND.has(error.code) ? notFound() : error;
  }
  try {
    const stat = await handle.stat();
    if (stat.isDirectory() && depth === 0) {
      await handle.close();
      handle = null;
      return openInside(dir, path.join(real, 'index.html'), 1);
    }
    if (!stat.isFile()) throw notFound();
    return {handle, stat, real};
  } catch (error) {
    await handle?.close();
    throw error;
  }
}

// The one byte range a Range header asks of `size` bytes: {start, end} (end inclusive), 'none'
// when the header is absent, malformed or asks for several ranges (the whole file is sent), or
// 'unsatisfiable'.
function byteRange(header, size) {
  if (header === undefined) return 'none';
  const m = /^bytes=[ \t]*(\d*)-(\d*)[ \t]*$/.exec(header);
  if (!m || (m[1] === '' && m[2] === '')) return 'none';
  if (m[1] === '') {
    const suffix = Number(m[2]);
    if (suffix === 0 || size === 0) return 'unsatisfiable';
    return {start: Math.max(0, size - suffix), end: size - 1};
  }
  const start = Number(m[1]);
  if (m[2] !== '' && Number(m[2]) < start) return 'none';
  if (start >= size) return 'unsatisfiable';
  const end = m[2] === '' ? size - 1 : Number(m[2]);
  return {start, end: Math.min(end, size - 1)};
}

// The names a browser may use for this server: the loopback address or localhost, with the
// port (without it only on port 80, where browsers leave it out).
function hostAllowed(host, port) {
  if (typeof host !== 'string') return false;
  const m = /^(127\.0\.0\.1|localhost)(?::(\d+))?$/i.exec(host);
  if (!m) return false;
  return m[2] === undefined ? port === 80 : Number(m[2]) === port;
}

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Expose-Headers': 'Content-Length, Content-Range, Accept-Ranges, ETag',
  'Cross-Origin-Resource-Policy': 'cross-origin',
};

// Starts a server; `mounts` maps URL prefixes ending in '/' to folders, the longest first;
// `cors` lets pages of any origin load what it serves. Resolves to { server, url } once it
// listens.
export function serve(root, {port = 0, mounts = {}, cors = false} = {}) {
  const table = Object.entries({...mounts, '/': root})
                    .map(([prefix, dir]) => [prefix, path.resolve(dir)])
                    .sort((a, b) => b[0].length - a[0].length);
  const server = createServer((request, response) => {
    answer(request, response).catch((error) => {
      // Only a failure before the headers reaches here with them unsent.
      if (!response.headersSent) {
        plain(response, 500, `could not read the file: ${error.code ?? error.message}`);
      } else {
        response.destroy();
      }
    });
  });

  const plain = (response, status, text, headers = {}) => {
    response.writeHead(status, {
      'Content-Type': 'text/plain; charset=utf-8',
      'Cache-Control': 'no-cache',
      ...(cors ? CORS : {}),
      ...headers,
    });
    response.end(`${text}\n`);
  };

  async function answer(request, response) {
    if (!hostAllowed(request.headers.host, server.address().port)) {
      plain(response, 421, 'this server answers only to 127.0.0.1 and localhost, with its port');
      return;
    }
    if (request.method === 'OPTIONS' && cors) {
      const headers = {
        ...CORS,
        'Access-Control-Allow-Methods': 'GET, HEAD, OPTIONS',
        'Access-Control-Allow-Headers': request.headers['access-control-request-headers'] ?? '',
        'Access-Control-Max-Age': '600',
      };
      // A public page asking for a file of this computer's own address.
      if (request.headers['access-control-request-private-network'] === 'true') {
        headers['Access-Control-Allow-Private-Network'] = 'true';
      }
      response.writeHead(204, headers).end();
      return;
    }
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      plain(response, 405, 'only GET and HEAD', {Allow: cors ? 'GET, HEAD, OPTIONS' : 'GET, HEAD'});
      return;
    }
    let urlPath;
    try {
      urlPath = new URL(request.url, 'http://localhost').pathname;
    } catch {
      plain(response, 400, 'not a path');
      return;
    }
    const place = resolve(table, urlPath);
    let opened;
    try {
      if (place === null) throw notFound();
      opened = await openInside(place.dir, place.file);
    } catch (error) {
      if (!(error instanceof Refusal)) throw error;
      plain(response, error.status, error.message);
      return;
    }
    const {handle, stat, real} = opened;
    try {
      const size = stat.size;
      const tag = `"${size.toString(16)}-${Math.floor(stat.mtimeMs).toString(16)}"`;
      const modified = stat.mtime.toUTCString();
      const ifRange = request.headers['if-range'];
      const current = ifRange === undefined || ifRange === tag || ifRange === modified;
      const range = current ? byteRange(request.headers.range, size) : 'none';
      const headers = {
        'Content-Type': TYPES[path.extname(real).toLowerCase()] ?? 'application/octet-stream',
        'Cache-Control': 'no-cache',
        'Accept-Ranges': 'bytes',
        'ETag': tag,
        'Last-Modified': modified,
        ...(cors ? CORS : {}),
      };
      if (range === 'unsatisfiable') {
        plain(
            response, 416, 'range not satisfiable',
            {'Accept-Ranges': 'bytes', 'Content-Range': `bytes */${size}`});
        return;
      }
      const {start, end} = range === 'none' ? {start: 0, end: size - 1} : range;
      const length = end - start + 1;
      if (range !== 'none') headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
      response.writeHead(range === 'none' ? 200 : 206, {...headers, 'Content-Length': length});
      if (request.method === 'HEAD' || length === 0) {
        response.end();
        return;
      }
      await send(handle, start, length, response);
    } finally {
      await handle.close().catch(() => {});
    }
  }

  return new Promise((resolvePromise, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      resolvePromise({server, url: `http://127.0.0.1:${server.address().port}/`});
    });
  });
}

// Sends `length` bytes from `start` of an open file. A file cut short while it is sent (a
// rebuild) ends the connection, so that the browser does not take a short file for the whole.
function send(handle, start, length, response) {
  return new Promise((done) => {
    const stream = handle.createReadStream({start, end: start + length - 1, autoClose: false});
    let sent = 0;
    stream.on('data', (chunk) => (sent += chunk.length));
    pipeline(stream, response, (error) => {
      if (error || sent !== length) response.destroy();
      done();
    });
  });
}

function usage(message) {
  if (message) console.error(`serve: ${message}`);
  console.error('usage: node page/serve.mjs ROOT [--port N] [--mount /URL/=DIR ...] [--cors]');
  console.error(
      '  --cors  let pages of other origins load the files (a web audio workstation, say)');
  process.exit(2);
}

async function main(argv) {
  let root = null;
  let port = 0;
  let cors = false;
  const mounts = {};
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    if (arg === '--port') {
      const text = argv[++i];
      port = Number(text);
      if (!/^\d+$/.test(text ?? '') || port > 65535)
        usage(`--port ${text ?? ''}: not a port number (0 to 65535)`);
    } else if (arg === '--mount') {
      const text = argv[++i] ?? '';
      const at = text.indexOf('=');
      if (!text.startsWith('/') || at < 0 || !text.slice(0, at).endsWith('/')) {
        usage(`--mount ${text}: not /URL/=DIR`);
      }
      mounts[text.slice(0, at)] = text.slice(at + 1);
    } else if (arg === '--cors') {
      cors = true;
    } else if (arg === '--help' || arg === '-h') {
      usage();
    } else if (root === null && !arg.startsWith('-')) {
      root = arg;
    } else {
      usage(`unknown argument '${arg}'`);
    }
  }
  if (root === null) usage('no folder to serve');
  try {
    if (!(await fs.stat(root)).isDirectory()) usage(`'${root}' is not a folder`);
  } catch {
    usage(`'${root}' does not exist`);
  }
  let listening;
  try {
    listening = await serve(root, {port, mounts, cors});
  } catch (error) {
    console.error(`serve: cannot listen on 127.0.0.1:${port}: ${error.message}`);
    process.exit(1);
  }
  console.log(`Quillmoor's page is at ${listening.url}`);
  if (cors) console.log('Pages of any origin may load its files (--cors).');
  console.log('Open it in a browser; Ctrl-C stops the server.');
  const stop = () => {
    listening.server.close();
    listening.server.closeAllConnections?.();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await main(process.argv.slice(2));
}
