'use strict';
// The status page. Everything comes from the host itself: the state and its
// changes as server-sent events, the plots from /api/history. No polling, no
// asset from elsewhere, so it works on a site without internet.

const token = new URLSearchParams(location.search).get('token');
const STATES = {
  polling: 'polling', comm_lost: 'communication lost', line_down: 'line down',
  disabled: 'plug-in disabled', starting: 'starting',
};
// States in which the host hears nothing from the controller.
const FAILED = new Set(['comm_lost', 'line_down']);
const TONES = {
  polling: 'ok', up: 'ok', live: 'ok', comm_lost: 'bad', line_down: 'bad', down: 'bad',
  disabled: 'off', off: 'off', starting: 'wait',
};
const WINDOW_POINTS = 2000;  // live points kept before the history is read again
// The host sends a keepalive event this often when nothing else (kHttpKeepalive,
// monitor/status_page/http/http_limits.h). A host that hangs, or a path gone half-open, raises
// no error in the browser: silence for 2.5 times as long is the only sign.
const KEEPALIVE_MS = 15000;
const SILENCE_MS = 2.5 * KEEPALIVE_MS;
const SVG = 'http://www.w3.org/2000/svg';

const cards = new Map();  // device name -> card
const prefs = new Map();  // device name -> chosen keys and window, kept across reconnects
let online = false;
let events = null;        // the open EventSource
let heardAt = 0;          // performance.now() of the last message from the host
let openedAt = 0;         // and of the last (re)open of the stream
let hostClock = null;     // the host's local time, read against performance.now()
// Host local time minus UTC, in s, as the host states it. Every time on the
// page is the host's local time, labelled with this offset: the people on
// site read the host's clock, whatever this computer's zone.
let hostOffset = 0;

function url(path, params = {}) {
  const q = new URLSearchParams(params);
  if (token) q.set('token', token);
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

const $ = (selector, root = document) => root.querySelector(selector);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function badge(node, state, text) {
  node.classList.remove('ok', 'bad', 'off', 'wait');
  node.classList.add(TONES[state] || 'off');
  node.textContent = text;
}

// Values are floats: the shortest text that reads back as the same float,
// as the host prints them (27.4, not 27.399999618530273).
function num(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return String(v);
  const f = Math.fround(v);
  for (let p = 1; p < 10; p++) {
    const t = Number(f.toPrecision(p));
    if (Math.fround(t) === f) return String(t);
  }
  return String(v);
}

function bytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  for (; n >= 1024 && i < units.length - 1; i++) n /= 1024;
  return `${i ? n.toFixed(n < 10 ? 1 : 0) : n} ${units[i]}`;
}

