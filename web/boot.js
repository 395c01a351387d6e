// Loaded before the page's modules, as a classic script: when a file of the page cannot load
// (a stylesheet, main.js or one of the modules it imports), the modules never run and the page
// would sit at "connecting". This names the missing files instead, from the host's own answers.
(function () {
  'use strict';
  const FILES = ['style.css', 'vendor/uPlot.min.css', 'main.js', 'rpc.js', 'values.js', 'charts.js',
    'vendor/uPlot.esm.js'];
  let reported = false;

  function show(text, missing) {
    const put = () => {
      const p = document.getElementById('load-error');
      if (p) {
        p.textContent = text;
        p.dataset.missing = missing.join(' ');
        p.hidden = false;
      }
      const conn = document.getElementById('conn');
      if (conn) {
        conn.textContent = 'page files missing';
        conn.className = 'badge bad';
      }
    };
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', put);
    } else {
      put();
    }
  }

  async function report() {
    if (reported) return;
    reported = true;
    const missing = [];
    const why = [];
    for (const f of FILES) {
      try {
        const r = await fetch(f, { method: 'HEAD', cache: 'no-store' });
        if (!r.ok) {
          missing.push(f);
          why.push(`${f} (${r.status})`);
        }
      } catch (e) {
        missing.push(f);
        why.push(`${f} (${e.message})`);
      }
    }
    show(missing.length > 0
      ? `The page cannot load: the host does not serve ${why.join(', ')}. ` +
        'Reinstall the runtime, or give plc-host --http-root the folder that holds the page.'
      : 'The page cannot load its scripts.', missing);
  }

  // Load errors do not bubble; they reach the window in the capture phase.
  window.addEventListener('error', (ev) => {
    const t = ev.target;
    if (t && (t.tagName === 'SCRIPT' || t.tagName === 'LINK')) report();
  }, true);
})();
