// A return (cancellation) of a receipt: id and date, a confirmation, then the service's answer.
import { $, setText, mark } from '../dom.js';
import { t, onLanguageChange } from '../i18n.js';
import { serviceSays } from '../answers.js';
import { request } from '../api.js';
import { refreshNow } from '../store.js';

const datePattern = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/;

let pending = null; // the return waiting for its confirmation

function say(text, error = false) {
  const node = $('#return-result');
  setText(node, text);
  mark(node, 'error', error);
}

function fieldError(id, text) {
  const input = $(`#${id}`);
  setText($(`#${id}-error`), text);
  if (text) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

function closeConfirmation() {
  pending = null;
  $('#return-confirm-box').hidden = true;
  $('#return-submit').disabled = false;
}

function ask(event) {
  event.preventDefault();
  const id = $('#return-id').value.trim();
  const date = $('#return-date').value.trim();
  fieldError('return-id', '');
  // A date the service could not read would come back as a decoding error; say it plainly.
  fieldError('return-date', datePattern.test(date) ? '' : t('ret.badDate'));
  if (!datePattern.test(date)) return $('#return-date').focus();
  say('');
  pending = { id, date };
  setText($('#return-confirm-text'), t('ret.confirmText', { id, date }));
  $('#return-confirm-box').hidden = false;
  $('#return-submit').disabled = true;
  $('#return-confirm').focus();
}

async function fileReturn() {
  if (!pending) return;
  const { id, date } = pending;
  $('#return-confirm').disabled = true;
  say(t('ret.working'));
  const answer = await request('/rest/receipt', { method: 'DELETE', body: { id, date } });
  $('#return-confirm').disabled = false;
  closeConfirmation();
  if (answer.ok) {
    say(t('ret.done', { id }));
    $('#return-form').reset();
    refreshNow();
  } else {
    say(serviceSays(answer), true);
  }
  $('#return-id').focus();
}

// The receipts panel hands over the sale on screen.
export function prefillReturn(id, date) {
  closeConfirmation();
  $('#return-id').value = id ?? '';
  $('#return-date').value = date ?? '';
  fieldError('return-date', '');
  say('');
}

export function init() {
  $('#return-form').addEventListener('submit', ask);
  $('#return-confirm').addEventListener('click', fileReturn);
  $('#return-cancel').addEventListener('click', () => {
    closeConfirmation();
    say(t('ret.cancelled'));
    $('#return-submit').focus();
  });
  onLanguageChange(() => {
    if (pending) setText($('#return-confirm-text'), t('ret.confirmText', pending));
    fieldError('return-date', '');
  });
}
