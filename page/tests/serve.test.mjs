// The page's server against what a hostile folder or page does to it: folders named like files,
// links out of the folder, FIFOs, other hosts' names, ranges, another origin; and that it goes
// on answering after each, and stops at once on SIGTERM and SIGINT.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import {promises as fs} from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import {fileURLToPath} from 'node:url';

import {serve} from '../serve.mjs';

const serveScript = fileURLToPath(new URL('../serve.mjs', import.meta.url));

// A request with any headers (Host included), answered as {status, headers, body}.
function get(port, urlPath, headers = {}, method = 'GET') {
  return new Promise((resolve, reject) => {
    const request = http.request(
        {
          host: '127.0.0.1',
          port,
          path: urlPath,
          method,
          headers: {Host: `127.0.0.1:${port}`, ...headers}
        },
        (response) => {
          const parts = [];
          response.on('data', (part) => parts.push(part));
          response.on('end', () => resolve({
                               status: response.statusCode,
                               headers: response.headers,
                               body: Buffer.concat(parts).toString('latin1'),
                             }));
          response.on('error', reject);
        });
    request.setTimeout(5000, () => request.destroy(new Error(`${urlPath}: no answer in 5 s`)));
    request.on('error', reject);
    request.end();
  });
}

// site/: a page, a folder named index.html, links out of the folder and within it, a FIFO.
async function makeSite() {
  const top = await fs.mkdtemp(path.join(os.tmpdir(), 'quillmoor-serve-'));
  const site = path.join(top, 'site');
  await fs.mkdir(path.join(site, 'sub', 'index.html'), {recursive: true});
  await fs.mkdir(path.join(site, 'folder'));
  await fs.writeFile(path.join(site, 'index.html'), '<p>page</p>\n');
  await fs.writeFile(path.join(site, 'folder', 'index.html'), 'folder page\n');
  await fs.writeFile(path.join(site, 'digits.txt'), '0123456789');
  await fs.writeFile(path.join(site, 'empty.txt'), '');
  await fs.writeFile(path.join(top, 'secret.txt'), 'outside\n');
  await fs.symlink(path.join(top, 'secret.txt'), path.join(site, 'out.txt'));
  await fs.symlink('..', path.join(site, 'up'));
  await fs.symlink('digits.txt', path.join(site, 'alias.txt'));
  execFileSync('mkfifo', [path.join(site, 'pipe.txt')]);
  return {top, site, done: () => fs.rm(top, {recursive: true, force: true})};
}

// A server of `options` on a fresh site, for the length of `body({site, port})`.
async function withServer(options, body) {
  const {site, done} = await makeSite();
  const {server} = await serve(site, options);
  try {
    await body({site, port: server.address().port});
  } finally {
    server.close();
    server.closeAllConnections?.();
    await done();
  }
}

test(
    'the server answers each hostile request plainly and goes on',
    () => withServer({}, async ({site, port}) => {
      const cases = [
        {path: '/', status: 200, body: '<p>page</p>\n', type: /text\/html/},
        {path: '/folder/', status: 200, body: 'folder page\n'},
        {path: '/digits.txt', status: 200, body: '0123456789'},
        {path: '/alias.txt', status: 200, body: '0123456789', why: 'a link within the folder'},
        {path: '/sub/', status: 404, why: 'a folder named index.html'},
        {path: '/sub/index.html', status: 404, why: 'a folder'},
        {path: '/missing.txt', status: 404},
        {path: '/out.txt', status: 404, why: 'a link out of the folder'},
        {path: '/up/secret.txt', status: 404, why: 'a linked folder out of the folder'},
        {path: '/%2e%2e/secret.txt', status: 404, why: 'a climb out'},
        {path: '/pipe.txt', status: 404, why: 'a FIFO'},
        {path: '/%E0%A4%A', status: 404, why: 'a malformed escape'},
        {path: '//[', status: 400, why: 'no URL'},
        // The Host header names the server, or the request is refused.
        {path: '/digits.txt', headers: {Host: 'attacker.example'}, status: 421},
        {path: '/digits.txt', headers: {Host: `attacker.example:${port}`}, status: 421},
        {path: '/digits.txt', headers: {Host: '127.0.0.1'}, status: 421, why: 'no port'},
        {path: '/digits.txt', headers: {Host: `127.0.0.1:${port + 1}`}, status: 421},
        {path: '/digits.txt', headers: {Host: `localhost.attacker.example:${port}`}, status: 421},
        {path: '/digits.txt', headers: {Host: `LocalHost:${port}`}, status: 200},
        // Ranges of the 10 bytes of digits.txt: [header, status, body, Content-Range].
        ...[['bytes=2-4', 206, '234', 'bytes 2-4/10'],
            ['bytes=7-', 206, '789', 'bytes 7-9/10'],
            ['bytes=-3', 206, '789', 'bytes 7-9/10'],
            ['bytes=8-100', 206, '89', 'bytes 8-9/10'],
            ['bytes=-20', 206, '0123456789', 'bytes 0-9/10'],
            ['bytes=10-', 416, undefined, 'bytes */10'],
            ['bytes=-0', 416, undefined, 'bytes */10'],
      ].map(([header, status, body, range]) =>
                ({path: '/digits.txt', headers: {Range: header}, status, body, range})),
        {path: '/empty.txt', headers: {Range: 'bytes=0-'}, status: 416, range: 'bytes */0'},
        {
          path: '/digits.txt',
          headers: {Range: 'bytes=0-1,4-5'},
          status: 200,
          body: '0123456789',
          why: 'several ranges: the whole'
        },
        {path: '/digits.txt', headers: {Range: 'lines=1-2'}, status: 200, body: '0123456789'},
        {
          path: '/digits.txt',
          headers: {Range: 'bytes=0-1', 'If-Range': '"stale"'},
          status: 200,
          body: '0123456789'
        },
        {
          path: '/digits.txt',
          method: 'HEAD',
          headers: {Range: 'bytes=1-2'},
          status: 206,
          body: '',
          length: '2'
        },
        {path: '/digits.txt', method: 'POST', status: 405},
        {path: '/digits.txt', method: 'OPTIONS', status: 405, why: 'no preflight without --cors'},
      ];
      {
        // Several FIFO requests at once first: they used to take every file thread node has.
        await Promise.all(Array.from({length: 8}, () => get(port, '/pipe.txt')));
        for (const c of cases) {
          const what = `${c.method ?? 'GET'} ${c.path} ${JSON.stringify(c.headers ?? {})}` +
              (c.why ? ` (${c.why})` : '');
          const answer = await get(port, c.path, c.headers, c.method);
          assert.equal(answer.status, c.status, what);
          if (c.body !== undefined) assert.equal(answer.body, c.body, what);
          if (c.type) assert.match(answer.headers['content-type'], c.type, what);
          if (c.range) assert.equal(answer.headers['content-range'], c.range, what);
          if (c.length) assert.equal(answer.headers['content-length'], c.length, what);
          assert.equal(answer.headers['access-control-allow-origin'], undefined, what);
          assert.doesNotMatch(answer.body, /outside/, what);
        }
        // A file removed while the server runs, then made a folder: each a 404, never a crash.
        await fs.rm(path.join(site, 'digits.txt'));
        assert.equal((await get(port, '/digits.txt')).status, 404);
        await fs.mkdir(path.join(site, 'digits.txt'));
        assert.equal((await get(port, '/digits.txt')).status, 404);
        assert.equal((await get(port, '/')).status, 200);
      }
    }));

