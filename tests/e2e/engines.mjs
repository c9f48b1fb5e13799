// The two browser engines the page tests run in, behind one small interface: Debian's Chromium
// through playwright-core, and WebKitGTK (the engine the desktop app renders with) through its
// WebDriver server WebKitWebDriver driving MiniBrowser on a private Xvfb display. Neither
// downloads a browser.
//
// A session: open(url), evaluate(fn, arg), waitFor(fn, arg), click(selector), press(key) for
// "Space", "Enter", "Escape" or "Control+r", hold(key) for a key held long enough to repeat,
// screenshot(file), setViewport(size), leave(), close().

import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

import {launchBrowser} from './harness.mjs';

export const WEBKIT_DRIVER = process.env.LODESTEL_WEBKIT_DRIVER || '/usr/bin/WebKitWebDriver';
export const MINIBROWSER = process.env.LODESTEL_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// Generous: the machine may be busy, and a wait ends as soon as its condition holds.
const WAIT_MS = 20000;

// Why the WebKitGTK lane cannot run here, or null when it can.
export function webkitMissing() {
  for (const file of [WEBKIT_DRIVER, MINIBROWSER]) {
    if (!fs.existsSync(file)) return `${file} is missing (Debian: webkit2gtk-driver, libwebkit2gtk-4.1-0)`;
  }
  return null;
}

// ---------- Chromium ----------

export async function openChromium() {
  const browser = await launchBrowser();
  const page = await browser.newPage();
  page.setDefaultTimeout(WAIT_MS);
  return {
    name: 'chromium',
    async open(url) {
      await page.goto(url);
      await page.waitForFunction(() => performance.getEntriesByName('zelq:ready').length > 0);
    },
    // Ends the page shown: whatever it still had to say is said before the next one opens.
    leave: () => page.goto('about:blank'),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    async waitFor(fn, arg) {
      // Polled by a timer: a page that is meant to look hidden gets no animation frames.
      await page.waitForFunction(fn, arg, {timeout: WAIT_MS, polling: 50});
    },
    click: (selector) => page.click(selector),
    press: (key) => page.keyboard.press(key),
    async hold(combo) {
      // A second keydown without a keyup is sent as an auto-repeat.
      const keys = combo.split('+');
      const key = keys.pop();
      for (const k of keys) await page.keyboard.down(k);
      for (let i = 0; i < 3; i++) await page.keyboard.down(key);
      await page.keyboard.up(key);
      for (const k of keys.reverse()) await page.keyboard.up(k);
    },
    screenshot: (file) => page.screenshot({path: file, animations: 'disabled'}),
    setViewport: (size) => page.setViewportSize(size),
    close: () => browser.close(),
  };
}

// ---------- WebKitGTK ----------

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A private X display; Xvfb picks a free number and writes it to the descriptor it is given.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
        {stdio: ['ignore', 'ignore', 'pipe', 'pipe']});
    let out = '';
    let err = '';
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({proc, display: `:${out.trim()}`});
    });
    proc.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${err}`)));
  });
}

async function stopChild(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill('SIGTERM');
  const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

async function waitForDriver(port, proc) {
  for (let i = 0; i < 100; i++) {
    if (proc.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${proc.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch {
      // Not listening yet.
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('WebKitWebDriver did not start');
}

export async function openWebKit() {
  const {Builder, By, Key} = await import('selenium-webdriver');
  const xvfb = await startXvfb();
  const port = await freePort();
  const env = {...process.env, DISPLAY: xvfb.display};
  delete env.WAYLAND_DISPLAY;
  const driverProc = spawn(WEBKIT_DRIVER, [`--port=${port}`], {env, stdio: ['ignore', 'ignore', 'inherit']});
  let driver;
  try {
    await waitForDriver(port, driverProc);
    driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
      'browserName': 'MiniBrowser',
      'webkitgtk:browserOptions': {binary: MINIBROWSER, args: ['--automation']},
    }).build();
  } catch (err) {
    await stopChild(driverProc);
    await stopChild(xvfb.proc);
    throw err;
  }

  const KEYS = {Space: Key.SPACE, Enter: Key.ENTER, Escape: Key.ESCAPE, Control: Key.CONTROL, Shift: Key.SHIFT};
  const keysOf = (combo) => combo.split('+').map((k) => KEYS[k] || k.toLowerCase());
  const script = (fn) => `return (${fn}).apply(null, arguments);`;
  const evaluate = (fn, arg) => driver.executeScript(script(fn), arg);

  // MiniBrowser's window has its own tool bar: the outer size is chosen so that the page gets
  // exactly the wanted size.
  async function setViewport({width, height}) {
    const win = driver.manage().window();
    await win.setRect({width, height});
    const inner = await evaluate(() => [innerWidth, innerHeight]);
    await win.setRect({width: width + (width - inner[0]), height: height + (height - inner[1])});
  }

  return {
    name: 'webkitgtk',
    async open(url) {
      await driver.get(url);
      await driver.wait(() => evaluate(() => performance.getEntriesByName('zelq:ready').length > 0), WAIT_MS);
    },
    leave: () => driver.get('about:blank'),
    evaluate,
    async waitFor(fn, arg) {
      await driver.wait(async () => !!(await evaluate(fn, arg)), WAIT_MS,
          `waited for ${String(fn).slice(0, 120)}`);
    },
    // As Playwright's click does, an element redrawn between finding and clicking it (a list
    // that re-renders after an answer) is found again.
    click: async (selector) => {
      for (let attempt = 0; ; attempt++) {
        try {
          return await (await driver.findElement(By.css(selector))).click();
        } catch (e) {
          if (e.name !== 'StaleElementReferenceError' || attempt >= 4) throw e;
        }
      }
    },
    async press(combo) {
      const keys = keysOf(combo);
      let a = driver.actions();
      for (const k of keys) a = a.keyDown(k);
      for (const k of keys.slice().reverse()) a = a.keyUp(k);
      await a.perform();
    },
    async hold(combo) {
      // WebDriver sends one keydown for a key that is already down, so the repeats a held key
      // makes are dispatched from the page, flagged as such, to whatever has the focus.
      const keys = keysOf(combo);
      let down = driver.actions();
      for (const k of keys) down = down.keyDown(k);
      await down.perform();
      await evaluate((c) => {
        const parts = c.split('+');
        const key = parts[parts.length - 1];
        const init = {
          key: key === 'Space' ? ' ' : key, code: key === 'Space' ? 'Space' : `Key${key.toUpperCase()}`,
          ctrlKey: parts.includes('Control'), repeat: true, bubbles: true, cancelable: true,
        };
        if (key === 'Enter') init.code = 'Enter';
        const target = document.activeElement || document.body;
        for (let i = 0; i < 2; i++) target.dispatchEvent(new KeyboardEvent('keydown', init));
      }, combo);
      let up = driver.actions();
      for (const k of keys.slice().reverse()) up = up.keyUp(k);
      await up.perform();
    },
    async screenshot(file) {
      fs.writeFileSync(file, Buffer.from(await driver.takeScreenshot(), 'base64'));
    },
    setViewport,
    async close() {
      try {
        await driver.quit();
      } finally {
        await stopChild(driverProc);
        await stopChild(xvfb.proc);
      }
    },
  };
}

// The engines this machine can run, each as [name, opener, reason to skip or null].
export function engines() {
  return [
    ['chromium', openChromium, null],
    ['webkitgtk', openWebKit, webkitMissing()],
  ];
}
