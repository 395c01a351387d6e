// The monitor page: the image's state and task statistics, the variable table with live values
// (write, force, release in place), a live trend of up to 8 variables and a triggered trace.
// Everything goes through the host's JSON-RPC methods over the page's WebSocket.
import { Rpc } from './rpc.js';
import { parseInput, plotValue, showValue, traceCsv } from './values.js';
import { Trend, TraceChart } from './charts.js';

const TABLE_PERIOD_MS = 200;
const TREND_PERIOD_MS = 20;
const MAX_TREND = 8;

const $ = (id) => document.getElementById(id);
const rpc = new Rpc(`ws://${location.host}/ws`);
const trend = new Trend($('trend'));
const traceChart = new TraceChart($('trace'));

let vars = [];              // vars.list
const rows = new Map();     // name -> row elements
let forced = {};            // name -> forced value
let tableSub = null;        // watch subscription ids
let trendSub = null;
let trendNames = [];
let lastTrace = null;

function setBadge(el, text, cls) {
  el.textContent = text;
  el.className = `badge ${cls || ''}`;
}

function cell(tr, text, cls) {
  const td = document.createElement('td');
  if (cls) td.className = cls;
  td.textContent = text;
  tr.append(td);
  return td;
}

// --- header and statistics ------------------------------------------------------------------

async function refreshInfo() {
  const info = await rpc.call('info');
  $('image').textContent = info.image;
  document.title = `${info.image} - plc-host monitor`;
  setBadge($('state'), info.state, info.state === 'running' ? 'ok' : 'busy');
  $('host-info').textContent = `${info.host_version}, ${info.time} time, abi ${info.abi_version}`;
  // The exception state: what stopped the application, where.
  if (info.exception) $('host-info').textContent += ` - exception: ${info.exception.text}`;
}

async function refreshStats() {
  const stats = await rpc.call('stats');
  const body = $('stats').tBodies[0];
  body.replaceChildren();
  for (const t of stats.tasks || []) {
    const tr = document.createElement('tr');
    tr.dataset.task = t.name;
    for (const v of [t.name, t.interval_us, t.cycles, t.exec_us?.p50, t.exec_us?.p99,
      t.exec_us?.max, t.lateness_us?.p50, t.lateness_us?.p99, t.lateness_us?.max, t.overruns]) {
      cell(tr, v ?? '');
    }
    body.append(tr);
  }
  showStEvents(stats.st_events);
}

// The run-time events of a Structured Text image (null for other images): how often each
// happened, and the source line, POU and file of the first.
const ST_EVENTS = [
  ['DivZero', 'division or MOD by zero'],
  ['Bounds', 'index outside the bounds'],
  ['ForStep0', 'FOR with step 0'],
];

function showStEvents(events) {
  const panel = $('st-events');
  panel.hidden = !events;
  if (!events) return;
  const body = $('st-events-table').tBodies[0];
  body.replaceChildren();
  for (const [name, what] of ST_EVENTS) {
    if (!(name in events)) continue;
    const tr = document.createElement('tr');
    tr.dataset.event = name;
    const count = events[name];
    const line = events[`${name}Line`];
    cell(tr, what);
    cell(tr, `StEvents.${name}`, 'name');
    cell(tr, count, count ? 'count nonzero' : 'count');
    cell(tr, count && line ? line : '', 'line');
    cell(tr, count ? events[`${name}Pou`] ?? '' : '', 'pou');
    cell(tr, count ? events[`${name}File`] ?? '' : '', 'file');
    body.append(tr);
  }
}

// --- the variable table ---------------------------------------------------------------------

