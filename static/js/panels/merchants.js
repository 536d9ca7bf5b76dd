// The merchants the terminal may issue receipts for, their customers and bank accounts, as the
// central server sent them (read-only).
import { $, el, setText, mark } from '../dom.js';
import { t, onLanguageChange } from '../i18n.js';
import { serviceSays } from '../answers.js';
import { request } from '../api.js';
import { store, subscribe } from '../store.js';
import { orDash } from '../format.js';

let accounts = new Map(); // TIN → list of accounts, or the text of a failure
let visible = false;
let shownKey = '';
let loading = 0; // the latest load; an older one that answers late is dropped

function table(headKeys, rows) {
  return el(
    'div',
    { className: 'table-wrap' },
    el(
      'table',
      {},
      el('thead', {}, el('tr', {}, headKeys.map((key) => el('th', { scope: 'col' }, t(key))))),
      el('tbody', {}, rows.map((cells) => el('tr', {}, cells.map((cell) => el('td', {}, orDash(cell)))))),
    ),
  );
}

function yesNo(flag) {
  return t(flag ? 'common.yes' : 'common.no');
}

function merchantSection(merchant) {
  const list = accounts.get(merchant.tin);
  let accountPart;
  if (typeof list === 'string') accountPart = el('p', { className: 'error' }, list);
  else if (!list) accountPart = el('p', {}, t('common.working'));
  else if (list.length === 0) accountPart = el('p', {}, t('mer.noAccounts'));
  else
    accountPart = table(
      ['mer.bank', 'mer.accountNo', 'mer.accountName', 'mer.iban'],
      list.map((a) => [a.bankName, a.bankAccountNo, a.bankAccountName, a.iBan]),
    );
  return el(
    'section',
    { className: 'card merchant', 'data-tin': merchant.tin },
    el('h2', {}, `${orDash(merchant.name)} — ${orDash(merchant.tin)}`),
    el('p', {}, `${t('mer.vatPayer')}: ${yesNo(merchant.vatPayer)}`),
    el('h3', {}, t('mer.customers')),
    table(['mer.tin', 'mer.name', 'mer.vatPayer'], (merchant.customers ?? []).map((c) => [c.tin, c.name, yesNo(c.vatPayer)])),
    el('h3', {}, t('mer.accounts')),
    accountPart,
  );
}

function render() {
  const merchants = store.info?.merchants;
  const status = $('#merchants-status');
  if (!store.health?.registered) setText(status, t('mer.unregistered'));
  else if (!Array.isArray(merchants) || merchants.length === 0) setText(status, t('mer.none'));
  else setText(status, '');
  $('#merchants-list').replaceChildren(...(Array.isArray(merchants) ? merchants.map(merchantSection) : []));
}

async function loadAccounts() {
  const merchants = Array.isArray(store.info?.merchants) ? store.info.merchants : [];
  const mine = ++loading;
  const found = new Map();
  accounts = found;
  render();
  await Promise.all(
    merchants.map(async (merchant) => {
      const answer = await request(`/rest/bankAccounts?tin=${encodeURIComponent(merchant.tin)}`);
      // No account is written as null.
      if (answer.ok) found.set(merchant.tin, Array.isArray(answer.data) ? answer.data : []);
      else found.set(merchant.tin, serviceSays(answer));
    }),
  );
  if (mine === loading) render();
}

export function init() {
  // Redrawn when the merchants change, not at every poll.
  subscribe(() => {
    const key = JSON.stringify([store.health?.registered, store.info?.merchants ?? null]);
    if (key === shownKey) return;
    shownKey = key;
    if (visible) loadAccounts();
  });
  onLanguageChange(render);
}

export function shown() {
  visible = true;
  loadAccounts();
}

export function hidden() {
  visible = false;
}
