// The trend (a live window fed by watch.update) and the trace chart (one fetched trace), both
// on uPlot. Time on the x axis in seconds of the host's clock.
import uPlot from './vendor/uPlot.esm.js';

const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2',
  '#17becf'];

function width(el) {
  return Math.max(320, el.clientWidth || 800);
}

function options(el, names, height) {
  return {
    width: width(el),
    height,
    cursor: { drag: { x: true, y: false } },
    scales: { x: { time: false } },
    axes: [{ label: 's' }, {}],
    series: [
      { label: 'time s', value: (u, v) => (v == null ? '' : v.toFixed(4)) },
      ...names.map((n, i) => ({ label: n, stroke: COLOURS[i % COLOURS.length], width: 1.5,
        paths: uPlot.paths.stepped({ align: 1 }) })),
    ],
  };
}

export class Trend {
  constructor(el, windowSeconds = 10) {
    this.el = el;
    this.window = windowSeconds;
    this.names = [];
    this.plot = null;
    this.data = [[]];
    this.dirty = false;
  }

  setNames(names) {
    this.names = names;
    this.data = [[], ...names.map(() => [])];
    if (this.plot) this.plot.destroy();
    this.plot = null;
    this.el.dataset.points = '0';
    if (names.length === 0) return;
    this.plot = new uPlot(options(this.el, names, 220), this.data, this.el);
  }

  push(timeUs, values) {
    if (!this.plot) return;
    const t = timeUs / 1e6;
    this.data[0].push(t);
    this.names.forEach((n, i) => this.data[i + 1].push(values[i]));
    const cut = this.data[0].findIndex((x) => x >= t - this.window);
    if (cut > 0) this.data.forEach((col) => col.splice(0, cut));
    if (!this.dirty) {
      this.dirty = true;
      requestAnimationFrame(() => {
        this.dirty = false;
        if (!this.plot) return;
        this.plot.setData(this.data);
        this.el.dataset.points = String(this.data[0].length);
      });
    }
  }
}

export class TraceChart {
  constructor(el) {
    this.el = el;
    this.plot = null;
  }

  show(trace, toNumber) {
    if (this.plot) this.plot.destroy();
    const data = [trace.samples.map((s) => s.time_us / 1e6)];
    trace.vars.forEach((_, i) => data.push(trace.samples.map((s) => toNumber(s.values[i]))));
    this.plot = new uPlot(options(this.el, trace.vars, 260), data, this.el);
    this.el.dataset.points = String(trace.samples.length);
  }

  // The chart as a PNG on a white ground (the canvas itself is transparent).
  png() {
    if (!this.plot) return Promise.resolve(null);
    const src = this.plot.ctx.canvas;
    const out = document.createElement('canvas');
    out.width = src.width;
    out.height = src.height;
    const ctx = out.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, out.width, out.height);
    ctx.drawImage(src, 0, 0);
    return new Promise((resolve) => out.toBlob(resolve, 'image/png'));
  }
}