test(
    '--cors lets another origin load the files and ask for ranges',
    () => withServer({cors: true}, async ({port}) => {
      const origin = {Origin: 'https://daw.example'};
      const plain = await get(port, '/digits.txt', origin);
      assert.equal(plain.status, 200);
      assert.equal(plain.headers['access-control-allow-origin'], '*');
      const preflight = await get(
          port, '/digits.txt', {
            ...origin,
            'Access-Control-Request-Method': 'GET',
            'Access-Control-Request-Headers': 'range',
            'Access-Control-Request-Private-Network': 'true',
          },
          'OPTIONS');
      assert.equal(preflight.status, 204);
      assert.equal(preflight.headers['access-control-allow-origin'], '*');
      assert.match(preflight.headers['access-control-allow-methods'], /GET/);
      assert.equal(preflight.headers['access-control-allow-headers'], 'range');
      assert.equal(preflight.headers['access-control-allow-private-network'], 'true');
      const part = await get(port, '/digits.txt', {...origin, Range: 'bytes=0-0'});
      assert.equal(part.status, 206);
      assert.match(part.headers['access-control-expose-headers'], /Content-Range/);
      // Another origin's name in the Host header is still refused.
      assert.equal((await get(port, '/digits.txt', {Host: 'daw.example'})).status, 421);
    }));

test('SIGTERM and SIGINT stop the server at once, FIFO requests or not', async () => {
  const {site, done} = await makeSite();
  try {
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const child = spawn(
          process.execPath, [serveScript, site, '--port', '0'],
          {stdio: ['ignore', 'pipe', 'pipe']});
      const port = await new Promise((resolve, reject) => {
        let out = '';
        child.stdout.on('data', (part) => {
          out += part;
          const m = /127\.0\.0\.1:(\d+)/.exec(out);
          if (m) resolve(Number(m[1]));
        });
        child.on(
            'exit', (code) => reject(new Error(`the server exited (${code}) before it listened`)));
      });
      await Promise.all(Array.from({length: 6}, () => get(port, '/pipe.txt')));
      assert.equal((await get(port, '/digits.txt')).status, 200);
      const exited =
          new Promise((resolve) => child.on('exit', (code, sig) => resolve({code, sig})));
      const sent = Date.now();
      child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      const result = await exited;
      clearTimeout(timer);
      assert.equal(result.sig, null, `${signal}: killed after ${Date.now() - sent} ms`);
      assert.equal(result.code, 0, signal);
    }
  } finally {
    await done();
  }
});

test(
    'with --cors a page of another origin imports the package and runs its processor', async () => {
      const {openBrowser} = await import('./browser.mjs');
      const site = process.env.QUILLMOOR_SITE;
      if (!site) throw new Error('QUILLMOOR_SITE is not set');
      const {page, url, errors, close} = await openBrowser();
      try {
        // The page at its own server's origin; the package on a second server, another origin.
        await page.goto(`${url}test/blank.html`);
        const results = {};
        for (const cors of [false, true]) {
          const {server, url: other} = await serve(site, {cors});
          try {
            results[cors] = await page.evaluate(async (module) => {
              try {
                const {register, QuillmoorNode} = await import(module);
                const context = new OfflineAudioContext(2, 256, 48000);
                await register(context);
                new QuillmoorNode(context).connect(context.destination);
                await context.startRendering();
                return 'ran';
              } catch (error) {
                return `failed: ${error.message}`;
              }
            }, `${other}quillmoor/quillmoor.js`);
          } finally {
            server.close();
            server.closeAllConnections?.();
          }
        }
        assert.match(results.false, /^failed/, 'another origin without --cors');
        assert.equal(results.true, 'ran', 'another origin with --cors');
        // The browser reports the refused import on the console; nothing else.
        assert.deepEqual(
            errors.filter((e) => !/CORS|Access-Control|import|ERR_FAILED/i.test(e)), []);
      } finally {
        await close();
      }
    });
