// Exchange services: the list, and adding, editing and deleting one, with the registry's
// messages beside the field they concern.
import { $, el, setText, mark } from '../dom.js';
import { t, onLanguageChange } from '../i18n.js';
import { serviceSays } from '../answers.js';
import { request } from '../api.js';
import { orDash } from '../format.js';

// The form's inputs by the field names the service's messages quote ("url" is exchangeUrl).
const inputs = {
  order: 'ex-order',
  name: 'ex-name',
  code: 'ex-code',
  type: 'ex-type',
  status: 'ex-status',
  url: 'ex-url',
  exchangeUrl: 'ex-url',
  timeOut: 'ex-timeout',
};

let services = [];
let editing = null; // the order of the service in the form, null when adding
let deleting = null; // the order whose deletion waits for a confirmation

function say(where, text, error = false) {
  const node = $(where);
  setText(node, text);
  mark(node, 'error', error);
}

function clearFieldErrors() {
  for (const id of new Set(Object.values(inputs))) {
    setText($(`#${id}-error`), '');
    $(`#${id}`).removeAttribute('aria-invalid');
  }
}

// The field a refusal concerns: the answer's `path` when it names one, else the first quoted
// field name in the message.
function fieldOf(answer) {
  const path = typeof answer.data?.path === 'string' ? answer.data.path.replace(/^.*[.\/]/, '') : '';
  if (Object.hasOwn(inputs, path)) return inputs[path];
  for (const [, name] of answer.message.matchAll(/"(\w+)"/g)) if (Object.hasOwn(inputs, name)) return inputs[name];
  return null;
}

function formValues() {
  const number = (id) => {
    const value = $(`#${id}`).value.trim();
    return value === '' ? 0 : Number(value);
  };
  const code = $('#ex-code').value.trim();
  return {
    order: number('ex-order'),
    name: $('#ex-name').value,
    code: code === '' ? null : code,
    type: $('#ex-type').value,
    status: $('#ex-status').value,
    exchangeUrl: $('#ex-url').value.trim(),
    timeOut: number('ex-timeout'),
  };
}

function fillForm(service) {
  $('#ex-order').value = service?.order ?? '';
  $('#ex-name').value = service?.name ?? '';
  $('#ex-code').value = service?.code ?? '';
  $('#ex-type').value = service?.type ?? 'SEND_ONLY';
  $('#ex-status').value = service?.status ?? 'ACTIVE';
  $('#ex-url').value = service?.exchangeUrl ?? '';
  $('#ex-timeout').value = service?.timeOut ?? 30000;
}

function setMode(order) {
  editing = order;
  setText($('#exchange-form-heading'), order === null ? t('ex.add') : t('ex.editing', { order }));
  $('#exchange-cancel').hidden = order === null;
}

function startEdit(service) {
  clearFieldErrors();
  fillForm(service);
  setMode(service.order);
  say('#exchange-result', '');
  $('#ex-name').focus();
}

function cancelEdit() {
  clearFieldErrors();
  fillForm(null);
  setMode(null);
}

async function save(event) {
  event.preventDefault();
  clearFieldErrors();
  const body = formValues();
  const target = editing === null ? '/rest/exchanges' : `/rest/exchanges/${encodeURIComponent(editing)}`;
  const answer = await request(target, { method: editing === null ? 'POST' : 'PUT', body });
  if (answer.ok) {
    say('#exchange-result', t('ex.saved', { name: body.name }));
    cancelEdit();
    await load();
    return;
  }
  const field = answer.reached ? fieldOf(answer) : null;
  if (field) {
    // The service's own words, beside the field they are about.
    setText($(`#${field}-error`), answer.message);
    $(`#${field}`).setAttribute('aria-invalid', 'true');
    $(`#${field}`).focus();
    say('#exchange-result', t('ex.fix'), true);
  } else {
    say('#exchange-result', serviceSays(answer), true);
  }
}

async function remove(service) {
  const answer = await request(`/rest/exchanges/${encodeURIComponent(service.order)}`, { method: 'DELETE' });
  deleting = null;
  if (answer.ok) {
    say('#exchange-result', t('ex.deleted', { name: service.name }));
    if (editing === service.order) cancelEdit();
  } else {
    say('#exchange-result', serviceSays(answer), true);
  }
  await load();
}

function actions(service) {
  if (deleting === service.order) {
    return [
      el('span', { className: 'confirm-text' }, t('ex.confirmDelete', { name: service.name })),
      ' ',
      el('button', { type: 'button', className: 'danger confirm-delete', onclick: () => remove(service) }, t('common.delete')),
      ' ',
      el('button', { type: 'button', onclick: () => { deleting = null; render(); } }, t('common.cancel')),
    ];
  }
  return [
    el('button', { type: 'button', className: 'edit', 'aria-label': t('ex.editLabel', { name: service.name }), onclick: () => startEdit(service) }, t('common.edit')),
    ' ',
    el(
      'button',
      {
        type: 'button',
        className: 'delete',
        'aria-label': t('ex.deleteLabel', { name: service.name }),
        onclick: () => {
          deleting = service.order;
          render();
          document.querySelector(`tr[data-order="${service.order}"] .confirm-delete`)?.focus();
        },
      },
      t('common.delete'),
    ),
  ];
}

function render() {
  $('#exchange-table tbody').replaceChildren(
    ...services.map((s) =>
      el(
        'tr',
        { 'data-order': s.order },
        el('td', { className: 'num' }, orDash(s.order)),
        el('td', {}, orDash(s.name)),
        el('td', {}, orDash(s.code)),
        el('td', {}, orDash(s.type)),
        el('td', {}, orDash(s.status)),
        el('td', { className: 'url' }, orDash(s.exchangeUrl)),
        el('td', { className: 'num' }, orDash(s.timeOut)),
        el('td', { className: 'row-actions' }, actions(s)),
      ),
    ),
  );
  $('#exchange-table').hidden = services.length === 0;
  say('#exchange-status', services.length ? '' : t('ex.none'));
}

async function load() {
  const answer = await request('/rest/exchanges');
  if (!answer.ok || !Array.isArray(answer.data)) {
    say('#exchange-status', serviceSays(answer), true);
    return;
  }
  services = answer.data.filter((s) => s && typeof s === 'object');
  render();
}

export function init() {
  $('#exchange-form').addEventListener('submit', save);
  $('#exchange-cancel').addEventListener('click', () => {
    cancelEdit();
    say('#exchange-result', '');
  });
  onLanguageChange(() => {
    setMode(editing);
    render();
  });
}

export function shown() {
  load();
}
