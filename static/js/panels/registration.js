// Registration of an unregistered terminal: the operator signs in at the identity server the
// service names, picks one of the operators the central server lists for the user, and the
// service registers the terminal. The token lives in this module's memory only.
import { $, el, setText, mark } from '../dom.js';
import { t, onLanguageChange } from '../i18n.js';
import { serviceSays } from '../answers.js';
import { request } from '../api.js';
import { store, subscribe, refreshNow } from '../store.js';

const registrationTimeoutMs = 90000;

let token = '';
let operators = null; // the list offered after signing in

function say(text, { error = false } = {}) {
  const result = $('#reg-result');
  setText(result, text);
  mark(result, 'error', error);
}

function forget() {
  token = '';
  operators = null;
}

function tokenUrl(settings) {
  let base = String(settings['auth-server-url'] ?? '');
  if (!base.endsWith('/')) base += '/';
  return `${base}realms/${encodeURIComponent(settings.realm ?? '')}/protocol/openid-connect/token`;
}

async function identitySettings() {
  const answer = await request('/rest/keycloak.json');
  if (!answer.ok || !answer.data || typeof answer.data !== 'object') return { error: `${t('reg.noSettings')} ${serviceSays(answer)}` };
  setText($('#reg-identity-url'), answer.data['auth-server-url'] ?? '');
  return { settings: answer.data };
}

async function signIn(event) {
  event.preventDefault();
  const user = $('#login-user').value;
  const password = $('#login-password').value;
  if (!user || !password) return say(t('reg.missingUser'), { error: true });
  const button = $('#login-submit');
  button.disabled = true;
  say(t('reg.signingIn'));
  try {
    const { settings, error } = await identitySettings();
    if (error) return say(error, { error: true });
    const url = tokenUrl(settings);
    // The password grant of a public client, asked from this browser (another origin).
    const form = new URLSearchParams({ client_id: settings.resource ?? '', grant_type: 'password', password, username: user });
    const answer = await request(url, { method: 'POST', body: form, mode: 'cors' });
    if (!answer.reached) return say(t('reg.identityUnreachable', { url: settings['auth-server-url'] }), { error: true });
    if (!answer.ok || typeof answer.data?.access_token !== 'string') {
      const lead = answer.status === 401 ? t('reg.badCredentials') : t('reg.identityFailed', { status: answer.status });
      const said = answer.data?.error_description ?? answer.data?.error;
      return say(said ? `${lead} ${t('common.serviceSays', { message: said })}` : lead, { error: true });
    }
    token = answer.data.access_token;
    $('#login-password').value = '';
    await listOperators();
  } finally {
    button.disabled = false;
  }
}

async function listOperators() {
  const answer = await request('/rest/operators', { headers: { Authorization: `Bearer ${token}` } });
  if (!answer.ok || !Array.isArray(answer.data)) {
    forget();
    render();
    return say(serviceSays(answer), { error: true });
  }
  operators = answer.data.filter((o) => o && typeof o === 'object');
  say(operators.length ? '' : t('reg.noOperators'), { error: operators.length === 0 });
  render();
  $('#operator-list input')?.focus();
}

function operatorChoice(operator, index) {
  const id = `operator-${index}`;
  const name = operator.name ?? operator.operatorName ?? '';
  const tin = operator.tin ?? operator.operatorTIN ?? '';
  return el(
    'div',
    { className: 'choice' },
    el('input', { type: 'radio', name: 'operator', id, value: String(operator.id), checked: index === 0 }),
    el('label', { for: id }, `${name}${tin ? ` — ${tin}` : ''} (id ${operator.id})`),
  );
}

async function register(event) {
  event.preventDefault();
  const chosen = document.querySelector('#operator-list input:checked');
  if (!chosen) return;
  const button = $('#register-submit');
  button.disabled = true;
  say(t('reg.registering'));
  const answer = await request('/rest/create', {
    method: 'POST',
    body: { operatorId: Number(chosen.value) },
    headers: { Authorization: `Bearer ${token}` },
    timeoutMs: registrationTimeoutMs,
  });
  button.disabled = false;
  if (!answer.ok) return say(serviceSays(answer), { error: true });
  forget();
  say(t('reg.done'));
  await refreshNow();
}

function render() {
  const health = store.health;
  const registered = Boolean(health?.registered);
  const info = store.info;
  const status = $('#reg-status');
  if (!health) setText(status, t('reg.unknown'));
  else if (registered)
    setText(status, t('reg.registered', { posId: health.posId ?? info?.posId ?? '', posNo: info?.posNo ?? '', operator: info?.operatorName ?? '' }));
  else setText(status, t('reg.unregistered'));

  if (registered && token) forget();
  $('#login-form').hidden = !health || registered || Boolean(token);
  $('#operator-form').hidden = registered || !token || !operators;
  const list = $('#operator-list');
  if (operators && list.childElementCount !== operators.length) list.replaceChildren(...operators.map(operatorChoice));
  if (!operators) list.replaceChildren();
  $('#register-submit').disabled = !operators || operators.length === 0;
}

export function init() {
  $('#login-form').addEventListener('submit', signIn);
  $('#operator-form').addEventListener('submit', register);
  $('#register-cancel').addEventListener('click', () => {
    forget();
    say('');
    render();
  });
  subscribe(render);
  onLanguageChange(render);
}

export function shown() {
  if (!store.health?.registered) identitySettings();
}
