// A static file server for the page, on the loopback address only.
//
//   node page/serve.mjs ROOT [--port N] [--mount /URL/=DIR ...]
//
// Serves ROOT (and each DIR under its URL prefix) with the types a browser needs for ES
// modules and wasm; prints the address once it listens, and stops on Ctrl-C or SIGTERM.
// The browser tests import `serve` to start one of their own on a free port.
import {createReadStream, promises as fs} from 'node:fs';
import {createServer} from 'node:http';
import path from 'node:path';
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

// The file a URL path names under one of the mounts, or null when it names none (a path that
// climbs out of its folder names none).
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
    if (file === dir || file.startsWith(dir + path.sep)) return file;
  }
  return null;
}

// Starts a server; `mounts` maps URL prefixes ending in '/' to folders, the longest first.
// Resolves to { server, url } once it listens.
export function serve(root, {port = 0, mounts = {}} = {}) {
  const table = Object.entries({...mounts, '/': root})
                    .map(([prefix, dir]) => [prefix, path.resolve(dir)])
                    .sort((a, b) => b[0].length - a[0].length);
  const server = createServer(async (request, response) => {
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      response.writeHead(405, {Allow: 'GET, HEAD'}).end();
      return;
    }
    const urlPath = new URL(request.url, 'http://localhost').pathname;
    let file = resolve(table, urlPath);
    try {
      if (file === null) throw new Error('outside');
      let stat = await fs.stat(file);
      if (stat.isDirectory()) {
        file = path.join(file, 'index.html');
        stat = await fs.stat(file);
      }
      response.writeHead(200, {
        'Content-Type': TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream',
        'Content-Length': stat.size,
        'Cache-Control': 'no-cache',
      });
      if (request.method === 'HEAD') {
        response.end();
      } else {
        createReadStream(file).pipe(response);
      }
    } catch {
      response.writeHead(404, {'Content-Type': 'text/plain; charset=utf-8'}).end('not found\n');
    }
  });
  return new Promise((resolvePromise, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      resolvePromise({server, url: `http://127.0.0.1:${server.address().port}/`});
    });
  });
}

function usage(message) {
  if (message) console.error(`serve: ${message}`);
  console.error('usage: node page/serve.mjs ROOT [--port N] [--mount /URL/=DIR ...]');
  process.exit(2);
}

async function main(argv) {
  let root = null;
  let port = 0;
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
    listening = await serve(root, {port, mounts});
  } catch (error) {
    console.error(`serve: cannot listen on 127.0.0.1:${port}: ${error.message}`);
    process.exit(1);
  }
  console.log(`Quillmoor's page is at ${listening.url}`);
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
