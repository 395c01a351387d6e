// The monitor page in a real browser (Debian's chromium through playwright-core) against
// plc-host running the example image in stepped virtual time: the test moves the clock with
// time.step over the online socket, so what the page shows follows from the cycles run, not
// from how fast this machine is. Each test saves a screenshot under the build directory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const HOST_BIN = process.env.PLC_HOST_BIN;
const IMAGE = process.env.PLC_EXAMPLE_IMAGE;
// tests/project/st_events: a division by zero at line 11 in each of its first five cycles.
const ST_EVENTS_IMAGE = process.env.PLC_ST_EVENTS_IMAGE;
const MEMBERS_IMAGE = process.env.PLC_MEMBERS_IMAGE;  // structures, arrays and blocks
const SHOTS = process.env.PLC_SCREENSHOT_DIR || path.join(os.tmpdir(), 'plc-monitor-shots');
const WAIT = 15000;  // ms a condition may take before the test fails

function findChromium() {
  if (process.env.PLC_CHROMIUM) return process.env.PLC_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch { /* next */ }
  }
  throw new Error('chromium not found on PATH (scripts/install-deps.sh installs it; ' +
    'PLC_CHROMIUM names another)');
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

// One plc-host, stepped virtual time, the page on `port`, its socket and token file in `dir`.
class PlcHost {
  constructor(dir, port, image = IMAGE) {
    this.dir = dir;
    this.port = port;
    this.image = image;
    const name = path.basename(image).replace(/\.so$/, '');
    this.socket = path.join(dir, 'plc-host', `${name}.sock`);
    this.tokenFile = path.join(dir, 'plc-host', `${name}.http`);
  }

  async start() {
    fs.rmSync(this.tokenFile + '.seen', { force: true });
    const before = fs.existsSync(this.tokenFile) ? fs.statSync(this.tokenFile).mtimeMs : 0;
    this.proc = spawn(HOST_BIN, ['run', '--image', this.image, '--virtual-time', '--stepped',
      '--http', String(this.port)], {
      env: { ...process.env, XDG_RUNTIME_DIR: this.dir },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    // Ready when it has printed the page's address (the socket and token file exist then).
    await new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error(`plc-host did not start: ${this.stderr}`)), WAIT);
      const check = () => {
        if (this.stderr.includes('online service at')) {
          clearTimeout(t);
          resolve();
        }
      };
      this.proc.stderr.on('data', check);
      this.proc.once('exit', (code) => reject(new Error(`plc-host exited ${code}: ${this.stderr}`)));
      check();
    });
    assert.ok(fs.statSync(this.tokenFile).mtimeMs >= before);
    this.url = fs.readFileSync(this.tokenFile, 'utf8').trim();
    this.token = new URL(this.url).searchParams.get('token');
    this.rpc = await RawClient.connect(this.socket);
  }

  // Stops it by its process id and waits until it is gone.
  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.rpc?.close();
    const gone = new Promise((resolve) => this.proc.once('exit', resolve));
    process.kill(this.proc.pid, 'SIGTERM');
    await gone;
  }

  step(cycles) {
    return this.rpc.call('time.step', { cycles });
  }
}

// JSON-RPC over the Unix socket, one message per line, for the test's own moves.
class RawClient {
  static connect(file) {
    return new Promise((resolve, reject) => {
      const c = new RawClient();
      c.sock = net.createConnection(file, () => resolve(c));
      c.sock.once('error', reject);
      c.buf = '';
      c.next = 1;
      c.waiting = new Map();
      c.sock.on('data', (d) => {
        c.buf += d;
        let nl;
        while ((nl = c.buf.indexOf('\n')) >= 0) {
          const msg = JSON.parse(c.buf.slice(0, nl));
          c.buf = c.buf.slice(nl + 1);
          const w = c.waiting.get(msg.id);
          if (!w) continue;
          c.waiting.delete(msg.id);
          if (msg.error) w.reject(new Error(msg.error.message));
          else w.resolve(msg.result);
        }
      });
    });
  }

  call(method, params) {
    const id = this.next++;
    this.sock.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
  }

  close() {
    this.sock.end();
  }
}

let context;
let host;
let page;
let dir;

before(async () => {
  assert.ok(HOST_BIN && IMAGE, 'PLC_HOST_BIN and PLC_EXAMPLE_IMAGE must name the build');
  fs.mkdirSync(SHOTS, { recursive: true });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plc-monitor-'));
  fs.chmodSync(dir, 0o700);
  host = new PlcHost(dir, await freePort());
  await host.start();
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: findChromium(),
    headless: true,
    args,
    acceptDownloads: true,
    viewport: { width: 1280, height: 1100 },
  });
  page = context.pages()[0] ?? await context.newPage();
});

