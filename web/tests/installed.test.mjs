// The monitor page as a user gets it: plc-host installed into a prefix serves the page it
// finds there (uPlot included), with no --http-root and no build tree in reach; a page whose
// file is missing says which; REALs show at their shortest. Chromium through playwright-core.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { formatReal } from '../values.js';

const PREFIX = process.env.PLC_INSTALL_PREFIX;
const IMAGE = process.env.PLC_EXAMPLE_IMAGE;
const WAIT = 15000;

function findChromium() {
  if (process.env.PLC_CHROMIUM) return process.env.PLC_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch { /* next */ }
  }
  throw new Error('chromium not found on PATH (PLC_CHROMIUM names another)');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The installed plc-host in stepped virtual time with the page on a free port; resolves with
// the page's URL (token included) once it is serving.
async function startHost(dir, extra = [], prefix = PREFIX) {
  const port = await freePort();
  const proc = spawn(path.join(prefix, 'bin', 'plc-host'), ['run', '--image', IMAGE,
    '--virtual-time', '--stepped', '--http', String(port), ...extra], {
    env: { ...process.env, XDG_RUNTIME_DIR: dir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  const url = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`plc-host did not start: ${stderr}`)), WAIT);
    proc.stderr.on('data', (d) => {
      stderr += d;
      const m = /monitor page at (\S+)/.exec(stderr);
      if (m && stderr.includes('online service at')) {
        clearTimeout(t);
        resolve(m[1]);
      }
    });
    proc.once('exit', (code) => reject(new Error(`plc-host exited ${code}: ${stderr}`)));
  });
  return {
    url,
    port,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode !== null) return;
      const gone = new Promise((resolve) => proc.once('exit', resolve));
      process.kill(proc.pid, 'SIGTERM');
      await gone;
    },
  };
}

let dir;
let context;

before(async () => {
  assert.ok(PREFIX && IMAGE, 'PLC_INSTALL_PREFIX and PLC_EXAMPLE_IMAGE must be set');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plc-installed-'));
  fs.chmodSync(dir, 0o700);
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: findChromium(),
    headless: true,
    args,
    viewport: { width: 1280, height: 1000 },
  });
});

after(async () => {
  await context?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('REALs show as the shortest text that reads back to the same REAL', () => {
  const cases = [
    [64.76000213623047, '64.76'], [Math.fround(0.1), '0.1'], [Math.fround(1 / 3), '0.33333334'],
    [16777216, '16777216'], [3.4028234663852886e38, '3.4028235e+38'], [1e-45, '1e-45'],
    [Math.fround(1.17549435e-38), '1.1754944e-38'], [-0, '-0'], [-2.5, '-2.5'],
  ];
  for (const [value, text] of cases) assert.equal(formatReal(value), text, String(value));
  // Neighbouring float32 bit patterns at a few magnitudes: each text reads back exactly and is
  // no longer than what nine significant digits give.
  const view = new DataView(new ArrayBuffer(4));
  for (const base of [1, 64.76, 1e-30, 1e30]) {
    view.setFloat32(0, base);
    const bits = view.getUint32(0);
    for (let k = 0; k < 2000; k++) {
      view.setUint32(0, bits + k);
      const f = view.getFloat32(0);
      const text = formatReal(f);
      assert.equal(Math.fround(Number(text)), f, text);
      assert.ok(text.replace(/^-|e.*$|\./g, '').replace(/^0+/, '').length <= 9, text);
    }
  }
});

test('the installed plc-host serves the page from its prefix, uPlot as JavaScript', async () => {
  // A copy of the installed prefix elsewhere, with a file of its own in the page's folder:
  // the copied plc-host finds the page beside itself, not in the build tree.
  const prefix = path.join(dir, 'moved-prefix');
  fs.cpSync(PREFIX, prefix, { recursive: true });
  const web = path.join(prefix, 'share', 'plc_runtime', 'web');
  fs.writeFileSync(path.join(web, 'only-here.txt'), 'moved\n');
  const host = await startHost(dir, [], prefix);
  try {
    const base = `http://127.0.0.1:${host.port}`;
    const login = await fetch(host.url, { redirect: 'manual' });
    assert.equal(login.status, 303);
    const cookie = login.headers.get('set-cookie').split(';')[0];
    const vendor = await fetch(`${base}/vendor/uPlot.esm.js`, { headers: { cookie } });
    assert.equal(vendor.status, 200);
    assert.match(vendor.headers.get('content-type'), /^text\/javascript/);
    const installed = fs.readFileSync(path.join(web, 'vendor', 'uPlot.esm.js'), 'utf8');
    assert.equal(await vendor.text(), installed);
    const own = await fetch(`${base}/only-here.txt`, { headers: { cookie } });
    assert.equal(own.status, 200);
    assert.equal(await own.text(), 'moved\n');
    assert.equal((await fetch(`${base}/nothing.js`, { headers: { cookie } })).status, 404);

    const page = context.pages()[0] ?? await context.newPage();
    await page.goto(host.url);
    await page.locator('body[data-ready="true"]').waitFor({ timeout: WAIT });
    assert.equal(await page.locator('#load-error').isHidden(), true);
    // The trace form starts empty and offers this image's variables.
    assert.equal(await page.inputValue('#trace-vars'), '');
    assert.equal(await page.inputValue('#trace-trigger'), '');
    const offered = await page.locator('#trace-add option').allTextContents();
    assert.ok(offered.includes('B7') && offered.includes('A1'), offered.join(','));
    assert.equal(await page.locator('#trace-names option').count(), offered.length - 1);
    await page.selectOption('#trace-add', 'A1');
    await page.selectOption('#trace-add', 'B7');
    assert.equal(await page.inputValue('#trace-vars'), 'A1,B7');
  } finally {
    await host.stop();
  }
});

test('a file missing from the page is a 404 the page names', async () => {
  const root = path.join(dir, 'web-copy');
  fs.cpSync(path.join(PREFIX, 'share', 'plc_runtime', 'web'), root, { recursive: true });
  fs.rmSync(path.join(root, 'vendor', 'uPlot.esm.js'));
  const host = await startHost(dir, ['--http-root', root]);
  try {
    const page = await context.newPage();
    await page.goto(host.url);
    const msg = page.locator('#load-error');
    await msg.waitFor({ state: 'visible', timeout: WAIT });
    assert.equal(await msg.getAttribute('data-missing'), 'vendor/uPlot.esm.js');
    assert.match(await msg.textContent(), /vendor\/uPlot\.esm\.js \(404\)/);
    assert.equal(await page.locator('#conn').textContent(), 'page files missing');
    await page.close();
  } finally {
    await host.stop();
  }
});