function ago(s) {
  s = Math.max(0, Math.floor(s));
  if (s < 120) return `${s} s ago`;
  if (s < 7200) return `${Math.floor(s / 60)} min ago`;
  if (s < 172800) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

// "2026-12-15 14:20:01" read as if it were UTC: seconds of the host's local clock.
function naive(text) {
  const m = /^(\d+)-(\d+)-(\d+)[ T](\d+):(\d+):(\d+)/.exec(text || '');
  return m ? Date.UTC(m[1], m[2] - 1, m[3], m[4], m[5], m[6]) / 1000 : NaN;
}

function clockText(localSeconds) {
  return new Date(localSeconds * 1000).toISOString().slice(0, 19).replace('T', ' ');
}

function zoneText(offset) {
  const a = Math.abs(offset);
  const two = (n) => String(n).padStart(2, '0');
  return `UTC${offset < 0 ? '−' : '+'}${two(Math.floor(a / 3600))}:${two(Math.floor(a % 3600 / 60))}`;
}

// A stored time ("2026-12-15T10:35:07Z") in the page's convention.
function hostTextOfUtc(text) {
  const t = Date.parse(text);
  return Number.isFinite(t) ? clockText(t / 1000 + hostOffset) : text;
}

function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// --- the host panel ---

function showHost(host) {
  const db = host.database || {};
  $('#db-size').textContent = db.bytes == null ? '–' : bytes(db.bytes);
  $('#db-path').textContent = db.path || '';
  const up = host.upstream || {};
  badge($('#up-state'), up.state, up.state || 'unknown');
  $('#up-broker').textContent = up.state === 'off' ? 'not configured' : up.broker || '';
  $('#up-reason').textContent = up.reason || '';
  const o = up.outbox || {};
  $('#outbox').textContent = up.state === 'off' ? 'no outbox'
    : `${o.size || 0} waiting${o.oldest ? `, oldest ${hostTextOfUtc(o.oldest)}` : ''}, ${o.dropped || 0} dropped`;
}

// Offline, nothing the host said last may look current: the cards' states
// and the host's clock go grey too (style.css).
function showConnection() {
  const node = $('#connection');
  if (online) badge(node, 'live', 'live');
  else badge(node, 'down', 'no connection to the host');
  document.body.classList.toggle('offline', !online);
}

// --- the site's summary and the cards' order ---

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// What a technician must see first: how many devices are not heard from,
// and their cards at the top, whatever their place in the configuration.
function showSummary() {
  const devs = [...cards.values()].map((c) => c.dev);
  const count = {
    polling: devs.filter((d) => d.state === 'polling').length,
    failed: devs.filter((d) => FAILED.has(d.state)).length,
    disabled: devs.filter((d) => d.state === 'disabled').length,
    alarms: devs.reduce((n, d) => n + (d.signals || d.alarms || []).length, 0),
  };
  $('#summary-devices').textContent = plural(devs.length, 'device', 'devices');
  const texts = {
    polling: `${count.polling} polling`,
    failed: `${count.failed} of ${devs.length} not communicating`,
    disabled: `${count.disabled} disabled`,
    alarms: plural(count.alarms, 'alarm active', 'alarms active'),
  };
  for (const node of document.querySelectorAll('#summary [data-count]')) {
    const name = node.dataset.count;
    node.textContent = texts[name];
    node.dataset.value = count[name];
    node.classList.toggle('zero', count[name] === 0);
  }
  const order = [...cards.values()].sort((a, b) =>
    FAILED.has(b.dev.state) - FAILED.has(a.dev.state) || a.index - b.index);
  const shown = [...$('#devices').children];
  if (order.some((c, i) => shown[i] !== c.root)) $('#devices').append(...order.map((c) => c.root));
}

// --- device cards ---

function card(dev) {
  let c = cards.get(dev.device);
  if (c) return c;
  const root = $('#card').content.firstElementChild.cloneNode(true);
  root.dataset.device = dev.device;
  if (!prefs.has(dev.device)) prefs.set(dev.device, { keys: [], seconds: 3600 });
  c = { root, index: cards.size, dev: null, at: 0, doneAt: 0, gaps: [], shown: '', pref: prefs.get(dev.device),
    plot: { times: [], series: {}, sampled: false, pending: null, request: 0, error: '' } };
  for (const b of root.querySelectorAll('.windows button')) {
    b.addEventListener('click', () => {
      c.pref.seconds = Number(b.dataset.seconds);
      loadHistory(c);
    });
  }
  cards.set(dev.device, c);
  $('#devices').append(root);
  return c;
}

function shownKeys(dev) {
  return [...new Set([...Object.keys(dev.values || {}), ...Object.keys(dev.refused || {})])].sort();
}

function showDevice(dev) {
  const c = card(dev);
  const prev = c.dev;
  const now = performance.now();
  const completed = prev && (dev.stats || {}).completed > (prev.stats || {}).completed;
  if (completed) {
    if (c.doneAt) c.gaps = [...c.gaps.slice(-8), (now - c.doneAt) / 1000];
    c.doneAt = now;
  }
  c.dev = dev;
  c.at = now;
  syncClock(dev.time, false);
  const r = c.root;
  r.dataset.state = dev.state;
  $('.name', r).textContent = dev.device;
  $('.data-id', r).textContent = `data id ${dev.data_id}`;
  badge($('.state', r), dev.state, STATES[dev.state] || dev.state);
  showValues(r, dev);
  showAlarms(r, dev);
  showAlarmList(r, dev);
  showHealth(r, dev);

  const keys = shownKeys(dev);
  if (keys.join() !== c.shown) {
    c.shown = keys.join();
    $('.plots', r).hidden = !keys.length;
    const chosen = c.pref.keys.filter((k) => keys.includes(k));
    c.pref.keys = chosen.length ? chosen : keys.slice(0, 1);
    showKeyChoice(c, keys);
    loadHistory(c);
  } else if (completed) {
    addPoint(c, livePoint(dev), false);
    drawPlots(c);
  }
  tickCard(c);
  showSummary();
  signalLogDevice(dev);
  showLines();
}

function showValues(root, dev) {
  const units = dev.units || {};
  const rows = shownKeys(dev).map((key) => {
    const tr = el('tr');
    const cell = el('td', 'value');
    cell.dataset.key = key;
    if (key in (dev.values || {})) {
      cell.textContent = num(dev.values[key]);
    } else {
      cell.textContent = dev.refused[key];
      cell.classList.add('refused');
    }
    tr.append(el('th', '', key), cell, el('td', 'unit', units[key] || ''));
    return tr;
  });
  if (!rows.length) {
    const tr = el('tr');
    tr.append(el('td', 'muted', 'no values shown'));
    rows.push(tr);
  }
  $('.values tbody', root).replaceChildren(...rows);
}

function showAlarms(root, dev) {
  const signals = dev.signals || (dev.alarms || []).map((key) => ({ key }));
  const items = signals.map((s) => {
    const li = el('li');
    li.append(el('b', 'code', s.code || s.key), el('span', 'signal-name', s.name || ''),
      el('span', 'signal-text', s.text || ''));
    return li;
  });
  if (!items.length) items.push(el('li', 'muted', 'none'));
  $('.alarms', root).replaceChildren(...items);
}

// The controller's own list, each text as its record holds it (an active
// entry keeps its marker), said active or not in words too.
function showAlarmList(root, dev) {
  const items = (dev.alarm_list || []).map((entry) => {
    const li = el('li', entry.active ? 'active' : '');
    li.append(el('span', 'mark', entry.active ? 'active' : 'inactive'),
      el('span', 'alarm-text', entry.text));
    return li;
  });
  if (!items.length) items.push(el('li', 'muted', 'empty'));
  $('.alarm-list', root).replaceChildren(...items);
}

// What the line holds: its devices' interval, or where it carries more than
// that allows, the interval it keeps instead.
function capacityText(cap) {
  if (!cap || cap.holdable_ms == null) return null;
  const s = (ms) => `${(ms / 1000).toFixed(1)} s`;
  return cap.oversubscribed
    ? `oversubscribed: every ${s(cap.holdable_ms)}, not ${s(cap.asked_ms)}`
    : `every ${s(cap.asked_ms)}`;
}

function showHealth(root, dev) {
  const s = dev.stats || {};
  const line = dev.line || {};
  // The counts are this device's own: another device on the line has its own.
  $('.line-heading', root).textContent = line.name ? `this device on line ${line.name}` : 'line';
  // A live line (or gateway) and a silent controller: the fault is at the controller's end.
  const silent = dev.state === 'comm_lost' && line.state === 'up';
  $('.check', root).textContent = silent ? `what to check: the controller's address (${dev.address
  }), the wiring to it and its line settings (${line.settings})` : '';
  // The line's own state and health are in its block (showLines), once.
  $('.health', root).replaceChildren(...healthRows([
    ['rounds completed', s.completed], ['rounds broken', s.broken], ['timeouts', s.timeouts],
    ['CRC/frame errors', s.frame_errors], ['exception replies', s.exceptions],
    ['late replies dropped', s.late_replies], ['write stalls', s.write_stalls],
  ]));
}

// dt/dd pairs of [name, value, class of the value].
function healthRows(rows) {
  return rows.flatMap(([name, v, cls]) => [el('dt', '', name),
    el('dd', cls || '', v == null ? '–' : String(v))]);
}

// One block per line, whichever devices share it: its state, what it holds
// and its own counts, from the newest device object naming it.
function showLines() {
  const lines = new Map();
  for (const c of [...cards.values()].sort((a, b) => a.at - b.at)) {
    const line = c.dev.line || {};
    if (!line.name) continue;
    const devices = lines.has(line.name) ? lines.get(line.name).devices : [];
    lines.set(line.name, { line, devices: [...devices, c.dev.device] });
  }
  const blocks = [...lines.values()].sort((a, b) => a.line.name.localeCompare(b.line.name))
    .map(({ line, devices }) => {
      const block = el('div', 'line-block');
      block.dataset.line = line.name;
      block.dataset.state = line.state || '';
      const held = line.capacity && line.capacity.oversubscribed ? 'bad' : '';
      const health = el('dl', 'health');
      health.append(...healthRows([
        ['state', line.state, line.state === 'up' ? 'good' : 'bad'], ['settings', line.settings],
        ['holds', capacityText(line.capacity), held], ['devices', devices.sort().join(', ')],
        ['write stalls', line.write_stalls], ['stray bytes', line.stray_bytes],
        ['reopened', line.reopened], ['unmatched replies dropped', line.unmatched_replies],
      ]));
      block.append(el('h3', '', `line ${line.name}`), health);
      return block;
    });
  $('#lines').replaceChildren(...blocks);
}

function age(c) {
  return c.dev.age_s == null ? null : c.dev.age_s + (performance.now() - c.at) / 1000;
}

// Stale values never look fresh: anything but polling greys them, and so does
// a round that is late by twice the usual interval between rounds.
function staleReason(c, a) {
  if (!online) return 'no connection to the host';
  if (c.dev.state !== 'polling') return STATES[c.dev.state] || c.dev.state;
  if (a == null) return 'no completed round yet';
  if (c.gaps.length >= 3 && a > 2 * median(c.gaps) + 1) return `no round for ${Math.floor(a)} s`;
  return '';
}

function tickCard(c) {
  const a = age(c);
  const when = c.dev.last_completed ? ` (${c.dev.last_completed})` : '';
  // A record restored from the cache is no new measurement: it says when it was measured.
  $('.age', c.root).textContent = c.dev.restored
    ? `restored from the cache, measured at ${c.dev.measured} ${zoneText(hostOffset)} (${ago(a)})`
    : a == null ? 'no completed round yet' : `last completed round ${ago(a)}${when}`;
  const why = staleReason(c, a);
  c.root.classList.toggle('stale-values', why !== '');
  $('.stale', c.root).textContent = why ? `Values not current: ${why}.` : '';
}

function showKeyChoice(c, keys) {
  const chips = keys.map((key) => {
    const box = el('input');
    box.type = 'checkbox';
    box.checked = c.pref.keys.includes(key);
    box.addEventListener('change', () => {
      const chosen = keys.filter((k) => (k === key ? box.checked : c.pref.keys.includes(k)));
      if (!chosen.length) {
        box.checked = true;
        return;
      }
      c.pref.keys = chosen;
      loadHistory(c);
    });
    const label = el('label', 'chip');
    label.append(box, key);
    return label;
  });
  $('.keys', c.root).replaceChildren(...chips);
}

// --- plots ---

// The point a completed round adds, at the time its history row holds.
function livePoint(dev) {
  return { t: Date.parse(dev.stored_time) / 1000, values: dev.values || {} };
}

function addPoint(c, point, maybeStored) {
  const p = c.plot;
  if (p.pending) {
    p.pending.push(point);
    return;
  }
  const last = p.times[p.times.length - 1];
  // A round seen while the history was on its way may be in the answer already.
  if (!Number.isFinite(point.t) || point.t < last || (maybeStored && point.t <= last)) return;
  p.times.push(point.t);
  for (const key of c.pref.keys) {
    (p.series[key] = p.series[key] || []).push(key in point.values ? point.values[key] : null);
  }
  const from = point.t - c.pref.seconds;
  let old = 0;
  while (p.times[old] < from) old++;
  p.times.splice(0, old);
  for (const key of Object.keys(p.series)) p.series[key].splice(0, old);
  if (p.times.length > WINDOW_POINTS) loadHistory(c);
}

function loadHistory(c) {
  const p = c.plot;
  const request = ++p.request;
  p.pending = [];
  for (const b of c.root.querySelectorAll('.windows button')) {
    b.classList.toggle('on', Number(b.dataset.seconds) === c.pref.seconds);
  }
  const query = { data_id: c.dev.data_id, keys: c.pref.keys.join(','), seconds: c.pref.seconds };
  $('.download', c.root).href = url('/api/history.csv', query);
  fetch(url('/api/history', query))
    .then((r) => r.json().then((body) => (r.ok ? body : Promise.reject(new Error(body.error || r.statusText)))))
    .then((h) => {
      if (request !== p.request) return;
      Object.assign(p, { times: h.times, series: h.series, sampled: h.sampled, error: '' });
      const waiting = p.pending;
      p.pending = null;
      for (const point of waiting) addPoint(c, point, true);
      drawPlots(c);
    })
    .catch((e) => {
      if (request !== p.request) return;
      Object.assign(p, { times: [], series: {}, pending: null, error: e.message });
      drawPlots(c);
    });
}

function drawPlots(c) {
  const charts = c.pref.keys.map((key) => plot(c, key));
  $('.charts', c.root).replaceChildren(...charts);
}

// A time tick's label on the host's clock: the day for day steps, else the minute.
function tickLabel(tick) {
  const text = clockText(tick.t + hostOffset);
  return tick.step >= 86400 ? text.slice(5, 10) : text.slice(11, 16);
}

// Drawn at the width the plot takes on the screen, one unit a pixel, so that
// its labels keep their size on a phone.
function plot(c, key) {
  const W = Math.max(240, Math.round($('.charts', c.root).clientWidth || 560));
  const H = 150, L = 52, R = 12, T = 20, B = 22;
  const { times, series, sampled, error } = c.plot;
  const unit = (c.dev.units || {})[key] || '';
  const ys = series[key] || [];
  const points = times.map((t, i) => [t, ys[i]]).filter(([, y]) => y != null);
  // The points drawn, and the first and last one's time, for a reader to
  // compare with the history.
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, class: 'chart', 'data-key': key,
    'data-points': points.length, 'data-first': points.length ? points[0][0] : '',
    'data-last': points.length ? points[points.length - 1][0] : '' });
  chart.append(svg('text', { x: L, y: 13, class: 'caption' },
    `${key}${unit ? ` (${unit})` : ''}${sampled ? ' · thinned' : ''}`));
  chart.append(svg('rect', { x: L, y: T, width: W - L - R, height: H - T - B, class: 'frame' }));
  if (!points.length) {
    chart.append(svg('text', { x: (W + L) / 2, y: H / 2, class: 'empty' },
      error || 'no rounds in this window'));
    return chart;
  }
  // A window longer than the stored history shows the history, not empty
  // space; at least two minutes, so that a time tick or two fall in it.
  const t1 = times[times.length - 1];
  const t0 = Math.min(Math.max(t1 - c.pref.seconds, times[0]), t1 - 120);
  // The configured bounds are in the range, so their lines are always drawn.
  const bounds = (c.dev.bounds || {})[key];
  const lines = bounds ? [['low', bounds.low], ['high', bounds.high]] : [];
  const values = [...points.map(([, v]) => v), ...lines.map(([, v]) => v)];
  let lo = Math.min(...values);
  let hi = Math.max(...values);
  if (lo === hi) { lo -= 1; hi += 1; }
  const scale = valueTicks(lo, hi, 4);
  const x = (t) => (L + ((t - t0) / (t1 - t0)) * (W - L - R)).toFixed(1);
  const y = (v) => (T + ((scale.hi - v) / (scale.hi - scale.lo)) * (H - T - B)).toFixed(1);
  const digits = Math.max(0, -Math.floor(Math.log10(scale.step)));
  for (let k = 0; scale.lo + k * scale.step <= scale.hi + scale.step / 2; k++) {
    const v = scale.lo + k * scale.step;
    chart.append(svg('line', { x1: L, x2: W - R, y1: y(v), y2: y(v), class: 'grid', 'data-value': v }),
      svg('text', { x: L - 4, y: Number(y(v)) + 4, class: 'axis end value-tick' }, v.toFixed(digits)));
  }
  for (const tick of timeTicks(t0, t1, hostOffset, Math.floor((W - L - R) / 64))) {
    chart.append(svg('line', { x1: x(tick.t), x2: x(tick.t), y1: T, y2: H - B, class: 'grid' }),
      svg('text', { x: x(tick.t), y: H - 6, class: 'axis middle time-tick', 'data-t': tick.t },
        tickLabel(tick)));
  }
  for (const [bound, v] of lines) {
    chart.append(svg('line', { x1: L, x2: W - R, y1: y(v), y2: y(v), class: `threshold ${bound}`,
      'data-bound': bound, 'data-value': v }),
    svg('text', { x: W - R - 3, y: Number(y(v)) + (bound === 'low' ? 12 : -3),
      class: 'axis end threshold-label' }, `${bound} ${v}`));
  }
  let d = '';
  let gap = true;
  times.forEach((t, i) => {
    if (ys[i] == null) { gap = true; return; }
    d += `${gap ? 'M' : 'L'}${x(t)} ${y(ys[i])}`;
    gap = false;
  });
  const [tn, yn] = points[points.length - 1];
  chart.append(svg('path', { d, class: 'line' }),
    svg('circle', { cx: x(tn), cy: y(yn), r: 2.5, class: 'newest' }));
  return chart;
}

