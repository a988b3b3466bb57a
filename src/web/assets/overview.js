'use strict';
// The overview: a card per colony, refreshed every 10 s.
async function sparkline(card, colony) {
  const to = Date.now(), from = to - 24 * 3600e3;
  const canvas = card.querySelector('canvas');
  try {
    const data = await getJson('/api/colonies/' + encodeURIComponent(colony) + '/bands?from=' +
      new Date(from).toISOString() + '&to=' + new Date(to).toISOString() + '&points=300');
    drawBands(canvas, data, { small: true, only: ['total', 'hum'] });
  } catch (e) { /* the card shows without it */ }
}

function card(c) {
  const levels = el('div', { class: 'levels' });
  if (c.latest)
    for (const [name, v] of Object.entries(c.latest.levels))
      levels.append(el('span', {}, name + ' ', el('b', {}, v === null ? '–' : v.toFixed(1)), ' dB'));
  const events = el('ul', { class: 'events' });
  for (const e of c.last_events.slice(-5).reverse())
    events.append(el('li', {}, e.utc.slice(11, 19) + ' ' + e.event + (e.detail ? ' (' + e.detail + ')' : '')));
  const box = el('article', { class: 'card', 'data-colony': c.colony },
    el('h2', {}, el('a', { href: c.page }, t('colony') + ' ' + c.colony), ' ', stateBadge(c.state)),
    el('div', { class: 'note' }, t('latest') + (c.latest ? ' · ' + utcText(Date.parse(c.latest.utc), true) : '')),
    levels,
    el('div', { class: 'note' }, t('last24')),
    el('canvas', { width: '300', height: '60' }));
  if (c.timeline) box.append(el('a', { href: c.page }, el('img', { src: c.timeline, alt: t('timeline'), loading: 'lazy' })));
  box.append(events,
    el('div', { class: 'note' }, bytesText(c.free_bytes) + ' ' + t('free') +
      (c.samples_lost_today ? ' · ' + c.samples_lost_today + ' ' + t('lost') : '')));
  return box;
}

async function refresh() {
  try {
    const colonies = await getJson('/api/colonies');
    const list = document.getElementById('colonies');
    list.replaceChildren(...colonies.map(card));
    document.getElementById('empty').hidden = colonies.length > 0;
    for (const c of colonies) sparkline(list.querySelector('[data-colony="' + CSS.escape(c.colony) + '"]'), c.colony);
  } catch (e) { /* tried again at the next refresh */ }
}

refresh();
setInterval(refresh, 10000);
