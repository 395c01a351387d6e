// Values as the host sends them (typed JSON) to text for the table and back. The host checks
// every value it receives against the variable's type and range; this only turns what the user
// typed into the JSON the host expects.

const INTEGER = new Set(['SINT', 'INT', 'DINT', 'USINT', 'UINT', 'UDINT', 'BYTE', 'WORD', 'DWORD']);
const WIDE = new Set(['LINT', 'ULINT', 'LWORD']);  // decimal strings: beyond 2^53
const FLOAT = new Set(['REAL', 'LREAL']);

// The shortest decimal that reads back to the same REAL (a 32-bit float): the host's double
// of a REAL may carry the float's binary tail (64.76000213623047); 64.76 is the same REAL.
export function formatReal(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return String(value);
  const f = Math.fround(value);
  if (f === 0) return Object.is(f, -0) ? '-0' : '0';
  for (let digits = 1; digits <= 9; digits++) {
    const text = f.toPrecision(digits);
    if (Math.fround(Number(text)) === f) return String(Number(text));
  }
  return String(f);
}

// A value for the table; REAL at its shortest, LREAL as JavaScript prints a double (already
// the shortest text that reads back to it).
export function showValue(value, type) {
  if (value === true) return 'TRUE';
  if (value === false) return 'FALSE';
  if (value === null || value === undefined) return '';
  if (type === 'REAL') return formatReal(value);
  return String(value);
}

// What the user typed, as the JSON value for a variable of `type`.
export function parseInput(type, text) {
  const t = text.trim();
  if (type === 'BOOL') {
    const u = t.toUpperCase();
    if (u === 'TRUE' || u === '1') return true;
    if (u === 'FALSE' || u === '0') return false;
    return t;  // the host names what is wrong with it
  }
  if (INTEGER.has(type) || FLOAT.has(type)) {
    if (FLOAT.has(type) && ['NaN', 'Inf', '-Inf'].includes(t)) return t;
    const n = Number(t);
    return t !== '' && Number.isFinite(n) ? n : t;
  }
  if (WIDE.has(type)) return t;
  return type === 'STRING' ? text : t;
}

// A value as a number for a chart: BOOL 0/1, numbers as they are, others not drawn.
export function plotValue(value) {
  if (value === true) return 1;
  if (value === false) return 0;
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && /^-?\d+(\.\d+)?$/.test(value)) return Number(value);
  return null;
}

// A trace as CSV, the columns of `plc-host trace --csv`: time_us, cycle, then each variable.
// `types[i]` is the type of `trace.vars[i]` (REALs at their shortest).
export function traceCsv(trace, types = []) {
  const lines = [['time_us', 'cycle', ...trace.vars].join(',')];
  for (const s of trace.samples) {
    lines.push([s.time_us, s.cycle, ...s.values.map((v, i) => csvValue(v, types[i]))].join(','));
  }
  return lines.join('\n') + '\n';
}

function csvValue(v, type) {
  if (type === 'REAL' && typeof v === 'number') return formatReal(v);
  return typeof v === 'string' ? v : JSON.stringify(v);
}
