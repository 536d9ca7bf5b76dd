// How times, durations and amounts read on the screen.
import { t } from './i18n.js';

const pad = (n) => String(n).padStart(2, '0');

// A moment as the shop's clock shows it: 2024-03-05 14:07:09.
export function localTime(date) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return t('common.none');
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
  );
}

// A time the service wrote with its zone offset, or null.
export function parseTime(text) {
  if (typeof text !== 'string' || text === '') return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

// "2 d 5 h", "3 h 12 min", "4 min 10 s": the two largest units that are not zero.
export function duration(totalSeconds) {
  let rest = Math.max(0, Math.floor(totalSeconds));
  const parts = [];
  for (const [unit, size] of [['dur.days', 86400], ['dur.hours', 3600], ['dur.minutes', 60], ['dur.seconds', 1]]) {
    const n = Math.floor(rest / size);
    rest -= n * size;
    if (n > 0 || (parts.length === 0 && size === 1)) parts.push(t(unit, { n }));
    if (parts.length === 2) break;
  }
  return parts.join(' ');
}

// An amount with two decimals and grouped thousands; a value that is no number as it came.
export function money(value) {
  const n = typeof value === 'number' ? value : Number(value);
  if (value === null || value === undefined || value === '' || !Number.isFinite(n))
    return value === null || value === undefined ? '' : String(value);
  return n.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 }).replace(/,/g, '\u202f');
}

// A value for a table cell: the dash for nothing.
export function orDash(value) {
  return value === null || value === undefined || value === '' ? t('common.none') : String(value);
}
