'use strict';
// Where a plot's ticks go: at round times of the host's clock and at round
// values, as many as the plot's width has room for. Loaded before app.js.

// Steps between time ticks, in s: round minutes, hours, then days.
const TIME_STEPS = [60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400,
  172800];

// Ticks between UNIX times t0 and t1 at multiples of a step of the host's
// local clock (offset: its local time minus UTC, s), at most `most` of them;
// each { t, step }.
function timeTicks(t0, t1, offset, most) {
  const step = TIME_STEPS.find((s) => (t1 - t0) / s <= most) || TIME_STEPS[TIME_STEPS.length - 1];
  const ticks = [];
  for (let local = Math.ceil((t0 + offset) / step) * step; local - offset <= t1; local += step) {
    ticks.push({ t: local - offset, step });
  }
  return ticks;
}

// A round step (1, 2 or 5 times a power of ten) giving about `count` ticks
// over the range, and the range widened to its multiples: { lo, hi, step }.
function valueTicks(lo, hi, count) {
  const rough = (hi - lo) / count;
  const power = 10 ** Math.floor(Math.log10(rough));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough);
  return { lo: Math.floor(lo / step) * step, hi: Math.ceil(hi / step) * step, step };
}
