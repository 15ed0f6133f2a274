'use strict';
// The site's recent signal raises and clears, newest first, from the host's
// signal log (/api/signals): read when the page gets the host's state and
// again whenever a device's active signals change. Uses app.js's helpers
// (url, el, $, hostTextOfUtc, zoneText, hostOffset) once the page runs.

const SIGNAL_LOG_LIMIT = 50;
const signalLog = {
  names: new Map(),   // data id -> device name, for the entries
  active: new Map(),  // data id -> its active signal keys, as last shown
  request: 0,         // only the newest answer is shown
};

// On every state (a start or a reconnect): the log as the host has it now.
function reloadSignalLog() {
  const request = ++signalLog.request;
  fetch(url('/api/signals', { limit: SIGNAL_LOG_LIMIT }))
    .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
    .then((answer) => {
      if (request === signalLog.request) showSignalLog(answer.signals || []);
    })
    .catch(() => {});  // the page's other parts say when the host is unreachable
}

// For each device object the page shows: a change of its active signals
// means a new entry in the log.
function signalLogDevice(dev) {
  signalLog.names.set(dev.data_id, dev.device);
  const keys = (dev.signals || []).map((s) => s.key).join();
  const known = signalLog.active.get(dev.data_id);
  signalLog.active.set(dev.data_id, keys);
  if (known !== undefined && known !== keys) reloadSignalLog();
}

function showSignalLog(entries) {
  $('#signal-log-zone').textContent = `host time, ${zoneText(hostOffset)}`;
  const items = entries.map((e) => {
    const change = e.raised ? 'raised' : 'cleared';
    const li = el('li', change);
    li.dataset.key = e.key;
    li.dataset.change = change;
    li.dataset.dataId = e.data_id;
    li.dataset.t = String(Date.parse(e.time) / 1000);
    li.append(el('span', 'time', hostTextOfUtc(e.time)),
      el('b', 'change', e.raised ? '▲ raised' : '▼ cleared'),
      el('span', 'device', signalLog.names.get(e.data_id) || `data id ${e.data_id}`),
      el('span', 'key', e.key), el('span', 'signal-text', e.text));
    return li;
  });
  if (!items.length) items.push(el('li', 'muted', 'none raised or cleared yet'));
  $('#signal-log-entries').replaceChildren(...items);
}