after(async () => {
  await context?.close();
  await host?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function shot(name) {
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

const row = (name) => page.locator(`#vars tr[data-name="${name}"]`);
const valueOf = (name) => row(name).locator('td.value');

async function waitText(locator, text) {
  await locator.filter({ hasText: text }).first().waitFor({ timeout: WAIT });
}

// Runs cycles until `name` shows `text` (the table samples every 200 ms of virtual time).
// After each step, waits (briefly) for the page to draw it rather than for a fixed time.
async function stepUntil(name, text, on = host) {
  const shown = () =>
    page
      .waitForFunction(
        ([n, t]) => document.querySelector(`#vars tr[data-name="${n}"] td.value`)?.textContent === t,
        [name, text],
        { timeout: 250 },
      )
      .then(() => true, () => false);
  for (let i = 0; i < 20; i++) {
    await on.step(50);
    if (await shown()) return;
  }
  assert.equal(await valueOf(name).textContent(), text, `${name} did not show ${text}`);
}

test('the page loads with the token and is refused without it', async () => {
  const base = `http://127.0.0.1:${host.port}/`;
  const refused = await page.goto(base);
  assert.equal(refused.status(), 401);
  assert.equal((await page.goto(`${base}?token=${'0'.repeat(32)}`)).status(), 401);
  const ok = await page.goto(host.url);
  assert.equal(ok.status(), 200);
  assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
  await page.locator('body[data-ready="true"]').waitFor({ timeout: WAIT });
  assert.equal(await page.locator('#image').textContent(), 'app_image');
  await waitText(page.locator('#conn'), 'connected');
  await page.locator('#stats tr[data-task="Mast"]').waitFor({ timeout: WAIT });
  await shot('loads');
});

test('the example\'s 20 variables are listed with their types and addresses', async () => {
  const expected = [];
  for (let i = 1; i <= 10; i++) expected.push([`A${i}`, 'INT', `%MW${2051 + i}`]);
  for (let i = 1; i <= 10; i++) {
    const bit = i - 1;
    expected.push([`B${i}`, 'BOOL', `%MX${4096 + (bit >> 3)}.${bit & 7}`]);
  }
  for (const [name, type, address] of expected) {
    assert.equal(await row(name).locator('td.type').textContent(), type, name);
    assert.equal(await row(name).locator('td.location').textContent(), address, name);
  }
  await page.fill('#filter', 'B*');
  assert.equal(await page.locator('#vars tbody tr').count(), 10);
  await page.fill('#filter', '');
  await shot('variables');
});

test('forcing B1 TRUE makes B7 show TRUE, releasing restores it', async () => {
  for (const name of ['B1', 'B7']) await row(name).locator('input.trend').check();
  await stepUntil('B7', 'FALSE');
  await valueOf('B1').click();
  await valueOf('B1').locator('input').fill('TRUE');
  await valueOf('B1').getByRole('button', { name: 'force' }).click();
  await waitText(row('B1').locator('td.forced'), 'F');
  await stepUntil('B7', 'TRUE');
  assert.equal(await valueOf('B1').textContent(), 'TRUE');
  await shot('forced');
  // Released, B1 keeps the forced value until something writes it; B7 follows it again.
  await row('B1').getByRole('button', { name: 'release' }).click();
  await row('B1').locator('td.forced:empty').waitFor({ timeout: WAIT });
  await valueOf('B1').click();
  await valueOf('B1').locator('input').fill('FALSE');
  await valueOf('B1').locator('input').press('Enter');
  await stepUntil('B7', 'FALSE');
  assert.equal(await valueOf('B1').textContent(), 'FALSE');
});

test('an out-of-range write shows the host\'s message beside the variable', async () => {
  await valueOf('A1').click();
  await valueOf('A1').locator('input').fill('40000');
  await valueOf('A1').locator('input').press('Enter');
  await waitText(row('A1').locator('td.msg'), 'out of range');
  assert.match(await row('A1').locator('td.msg').textContent(), /^A1: out of range for INT/);
  await shot('refused');
  await valueOf('A1').locator('input').press('Escape');
});

test('a trace of B1 with a rising trigger and 20 % pre-trigger reaches done', async () => {
  await page.fill('#trace-vars', 'B1,B7');
  await page.fill('#trace-trigger', 'B1');
  await page.selectOption('#trace-edge', 'rising');
  await page.fill('#trace-pre', '20');
  await page.fill('#trace-samples', '50');
  await page.fill('#trace-every', '1');
  await page.click('#trace-start');
  await page.locator('#trace-state[data-state="armed"]').waitFor({ timeout: WAIT });
  await host.step(20);  // the pre-trigger part fills
  await host.rpc.call('vars.write', { values: { B1: true } });
  await host.step(60);
  await page.locator('#trace-state[data-state="done"]').waitFor({ timeout: WAIT });
  await page.locator('#trace[data-points="50"]').waitFor({ timeout: WAIT });
  await host.rpc.call('vars.write', { values: { B1: false } });

  const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#save-csv')]);
  const text = fs.readFileSync(await csv.path(), 'utf8').split('\n');
  assert.equal(text[0], 'time_us,cycle,B1,B7');
  assert.equal(text.filter(Boolean).length, 51);
  // Ten samples before the trigger, FALSE; the trigger sample and after, TRUE.
  assert.match(text[10], /,false,false$/);
  assert.match(text[11], /,true,(true|false)$/);

  const [png] = await Promise.all([page.waitForEvent('download'), page.click('#save-png')]);
  const bytes = fs.readFileSync(await png.path());
  assert.deepEqual([...bytes.subarray(1, 4)], [0x50, 0x4e, 0x47]);  // "PNG"
  await shot('trace');
});

test('the page survives a restart of the host', async () => {
  await host.stop();
  await waitText(page.locator('#conn'), 'connection lost');
  await shot('host-gone');
  await host.start();
  await waitText(page.locator('#conn'), 'connected');
  await page.locator('body[data-ready="true"]').waitFor({ timeout: WAIT });
  await stepUntil('B7', 'FALSE');
  await shot('reconnected');
});

test('a Structured Text image\'s run-time events show beside the tasks', async () => {
  // The example image is C++: no such counters, no panel.
  assert.equal(await page.locator('#st-events').isHidden(), true);
  assert.ok(ST_EVENTS_IMAGE, 'PLC_ST_EVENTS_IMAGE must name the st_events image');
  const stDir = fs.mkdtempSync(path.join(os.tmpdir(), 'plc-monitor-st-'));
  fs.chmodSync(stDir, 0o700);
  const st = new PlcHost(stDir, await freePort(), ST_EVENTS_IMAGE);
  const stPage = await context.newPage();
  try {
    await st.start();
    await stPage.goto(st.url);
    await stPage.locator('body[data-ready="true"]').waitFor({ timeout: WAIT });
    await st.step(5);
    const div = stPage.locator('#st-events-table tr[data-event="DivZero"]');
    await div.locator('td.count', { hasText: /^5$/ }).waitFor({ timeout: WAIT });
    assert.equal(await div.locator('td.name').textContent(), 'StEvents.DivZero');
    assert.equal(await div.locator('td.line').textContent(), '11');
    assert.equal(await div.locator('td.pou').textContent(), 'Stuck');
    assert.equal(await div.locator('td.file').textContent(), 'src/stuck.st');
    assert.match(await div.locator('td.count').getAttribute('class'), /nonzero/);
    const bounds = stPage.locator('#st-events-table tr[data-event="Bounds"]');
    assert.equal(await bounds.locator('td.count').textContent(), '0');
    assert.equal(await bounds.locator('td.line').textContent(), '');
    await stPage.screenshot({ path: path.join(SHOTS, 'st-events.png'), fullPage: true });
  } finally {
    await stPage.close();
    await st.stop();
    fs.rmSync(stDir, { recursive: true, force: true });
  }
});

test('a member of an array of structures is listed, forced and released like a variable', async () => {
  assert.ok(MEMBERS_IMAGE, 'PLC_MEMBERS_IMAGE must name the members image');
  const other = new PlcHost(dir, await freePort(), MEMBERS_IMAGE);
  await other.start();
  try {
    await page.goto(other.url);
    await page.locator('body[data-ready="true"]').waitFor({ timeout: WAIT });
    const name = 'Line.Stations[1].Temp';
    assert.equal(await row(name).locator('td.type').textContent(), 'INT');
    assert.equal(await row('Control.Settle.ET').locator('td.type').textContent(), 'TIME');
    await row(name).locator('input.trend').check();
    await valueOf(name).click();
    await valueOf(name).locator('input').fill('500');
    await valueOf(name).getByRole('button', { name: 'force' }).click();
    await waitText(row(name).locator('td.forced'), 'F');
    // The program writes the cycle count there every cycle; the force holds it.
    await stepUntil(name, '500', other);
    await other.step(50);
    await stepUntil(name, '500', other);
    await shot('member-forced');
    await row(name).getByRole('button', { name: 'release' }).click();
    await row(name).locator('td.forced:empty').waitFor({ timeout: WAIT });
    await other.step(1);
    assert.notEqual(await other.rpc.call('vars.read', { names: [name] })
      .then((r) => r.values[name]), 500);
  } finally {
    await other.stop();
  }
});
