'use strict';
// A colony's page: live rows (painted by the server, only copied here), band
// chart, timeline, events and recordings.
const LABEL = T.colony_label;
const API = '/api/colonies/' + encodeURIComponent(LABEL);

// --- live spectrogram: the newest row at the top ------------------------------
const live = document.getElementById('live');
const liveG = live.getContext('2d');
liveG.fillStyle = '#000';
liveG.fillRect(0, 0, live.width, live.height);
const rowTimes = [];  // time of each canvas row, top first
let rowsShown = 0;

function drawTimes() {
  const c = document.getElementById('live-times'), g = c.getContext('2d');
  g.fillStyle = '#000'; g.fillRect(0, 0, c.width, c.height);
  g.fillStyle = '#ccc'; g.font = '10px sans-serif';
  let last = null;
  for (let y = 0; y < rowTimes.length; y++) {
    const s = Math.floor(rowTimes[y] / 1000);
    if (last !== null && s !== last && s % 1 === 0) {
      g.fillRect(0, y, 4, 1);
      if (y > 6 && y < c.height - 2 && s % 2 === 0) g.fillText(utcText(rowTimes[y]), 6, y + 4);
    }
    last = s;
  }
}

function drawScale(scale) {
  const c = document.getElementById('live-scale'), g = c.getContext('2d');
  g.fillStyle = '#000'; g.fillRect(0, 0, c.width, c.height);
  g.fillStyle = '#ccc'; g.font = '10px sans-serif';
  live.dataset.grid = scale.grid.map(p => p.x).join(',');
  for (const p of scale.grid) {
    const major = p.hz % 1000 === 0;
    g.fillRect(p.x, 0, 1, major ? 6 : 3);
    if (major && p.hz % 2000 === 0) {
      const text = p.hz === 0 ? '0' : (p.hz / 1000) + 'k';
      g.fillText(text, Math.min(Math.max(0, p.x - 6), c.width - 14), 17);
    }
  }
  g.fillText('Hz', c.width - 14, 17);
  live.dataset.rate = String(scale.rate);
}

function addRows(batch) {
  const bytes = Uint8Array.from(atob(batch.rgb), ch => ch.charCodeAt(0));
  const n = batch.t.length, w = batch.width;
  const image = liveG.createImageData(w, n);
  // Rows arrive oldest first; the newest goes on top.
  for (let r = 0; r < n; r++) {
    const src = (n - 1 - r) * w * 3, dst = r * w * 4;
    for (let x = 0; x < w; x++) {
      image.data[dst + 4 * x] = bytes[src + 3 * x];
      image.data[dst + 4 * x + 1] = bytes[src + 3 * x + 1];
      image.data[dst + 4 * x + 2] = bytes[src + 3 * x + 2];
      image.data[dst + 4 * x + 3] = 255;
    }
  }
  liveG.drawImage(live, 0, n);
  liveG.putImageData(image, 0, 0);
  for (let r = 0; r < n; r++) rowTimes.unshift(batch.t[r]);
  rowTimes.length = Math.min(rowTimes.length, live.height);
  rowsShown += n;
  live.dataset.rows = String(rowsShown);
  // From the sound of the newest row (its block's first sample) to its pixels.
  live.dataset.latency = String(Date.now() - batch.t[n - 1]);
  drawTimes();
}

function startLive() {
  const note = document.getElementById('live-note');
  const source = new EventSource(API + '/live');
  source.addEventListener('scale', e => drawScale(JSON.parse(e.data)));
  source.addEventListener('rows', e => { addRows(JSON.parse(e.data)); note.textContent = ''; });
  source.addEventListener('source', e => { if (!JSON.parse(e.data).live) note.textContent = t('live.waiting'); });
}

// --- band chart -----------------------------------------------------------------
const chart = document.getElementById('chart');
let shown = null, shownData = null, dragFrom = null, resizing = null;

// The chart is drawn for its size: again when that changes (a phone turned).
window.addEventListener('resize', () => {
  clearTimeout(resizing);
  resizing = setTimeout(() => { if (shownData) shown = drawBands(chart, shownData); }, 150);
});

function localInput(ms) {
  const d = new Date(ms);
  return new Date(ms - d.getTimezoneOffset() * 60e3).toISOString().slice(0, 16);
}

