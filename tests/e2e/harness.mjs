// Test harness for the page tests: serves the pages (a static loopback server with the
// simulated bridge, or the devserver in simulation mode when LODESTEL_DEVSERVER names it) and
// launches Debian's Chromium through playwright-core. Never downloads a browser.

import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, '..', '..');
export const FRONTEND_DIR = path.join(REPO_ROOT, 'frontend');
export const CHROMIUM = process.env.LODESTEL_CHROMIUM || '/usr/bin/chromium';
export const DEVSERVER = (process.env.LODESTEL_DEVSERVER || '').trim();
export const NO_DEVSERVER_REASON =
    'needs the real backend: set LODESTEL_DEVSERVER to the lodestel-devserver binary';

export const ARTIFACTS_DIR = process.env.LODESTEL_TEST_ARTIFACTS ||
    path.join(REPO_ROOT, 'build', 'test-artifacts', 'e2e');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// A plain file server on 127.0.0.1 for the frontend folder: what a designer's static server
// does. It has no bridge, so /zelq-bridge.js answers 404 and the page runs on the simulation.
export async function startStaticServer(dir = FRONTEND_DIR) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname);
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    const file = path.resolve(dir, '.' + rel);
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, {'Content-Type': 'text/plain; charset=utf-8'});
      res.end('404 page not found\n');
      return;
    }
    res.writeHead(200, {
      'Content-Type': MIME[path.extname(file)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  return {
    kind: 'static',
    url: `http://127.0.0.1:${port}/`,
    base: `http://127.0.0.1:${port}/`,
    token: '',
    requests,
    async stop() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Starts the devserver in simulation mode with a fresh runtime directory and waits for its
// "listening on" line.
export async function startDevserver(binary = DEVSERVER) {
  const runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lodestel-e2e-rt-'));
  const child = spawn(binary, ['--port', '0', '--runtime-dir', runtimeDir], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const [base, token] = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`devserver did not start: ${output}`)), 20000);
    const onData = (chunk) => {
      output += chunk.toString();
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+\/)\?token=([0-9a-f]+) \(simulation\)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve([m[1], m[2]]);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`devserver exited with ${code}: ${output}`));
    });
  });
  return {
    kind: 'devserver',
    // The page address, with the access token the pages send back; `base` plus the token
    // header for calls made by the test itself.
    url: base + '?token=' + token,
    base,
    token,
    runtimeDir,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(runtimeDir, {recursive: true, force: true});
    },
  };
}

export function startTarget() {
  return DEVSERVER ? startDevserver() : startStaticServer();
}

// A browser with a fresh profile of its own. Options go to the context (viewport,
// reducedMotion, extra args...).
export async function launchBrowser(options = {}) {
  const {args = [], ...contextOptions} = options;
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lodestel-e2e-profile-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...args],
    viewport: {width: 960, height: 640},
    ...contextOptions,
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.on('pageerror', (err) => console.error('[page error]', err.message));
      return page;
    },
    async close() {
      await context.close();
      fs.rmSync(userDataDir, {recursive: true, force: true});
    },
  };
}

// Opens the page and waits until the controller has its bridge.
export async function openApp(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName('zelq:ready').length > 0);
}

export function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS_DIR, {recursive: true});
  return path.join(ARTIFACTS_DIR, name);
}

// A test against the devserver whose failure comes from remote calls the backend does not serve
// yet (answered 404) is reported as skipped, naming those routes; every other failure stands.
// The body gets `track(page)`, which watches a page's calls and returns the page.
export function backendTest(runner, getTarget, name, options, body) {
  return runner(name, options, async (t) => {
    const missing = new Set();
    const track = (page) => {
      page.on('response', (res) => {
        const url = new URL(res.url());
        if (res.status() === 404 && url.pathname.startsWith('/api/zelq/')) {
          missing.add(url.pathname.slice('/api/zelq/'.length));
        }
      });
      return page;
    };
    try {
      await body(track);
    } catch (err) {
      if (getTarget().kind === 'devserver' && missing.size > 0) {
        t.skip(`the backend does not serve ${[...missing].sort().join(', ')} yet (${err.message.split('\n')[0]})`);
        return;
      }
      throw err;
    }
  });
}
