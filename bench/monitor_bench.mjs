// Benchmark, not a test: plc-host in real time on the example image, first with no page, then
// with the monitor page open in headless chromium (the table of all variables live, a trend
// of 8 variables at 50 Hz), each phase in a fresh host for the same time, in one run. Reports
// the task's lateness p99 of each phase and their ratio, and the host's CPU time per second.
//
//   PLC_HOST_BIN=build/host/host/app/plc-host PLC_EXAMPLE_IMAGE=build/host/app_image.so \
//     node bench/monitor_bench.mjs [seconds per phase, default 10]
// PLC_REALTIME=1 runs both hosts with --realtime (SCHED_FIFO task threads): without it the
// browser on the same machine competes with the task thread for a CPU.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'web', 'package.json'));
const { chromium } = require('playwright-core');

const HOST_BIN = process.env.PLC_HOST_BIN;
const IMAGE = process.env.PLC_EXAMPLE_IMAGE;
const SECONDS = Number(process.argv[2] || 10);
const TICKS = os.constants ? Number(execFileSync('getconf', ['CLK_TCK']).toString()) : 100;

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS;  // utime + stime
}

async function phase(withPage, port) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plc-bench-'));
  const stats = path.join(dir, 'stats.json');
  const proc = spawn(HOST_BIN, ['run', '--image', IMAGE, '--duration', String(SECONDS + 3),
    '--http', String(port), '--stats-json', stats, ...(process.env.PLC_REALTIME ? ['--realtime'] : [])], {
    env: { ...process.env, XDG_RUNTIME_DIR: dir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  await new Promise((resolve) => proc.stderr.on('data', (d) => {
    err += d;
    if (err.includes('online service at')) resolve();
  }));
  const url = fs.readFileSync(path.join(dir, 'plc-host', 'app_image.http'), 'utf8').trim();
  let browser;
  if (withPage) {
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'];
    if (process.getuid() === 0) args.push('--no-sandbox');
    browser = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
      executablePath: process.env.PLC_CHROMIUM ||
        execFileSync('sh', ['-c', 'command -v chromium']).toString().trim(),
      headless: true, args,
    });
    const page = browser.pages()[0] ?? await browser.newPage();
    await page.goto(url);
    await page.locator('body[data-ready="true"]').waitFor();
    for (const n of ['A1', 'A2', 'A3', 'B1', 'B2', 'B3', 'B7', 'B10']) {
      await page.locator(`#vars tr[data-name="${n}"] input.trend`).check();
    }
  }
  const cpu0 = cpuSeconds(proc.pid);
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const cpu = (cpuSeconds(proc.pid) - cpu0) / (Number(process.hrtime.bigint() - t0) / 1e9);
  let points = null;
  if (browser) {
    points = await browser.pages()[0].locator('#trend').getAttribute('data-points');
    await browser.close();
  }
  await new Promise((r) => proc.once('exit', r));
  const task = JSON.parse(fs.readFileSync(stats, 'utf8')).tasks[0];
  fs.rmSync(dir, { recursive: true, force: true });
  return { p99: task.lateness_us.p99, p50: task.lateness_us.p50, cycles: task.cycles, cpu, points };
}

const base = await phase(false, 18471);
const page = await phase(true, 18472);
const fmt = (r) => `lateness p50 ${r.p50} us, p99 ${r.p99} us, ${r.cycles} cycles, ` +
  `host CPU ${(r.cpu * 1000).toFixed(1)} ms/s`;
console.log(`no page:   ${fmt(base)}`);
console.log(`with page: ${fmt(page)} (trend window ${page.points} points)`);
console.log(`lateness p99 ratio ${(page.p99 / Math.max(base.p99, 1)).toFixed(2)} (at most 1.1 asked); ` +
  `serving the page costs ${((page.cpu - base.cpu) * 1000).toFixed(1)} ms CPU per second`);