async function showRange(from, to) {
  const points = Math.max(100, Math.min(4000, Math.round(chart.clientWidth * 1.5)));
  try {
    const data = await getJson(API + '/bands?from=' + new Date(from).toISOString() + '&to=' +
      new Date(to).toISOString() + '&points=' + points);
    shownData = data;
    shown = drawBands(chart, data);
    document.getElementById('from').value = localInput(from);
    document.getElementById('to').value = localInput(to);
  } catch (e) { /* left as it was */ }
}

function chartTime(event) {
  if (!shown) return null;
  const r = chart.getBoundingClientRect();
  const x = Math.min(Math.max(event.clientX - r.left, shown.plot.l), shown.plot.r);
  return shown.x0 + (x - shown.plot.l) / (shown.plot.r - shown.plot.l) * (shown.x1 - shown.x0);
}

chart.addEventListener('pointerdown', e => { dragFrom = chartTime(e); chart.setPointerCapture(e.pointerId); });
chart.addEventListener('pointerup', e => {
  const to = chartTime(e);
  if (dragFrom !== null && to !== null && Math.abs(to - dragFrom) > 60e3)
    showRange(Math.min(dragFrom, to), Math.max(dragFrom, to));
  dragFrom = null;
});
chart.addEventListener('dblclick', () => showRange(Date.now() - 24 * 3600e3, Date.now()));
document.getElementById('r24').addEventListener('click', () => showRange(Date.now() - 24 * 3600e3, Date.now()));
document.getElementById('r7d').addEventListener('click', () => showRange(Date.now() - 7 * 24 * 3600e3, Date.now()));
document.getElementById('rshow').addEventListener('click', () => {
  const from = Date.parse(document.getElementById('from').value), to = Date.parse(document.getElementById('to').value);
  if (from < to) showRange(from, to);
});

// --- the day: timeline, events, recordings ------------------------------------------
let timelines = [];

async function showDay(date) {
  const img = document.getElementById('timeline');
  img.hidden = true;
  if (timelines.includes(date)) {
    img.onload = () => { img.hidden = false; };
    img.src = API + '/timeline?date=' + date;
  }
  try {
    const ev = await getJson(API + '/events?date=' + date);
    const body = document.querySelector('#events tbody');
    body.replaceChildren(...ev.events.slice().reverse().map(e =>
      el('tr', {}, el('td', {}, e.utc.slice(11, 23)), el('td', {}, e.event), el('td', {}, e.detail))));
    if (!ev.events.length) body.append(el('tr', {}, el('td', { colspan: '3' }, t('none'))));
  } catch (e) { /* none */ }
  try {
    const seg = await getJson(API + '/segments?date=' + date);
    const body = document.querySelector('#segments tbody');
    body.replaceChildren(...seg.segments.slice().reverse().map(s =>
      el('tr', {}, el('td', {}, s.start ? s.start.slice(11, 19) : s.name), el('td', {}, secondsText(s.seconds)),
        el('td', {}, bytesText(s.bytes)),
        el('td', {}, el('audio', { controls: '', preload: 'metadata', src: s.url, 'data-seconds': String(s.seconds) }), ' ',
          el('a', { href: s.url + '?download=1', download: s.name }, t('download'))))));
    if (!seg.segments.length) body.append(el('tr', {}, el('td', { colspan: '4' }, t('none'))));
  } catch (e) { /* none */ }
}

async function start() {
  try {
    const st = await getJson(API + '/status');
    document.getElementById('state').replaceWith(stateBadge(st.shown_state));
  } catch (e) { /* no badge */ }
  const select = document.getElementById('date');
  try {
    const d = await getJson(API + '/dates');
    timelines = d.timelines;
    select.replaceChildren(...d.dates.map(x => el('option', { value: x }, x)));
    if (d.dates.length) showDay(d.dates[0]);
  } catch (e) { /* none */ }
  select.addEventListener('change', () => showDay(select.value));
  // A range in the address (#from=TIME&to=TIME) is shown first.
  const hash = new URLSearchParams(location.hash.slice(1));
  const from = Date.parse(hash.get('from')), to = Date.parse(hash.get('to'));
  if (from < to) showRange(from, to); else showRange(Date.now() - 24 * 3600e3, Date.now());
  startLive();
}

start();