// --- access ---

// The page's files need no token, its answers do. A refused event stream
// looks like any broken one in the browser, so a plain request tells them apart.
function checkAccess() {
  fetch(url('/api/state'), { method: 'HEAD' })
    .then((r) => showAccess(r.status !== 401))
    .catch(() => {});
}

function showAccess(granted) {
  const node = $('#problem');
  node.hidden = granted;
  if (!granted) {
    node.replaceChildren('access token missing or wrong: open the address the host printed, with ',
      el('code', '', '?token='));
  }
}

// --- events ---

function hostNow(at = performance.now()) {
  return hostClock.t + Math.max(0, at - hostClock.at) / 1000;
}

// The host's clock, from the times it sends; ticked here in between. A round's
// end only moves it forward; the host's own "now" (state, keepalive) moves it
// back too, beyond the second its text is cut to.
function syncClock(text, isNow) {
  const t = naive(text);
  if (!Number.isFinite(t)) return;
  if (!hostClock || t > hostNow() || (isNow && t < hostNow() - 1)) {
    hostClock = { t, at: performance.now() };
  }
}

function showState(state) {
  syncClock(state.time, true);
  hostOffset = state.utc_offset_s;
  $('#zone').textContent = zoneText(hostOffset);
  showHost(state.host || {});
  cards.clear();
  $('#devices').replaceChildren();
  for (const dev of state.devices || []) showDevice(dev);
  reloadSignalLog();
}

