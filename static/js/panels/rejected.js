// Receipts the central server rejected, with its reasons, and a resend per receipt.
import { $, el, setText, mark } from '../dom.js';
import { t, onLanguageChange } from '../i18n.js';
import { serviceSays } from '../answers.js';
import { request } from '../api.js';
import { store, subscribe } from '../store.js';
import { orDash } from '../format.js';

const resendTimeoutMs = 30000;

let rows = [];
let countSeen = null;
let visible = false;

function say(text, error = false, where = '#rejected-status') {
  const node = $(where);
  setText(node, text);
  mark(node, 'error', error);
}

async function resend(id, button) {
  button.disabled = true;
  setText(button, t('rej.resending'));
  const answer = await request(`/rest/receipt/invalid/send/${encodeURIComponent(id)}`, { timeoutMs: resendTimeoutMs });
  if (answer.ok) say(`${id}: ${t('rej.resent')}`, false, '#rejected-result');
  else say(`${id}: ${serviceSays(answer)}`, true, '#rejected-result');
  await load();
}

function row(receipt) {
  const id = String(receipt.id ?? '');
  return el(
    'tr',
    { 'data-id': id },
    el('td', {}, el('code', {}, id)),
    el('td', {}, orDash(receipt.merchantTIN)),
    el('td', { className: 'reason' }, orDash(receipt.errorMsg)),
    el('td', { className: 'num' }, orDash(receipt.tryNum)),
    el('td', {}, orDash(receipt.createdDate)),
    el('td', {}, orDash(receipt.sentDate)),
    el(
      'td',
      {},
      el('button', { type: 'button', className: 'resend', 'aria-label': t('rej.resendLabel', { id }), onclick: (e) => resend(id, e.currentTarget) }, t('rej.resend')),
    ),
  );
}

function render() {
  $('#rejected-table tbody').replaceChildren(...rows.map(row));
  $('#rejected-table').hidden = rows.length === 0;
}

async function load() {
  const answer = await request('/rest/receipt/invalid/list');
  if (!answer.ok || !Array.isArray(answer.data)) {
    say(serviceSays(answer), true);
    return;
  }
  rows = answer.data.filter((r) => r && typeof r === 'object');
  render();
  say(rows.length ? t('rej.count', { n: rows.length }) : t('rej.none'));
}

export function init() {
  // The list follows the count of the health report while it is on screen.
  subscribe(() => {
    const count = store.health?.receipts?.rejected ?? null;
    if (visible && count !== countSeen) load();
    countSeen = count;
  });
  onLanguageChange(() => {
    say('', false, '#rejected-result');
    render();
    if (visible) load();
  });
}

export function shown() {
  visible = true;
  load();
}

export function hidden() {
  visible = false;
}