function globRegExp(glob) {
  if (!/[*?[]/.test(glob)) {
    return new RegExp(glob.replace(/[.+^${}()|\\]/g, '\\$&'), 'i');
  }
  const re = glob.replace(/[.+^${}()|\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp(`^${re}$`, 'i');
}

function visibleNames() {
  const f = $('filter').value.trim();
  const re = f ? globRegExp(f) : null;
  return vars.filter((v) => !re || re.test(v.name)).map((v) => v.name);
}

function buildTable() {
  const body = $('vars').tBodies[0];
  body.replaceChildren();
  rows.clear();
  const shown = new Set(visibleNames());
  for (const v of vars) {
    if (!shown.has(v.name)) continue;
    const tr = document.createElement('tr');
    tr.dataset.name = v.name;
    const trendTd = cell(tr, '');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'trend';
    box.setAttribute('aria-label', `trend ${v.name}`);
    box.checked = trendNames.includes(v.name);
    box.dataset.plottable = String(v.type !== 'STRING' && v.type != null);
    box.disabled = box.dataset.plottable !== 'true' ||
      (!box.checked && trendNames.length >= MAX_TREND);
    box.addEventListener('change', () => toggleTrend(v.name, box.checked));
    trendTd.append(box);
    cell(tr, v.name, 'name');
    cell(tr, v.type ?? '(unknown)', 'type');
    cell(tr, v.location ?? '', 'location');
    const valueTd = cell(tr, '', 'value');
    valueTd.addEventListener('click', () => startEdit(v, valueTd));
    const forcedTd = cell(tr, '', 'forced');
    const actions = cell(tr, '', 'actions');
    const release = document.createElement('button');
    release.type = 'button';
    release.textContent = 'release';
    release.className = 'release';
    release.disabled = true;
    release.addEventListener('click', () => unforce(v.name));
    actions.append(release);
    const msg = cell(tr, '', 'msg');
    rows.set(v.name, { tr, valueTd, forcedTd, release, msg, var: v });
    body.append(tr);
  }
  showForced();
}

// The trace form offers the image's variables: a list to add from, and the trigger's choices.
function offerTraceNames() {
  const add = $('trace-add');
  add.replaceChildren(add.options[0]);
  const names = $('trace-names');
  names.replaceChildren();
  for (const v of vars) {
    if (v.type === 'STRING' || v.size > 8) continue;  // a trace takes at most 8 bytes a variable
    add.append(new Option(v.name, v.name));
    const o = document.createElement('option');
    o.value = v.name;
    names.append(o);
  }
}

$('trace-add').addEventListener('change', () => {
  const name = $('trace-add').value;
  $('trace-add').value = '';
  if (!name) return;
  const list = $('trace-vars').value.split(/[\s,]+/).filter(Boolean);
  if (!list.includes(name)) list.push(name);
  $('trace-vars').value = list.join(',');
});

function showForced() {
  for (const [name, r] of rows) {
    const on = Object.prototype.hasOwnProperty.call(forced, name);
    r.forcedTd.textContent = on ? 'F' : '';
    r.forcedTd.title = on ? `forced to ${showValue(forced[name], r.var.type)}` : '';
    r.tr.classList.toggle('is-forced', on);
    r.release.disabled = !on;
  }
}

function showMessage(name, text) {
  const r = rows.get(name);
  if (r) r.msg.textContent = text;
}

function startEdit(v, td) {
  if (td.querySelector('input')) return;
  const input = document.createElement('input');
  input.value = td.textContent;
  input.setAttribute('aria-label', `value of ${v.name}`);
  const write = document.createElement('button');
  write.type = 'button';
  write.textContent = 'write';
  const force = document.createElement('button');
  force.type = 'button';
  force.textContent = 'force';
  force.disabled = !v.forceable;
  const done = () => {
    td.replaceChildren();
    td.textContent = td.dataset.value ?? '';
  };
  const act = async (method) => {
    const value = parseInput(v.type, input.value);
    showMessage(v.name, '');
    try {
      await rpc.call(method, { values: { [v.name]: value } });
      done();
      if (method === 'vars.force') await refreshForced();
    } catch (e) {
      showMessage(v.name, e.message);
      input.focus();
    }
  };
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') act('vars.write');
    if (ev.key === 'Escape') done();
  });
  write.addEventListener('click', (ev) => { ev.stopPropagation(); act('vars.write'); });
  force.addEventListener('click', (ev) => { ev.stopPropagation(); act('vars.force'); });
  td.replaceChildren(input, write, force);
  input.focus();
  input.select();
}

async function unforce(name) {
  showMessage(name, '');
  try {
    await rpc.call('vars.unforce', { names: [name] });
    await refreshForced();
  } catch (e) {
    showMessage(name, e.message);
  }
}

async function releaseAll() {
  $('vars-msg').textContent = '';
  try {
    await rpc.call('vars.unforce', { all: true });
    await refreshForced();
  } catch (e) {
    $('vars-msg').textContent = e.message;
  }
}

async function refreshForced() {
  forced = (await rpc.call('vars.forced')).forced || {};
  showForced();
}

function showValues(values) {
  for (const [name, value] of Object.entries(values)) {
    const r = rows.get(name);
    if (!r) continue;
    const text = showValue(value, r.var.type);
    r.valueTd.dataset.value = text;
    if (!r.valueTd.querySelector('input')) r.valueTd.textContent = text;
  }
}

async function subscribeTable() {
  if (tableSub !== null) {
    const id = tableSub;
    tableSub = null;
    await rpc.call('watch.unsubscribe', { id }).catch(() => {});
  }
  const names = visibleNames().slice(0, 256);
  if (names.length === 0) return;
  const first = await rpc.call('vars.read', { names });
  showValues(first.values);
  tableSub = (await rpc.call('watch.subscribe', { names, period_ms: TABLE_PERIOD_MS })).id;
}

// --- trend ----------------------------------------------------------------------------------

async function subscribeTrend() {
  if (trendSub !== null) {
    const id = trendSub;
    trendSub = null;
    await rpc.call('watch.unsubscribe', { id }).catch(() => {});
  }
  trend.setNames(trendNames);
  if (trendNames.length === 0) return;
  trendSub = (await rpc.call('watch.subscribe', { names: trendNames, period_ms: TREND_PERIOD_MS }))
    .id;
}

function toggleTrend(name, on) {
  trendNames = on ? [...trendNames, name].slice(0, MAX_TREND) : trendNames.filter((n) => n !== name);
  for (const r of rows.values()) {
    const box = r.tr.querySelector('input.trend');
    box.disabled = box.dataset.plottable !== 'true' ||
      (!box.checked && trendNames.length >= MAX_TREND);
  }
  subscribeTrend().catch((e) => { $('vars-msg').textContent = e.message; });
}

rpc.addEventListener('watch.update', (ev) => {
  const p = ev.detail;
  if (p.error) {
    $('vars-msg').textContent = p.error;
    return;
  }
  if (p.id === tableSub) showValues(p.values);
  if (p.id === trendSub) trend.push(p.time_us, trendNames.map((n) => plotValue(p.values[n])));
});

// --- trace ----------------------------------------------------------------------------------

let tracePoll = null;

function showTraceState(status) {
  const cls = { armed: 'busy', triggered: 'busy', done: 'ok' }[status.state] || '';
  const taken = Array.isArray(status.samples) ? status.samples.length : status.samples;
  const count = status.requested ? ` ${taken}/${status.requested}` : '';
  setBadge($('trace-state'), `${status.state}${count}`, cls);
  $('trace-state').dataset.state = status.state;
}

async function pollTrace() {
  clearTimeout(tracePoll);
  try {
    const status = await rpc.call('trace.status');
    showTraceState(status);
    if (status.state === 'done') {
      await fetchTrace();
      return;
    }
    if (status.state === 'armed' || status.state === 'triggered') {
      tracePoll = setTimeout(pollTrace, 250);
    }
  } catch (e) {
    $('trace-msg').textContent = e.message;
  }
}

async function fetchTrace() {
  lastTrace = await rpc.call('trace.fetch');
  showTraceState(lastTrace);
  traceChart.show(lastTrace, plotValue);
  $('save-csv').disabled = false;
  $('save-png').disabled = false;
}

async function startTrace(ev) {
  ev.preventDefault();
  $('trace-msg').textContent = '';
  const names = $('trace-vars').value.split(/[\s,]+/).filter(Boolean);
  const params = {
    vars: names,
    pre: Number($('trace-pre').value),
    samples: Number($('trace-samples').value),
    every: Number($('trace-every').value),
  };
  const trig = $('trace-trigger').value.trim();
  if (trig) {
    params.trigger = { var: trig, edge: $('trace-edge').value };
    const level = $('trace-level').value.trim();
    if (level !== '') params.trigger.level = Number(level);
  }
  try {
    showTraceState(await rpc.call('trace.start', params));
    pollTrace();
  } catch (e) {
    $('trace-msg').textContent = e.message;
  }
}

async function stopTrace() {
  try {
    showTraceState(await rpc.call('trace.stop'));
  } catch (e) {
    $('trace-msg').textContent = e.message;
  }
}

rpc.addEventListener('trace.done', () => pollTrace());

function download(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

$('save-csv').addEventListener('click', () => {
  if (!lastTrace) return;
  const types = lastTrace.vars.map((n) => vars.find((v) => v.name === n)?.type);
  download(new Blob([traceCsv(lastTrace, types)], { type: 'text/csv' }), 'trace.csv');
});
$('save-png').addEventListener('click', async () => {
  const blob = await traceChart.png();
  if (blob) download(blob, 'trace.png');
});
$('trace-form').addEventListener('submit', startTrace);
$('trace-stop').addEventListener('click', stopTrace);

// --- connection -----------------------------------------------------------------------------

let timers = [];

async function onOpen() {
  setBadge($('conn'), 'connected', 'ok');
  $('vars-msg').textContent = '';
  tableSub = null;
  trendSub = null;
  try {
    await refreshInfo();
    vars = (await rpc.call('vars.list')).vars;
    buildTable();
    offerTraceNames();
    await refreshForced();
    await subscribeTable();
    await subscribeTrend();
    await refreshStats();
    await pollTrace();
  } catch (e) {
    $('vars-msg').textContent = e.message;
  }
  timers.forEach(clearInterval);
  timers = [
    setInterval(() => refreshStats().catch(() => {}), 1000),
    setInterval(() => refreshForced().catch(() => {}), 1000),
    setInterval(() => refreshInfo().catch(() => {}), 5000),
  ];
  document.body.dataset.ready = 'true';
}

rpc.addEventListener('open', onOpen);
rpc.addEventListener('close', () => {
  document.body.dataset.ready = 'false';
  timers.forEach(clearInterval);
  timers = [];
  setBadge($('conn'), 'connection lost, reconnecting', 'bad');
  setBadge($('state'), 'unknown', '');
});

$('filter').addEventListener('input', () => {
  buildTable();
  subscribeTable().catch((e) => { $('vars-msg').textContent = e.message; });
});
$('release-all').addEventListener('click', releaseAll);
