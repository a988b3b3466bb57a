'use strict';
// Shared by the pages: their strings, JSON fetches, formatting, and the band
// chart (a canvas, lines broken where rows are missing).
const T = JSON.parse(document.getElementById('i18n').textContent);

function t(key) { return T[key] !== undefined ? T[key] : key; }

async function getJson(url) {
  const r = await fetch(url, { credentials: 'same-origin' });
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
}

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

function stateBadge(state) {
  return el('span', { class: 'state ' + state }, t('state.' + state));
}

function bytesText(n) {
  if (n === null || n === undefined) return '–';
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) { n /= 1000; i++; }
  return n.toFixed(i ? 1 : 0) + ' ' + units[i];
}

function secondsText(s) {
  const m = Math.floor(s / 60), r = s - 60 * m;
  return m + ':' + r.toFixed(1).padStart(4, '0');
}

function utcText(ms, withDate) {
  const iso = new Date(ms).toISOString();
  return withDate ? iso.slice(0, 10) + ' ' + iso.slice(11, 19) : iso.slice(11, 19);
}

const BAND_COLOURS = ['#1f77b4', '#2ca02c', '#d62728', '#9467bd', '#333333', '#8c564b', '#e377c2', '#17becf'];

// Draws the series of `data` (the bands API's answer) on `canvas`, only the
// bands in `only` when given. Consecutive points further apart than 1.5
// steps are not joined. Returns {points, gaps, x0, x1, plot} for zooming.
function drawBands(canvas, data, options) {
  const opts = options || {};
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || canvas.width, h = canvas.clientHeight || canvas.height;
  canvas.width = Math.round(w * dpr);
  canvas.height = Math.round(h * dpr);
  const g = canvas.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  const small = !!opts.small;
  const plot = small ? { l: 2, r: w - 2, t: 2, b: h - 2 } : { l: 44, r: w - 8, t: 8, b: h - 38 };
  const x0 = Date.parse(data.from), x1 = Date.parse(data.to);
  const bands = data.bands.map((name, i) => ({ name, i })).filter(b => !opts.only || opts.only.includes(b.name));
  let lo = Infinity, hi = -Infinity;
  for (const row of data.rows)
    for (const b of bands) {
      const v = row[b.i + 1];
      if (v !== null && v > -199) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    }
  if (!isFinite(lo)) { lo = -100; hi = 0; }
  lo = Math.floor(lo / 10) * 10; hi = Math.ceil(hi / 10) * 10;
  if (hi - lo < 10) hi = lo + 10;
  const X = ms => plot.l + (ms - x0) / (x1 - x0) * (plot.r - plot.l);
  const Y = v => plot.b - (Math.max(v, lo) - lo) / (hi - lo) * (plot.b - plot.t);
  if (!small) {
    g.strokeStyle = '#ddd'; g.fillStyle = '#555'; g.font = '11px sans-serif'; g.lineWidth = 1;
    for (let v = lo; v <= hi; v += 10) {
      g.beginPath(); g.moveTo(plot.l, Y(v) + .5); g.lineTo(plot.r, Y(v) + .5); g.stroke();
      g.fillText(v + ' dB', 2, Y(v) + 4);
    }
    const span = x1 - x0, hour = 3600e3;
    const stepMs = [60e3, 300e3, 900e3, hour, 3 * hour, 6 * hour, 12 * hour, 24 * hour, 48 * hour, 168 * hour]
      .find(s => span / s <= Math.max(2, (plot.r - plot.l) / 90)) || 720 * hour;
    for (let m = Math.ceil(x0 / stepMs) * stepMs; m <= x1; m += stepMs) {
      g.beginPath(); g.moveTo(X(m) + .5, plot.t); g.lineTo(X(m) + .5, plot.b); g.stroke();
      const label = stepMs >= 24 * hour ? utcText(m, true).slice(5, 10) : utcText(m).slice(0, 5);
      g.fillText(label, X(m) - 14, plot.b + 14);
    }
  }
  let gaps = 0;
  const step = Math.max(1, data.step_ms);
  g.lineWidth = small ? 1 : 1.5;
  for (const b of bands) {
    g.strokeStyle = BAND_COLOURS[b.i % BAND_COLOURS.length];
    g.beginPath();
    let prev = null;
    for (const row of data.rows) {
      const v = row[b.i + 1];
      if (v === null) { prev = null; continue; }
      const joined = prev !== null && row[0] - prev <= 1.5 * step;
      if (prev !== null && !joined && b === bands[0]) gaps++;
      if (joined) g.lineTo(X(row[0]), Y(v)); else { g.moveTo(X(row[0]), Y(v)); g.lineTo(X(row[0]) + 1, Y(v)); }
      prev = row[0];
    }
    g.stroke();
  }
  if (!small) {
    let lx = plot.l;
    g.font = '12px sans-serif';
    for (const b of bands) {
      g.fillStyle = BAND_COLOURS[b.i % BAND_COLOURS.length];
      g.fillRect(lx, h - 14, 10, 10);
      g.fillStyle = '#222';
      g.fillText(b.name, lx + 13, h - 5);
      lx += g.measureText(b.name).width + 30;
    }
  }
  canvas.dataset.points = String(data.rows.length);
  canvas.dataset.gaps = String(gaps);
  return { points: data.rows.length, gaps, x0, x1, plot };
}
