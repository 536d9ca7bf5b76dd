// A stored sale looked up by its id and shown as a receipt with its QR code, ready to print.
import { $, el, setText, mark } from '../dom.js';
import { t, onLanguageChange } from '../i18n.js';
import { unreachable, serviceText } from '../answers.js';
import { request } from '../api.js';
import { store } from '../store.js';
import { money, orDash } from '../format.js';
import { prefillReturn } from './returns.js';

let receipt = null; // the sale on screen

function say(text, error = false) {
  const node = $('#lookup-result');
  setText(node, text);
  mark(node, 'error', error);
}

// Names of the taxpayers the terminal knows, by TIN: merchants and their customers.
function knownNames() {
  const names = new Map();
  for (const merchant of store.info?.merchants ?? []) {
    for (const customer of merchant.customers ?? []) names.set(customer.tin, customer.name);
    names.set(merchant.tin, merchant.name);
  }
  return names;
}

function paymentName(code) {
  const type = (store.info?.paymentTypes ?? []).find((p) => p.code === code);
  return type ? `${type.name} (${code})` : code;
}

function party(tin, names) {
  return names.has(tin) ? `${names.get(tin)} — ${tin}` : orDash(tin);
}

function facts(pairs) {
  return el('dl', { className: 'receipt-facts' }, pairs.filter(([, value]) => value !== undefined && value !== null && value !== '').map(([label, value]) => [el('dt', {}, label), el('dd', {}, value)]));
}

function itemsTable(sub) {
  const items = Array.isArray(sub.items) ? sub.items : [];
  const head = ['rc.item', 'rc.qty', 'rc.unitPrice', 'rc.amount', 'rc.vat', 'rc.cityTax'];
  return el(
    'div',
    { className: 'table-wrap' },
    el(
      'table',
      { className: 'items' },
      // The taxes per item stay on screen; a printed receipt gives them in the totals only.
      el('thead', {}, el('tr', {}, head.map((key, i) => el('th', { scope: 'col', className: i ? (i > 3 ? 'num tax' : 'num') : false }, t(key))))),
      el(
        'tbody',
        {},
        items.map((item) =>
          el(
            'tr',
            {},
            el('td', {}, orDash(item.name), item.barCode ? el('span', { className: 'barcode' }, ` ${item.barCode}`) : null),
            el('td', { className: 'num' }, `${orDash(item.qty)} ${item.measureUnit ?? ''}`.trim()),
            el('td', { className: 'num' }, money(item.unitPrice)),
            el('td', { className: 'num' }, money(item.totalAmount)),
            el('td', { className: 'num tax' }, money(item.totalVAT)),
            el('td', { className: 'num tax' }, money(item.totalCityTax)),
          ),
        ),
      ),
      el(
        'tfoot',
        {},
        el(
          'tr',
          {},
          el('th', { scope: 'row', colspan: 3 }, t('rc.total')),
          el('td', { className: 'num' }, money(sub.totalAmount)),
          el('td', { className: 'num tax' }, money(sub.totalVAT)),
          el('td', { className: 'num tax' }, money(sub.totalCityTax)),
        ),
      ),
    ),
  );
}

function render() {
  const view = $('#receipt-view');
  if (!receipt) {
    view.replaceChildren();
    return;
  }
  const r = receipt;
  const names = knownNames();
  const subs = Array.isArray(r.receipts) ? r.receipts : [];
  const payments = Array.isArray(r.payments) ? r.payments : [];
  const qrUrl = `/rest/receipt/${encodeURIComponent(r.id)}/qr.svg`;
  view.replaceChildren(
    el(
      'article',
      { className: 'receipt', id: 'receipt-doc', 'aria-labelledby': 'receipt-title' },
      el('h2', { id: 'receipt-title' }, t('rc.receipt', { id: r.id })),
      facts([
        [t('rc.merchant'), party(r.merchantTin, names)],
        [t('rc.date'), r.date],
        [t('rc.type'), r.type],
        [t('rc.posNo'), r.posNo],
        [t('rc.customer'), r.customerTin],
        [t('rc.consumer'), r.consumerNo],
      ]),
      subs.map((sub) =>
        el(
          'section',
          { className: 'sub-receipt' },
          el('h3', {}, party(sub.merchantTin, names)),
          facts([
            [t('rc.subId'), sub.id],
            [t('rc.taxType'), sub.taxType],
          ]),
          itemsTable(sub),
        ),
      ),
      facts([
        [t('rc.total'), money(r.totalAmount)],
        [t('rc.vat'), money(r.totalVAT)],
        [t('rc.cityTax'), money(r.totalCityTax)],
      ]),
      payments.length
        ? el(
            'section',
            { className: 'payments' },
            el('h3', {}, t('rc.payments')),
            facts(payments.map((p) => [paymentName(p.code), `${money(p.paidAmount)} (${orDash(p.status)})`])),
          )
        : null,
      r.lottery ? facts([[t('rc.lottery'), el('strong', { className: 'lottery' }, r.lottery)]]) : null,
      el('figure', { className: 'qr' }, el('img', { id: 'receipt-qr', src: qrUrl, alt: t('rc.qrAlt', { id: r.id }), width: 220, height: 220 })),
    ),
    el(
      'div',
      { className: 'actions no-print' },
      el('button', { type: 'button', id: 'print-receipt', className: 'primary', onclick: () => window.print() }, t('rc.print')),
      el(
        'button',
        {
          type: 'button',
          id: 'return-receipt',
          onclick: () => {
            prefillReturn(r.id, r.date);
            window.location.hash = '#returns';
          },
        },
        t('rc.returnIt'),
      ),
    ),
  );
}

async function lookUp(event) {
  event.preventDefault();
  const id = $('#lookup-id').value.trim();
  if (!id) return say(t('rc.enterId'), true);
  say(t('rc.looking'));
  const answer = await request(`/rest/receipt/${encodeURIComponent(id)}`);
  if (answer.ok && answer.data && typeof answer.data === 'object') {
    receipt = answer.data;
    say('');
  } else {
    receipt = null;
    let text;
    if (!answer.reached) text = unreachable(answer);
    else text = answer.status === 404 ? `${t('rc.notFound')} ${serviceText(answer)}` : serviceText(answer);
    say(text, true);
  }
  render();
}

export function init() {
  $('#lookup-form').addEventListener('submit', lookUp);
  onLanguageChange(() => {
    say('');
    render();
  });
}