// Offline, the host's time stops where it was last heard from.
function tick() {
  if (hostClock) {
    $('#host-time').textContent = clockText(Math.floor(hostNow(online ? undefined : heardAt)));
  }
  for (const c of cards.values()) tickCard(c);
}

function goOffline() {
  online = false;
  showConnection();
  tick();
}

function connect() {
  if (events) events.close();
  openedAt = performance.now();
  const source = new EventSource(url('/api/events'));
  events = source;
  // Every message says the host is alive, whatever it carries.
  const on = (name, show) => source.addEventListener(name, (e) => {
    heardAt = performance.now();
    show(JSON.parse(e.data));
  });
  on('state', (state) => {
    online = true;
    document.body.classList.remove('loading');
    showAccess(true);
    showConnection();
    showState(state);
    tick();
  });
  on('device', showDevice);
  on('host', showHost);
  on('keepalive', (k) => syncClock(k.time, true));
  source.addEventListener('error', () => {
    goOffline();
    checkAccess();
    // A refused connection (e.g. a wrong token) is not retried by the browser.
    if (source.readyState === EventSource.CLOSED) {
      setTimeout(() => { if (events === source) connect(); }, 5000);
    }
  });
}

// Silence since the last message (or the last reopen, which may itself hang
// on a stopped host): greyed as offline, and the stream opened anew.
function watchdog() {
  if (performance.now() - Math.max(heardAt, openedAt) <= SILENCE_MS) return;
  connect();
  goOffline();
}

// Plots are drawn to the pixel: a new width draws them anew.
let drawnWidth = innerWidth;
addEventListener('resize', () => {
  if (innerWidth === drawnWidth) return;
  drawnWidth = innerWidth;
  for (const c of cards.values()) drawPlots(c);
});

connect();
setInterval(() => {
  watchdog();
  tick();
}, 1000);
