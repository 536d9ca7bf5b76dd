// The terminal's state from /rest/health and /rest/info, the reasons it needs attention with
// what to do, the lottery countdown and "send now".
import { $, el, setText, mark } from '../dom.js';
import { t, onLanguageChange } from '../i18n.js';
import { unreachable, serviceText } from '../answers.js';
import { request, sendPassTimeoutMs } from '../api.js';
import { store, subscribe, refreshNow } from '../store.js';
import { explain } from '../reasons.js';
import { duration, localTime, parseTime, orDash } from '../format.js';

// Below this the countdown turns into a warning.
const warnBeforeSeconds = 24 * 3600;

let reasonsShown = '';

function reasonItem(text) {
  const { what, todo, panel } = explain(text);
  return el(
    'li',
    {},
    el('strong', {}, what),
    ' ',
    el('span', {}, todo),
    panel && panel !== 'state' ? [' ', el('a', { href: `#${panel}` }, t(`nav.${panel}`))] : null,
    el('span', { className: 'service-text' }, t('reason.serviceText', { text })),
  );
}

// Later versions of the report may add notes of their own; they are shown as sent.
function noteTexts(health) {
  if (!Array.isArray(health.attention)) return [];
  return health.attention
    .map((n) => (typeof n === 'string' ? n : n && (n.message ?? n.reason ?? JSON.stringify(n))))
    .filter((n) => typeof n === 'string' && n !== '');
}

function renderReasons(health) {
  const reasons = Array.isArray(health.reasons) ? health.reasons.filter((r) => typeof r === 'string') : [];
  const texts = [...reasons, ...noteTexts(health).filter((n) => !reasons.includes(n))];
  // Rebuilt only when the reasons change, so the list does not flicker every 5 s.
  const key = JSON.stringify([document.documentElement.lang, texts]);
  if (key === reasonsShown) return;
  reasonsShown = key;
  $('#state-reasons').replaceChildren(...texts.map(reasonItem));
}

function renderCountdown() {
  const node = $('#state-countdown');
  const health = store.health;
  let text = t('common.none');
  let level = '';
  if (health?.registered) {
    const refusedFrom = parseTime(health.lotteryRefusedFrom);
    if (!refusedFrom) {
      text = t('state.lotteryNeverDelivered');
      level = 'error';
    } else {
      const left = (refusedFrom.getTime() - Date.now()) / 1000;
      const time = localTime(refusedFrom);
      if (left <= 0) {
        text = t('state.lotteryRefused', { time });
        level = 'error';
      } else if (left < warnBeforeSeconds) {
        text = t('state.countdownSoon', { duration: duration(left), time });
        level = 'warning';
      } else {
        text = t('state.countdown', { duration: duration(left), time });
      }
    }
  }
  setText(node, text);
  mark(node, 'warning', level === 'warning');
  mark(node, 'error', level === 'error');
}

// The report's words for a part of the service; an unknown word as it came.
function partState(value) {
  if (value === undefined || value === null) return t('common.none');
  if (value === 'OK') return t('state.ok');
  if (value === 'FAILING') return t('state.failing');
  if (value === 'NONE') return t('state.noKey');
  return String(value);
}

function render() {
  const health = store.health;
  const summary = $('#state-summary');
  if (!health) {
    setText(summary, store.reachable === false ? t('badge.unknown') : t('common.working'));
    return;
  }
  const up = health.status === 'UP';
  setText(summary, up ? t('state.up') : t('state.down'));
  mark(summary, 'ok', up);
  mark(summary, 'error', !up);
  renderReasons(health);

  const info = store.info;
  const registered = health.registered;
  setText($('#state-registered'), registered === undefined ? t('common.none') : t(registered ? 'state.isRegistered' : 'state.notRegistered'));
  setText($('#state-posid'), registered ? orDash(health.posId ?? info?.posId) : t('common.none'));
  setText($('#state-posno'), orDash(info?.posNo));
  setText($('#state-operator'), info ? `${orDash(info.operatorName)} (${orDash(info.operatorTIN)})` : t('common.none'));
  setText($('#state-version'), orDash(health.version ?? info?.version));
  setText($('#state-database'), partState(health.database));
  setText($('#state-workingkey'), partState(health.workingKey));
  mark($('#state-database'), 'error', health.database === 'FAILING');
  mark($('#state-workingkey'), 'error', health.workingKey === 'FAILING');

  const receipts = health.receipts ?? {};
  setText($('#state-pending'), orDash(receipts.pending));
  setText($('#state-awaiting'), orDash(receipts.awaitingConfirmation));
  setText($('#state-rejected'), orDash(receipts.rejected));
  mark($('#state-rejected'), 'error', receipts.rejected > 0);
  setText(
    $('#state-oldest'),
    typeof receipts.oldestPendingAgeSeconds === 'number'
      ? t('state.waitingFor', { duration: duration(receipts.oldestPendingAgeSeconds) })
      : t('common.none'),
  );

  const pass = health.lastSendPass;
  setText($('#state-lastpass'), pass ? localTime(parseTime(pass.time)) : t('state.noPass'));
  let outcome = t('common.none');
  if (pass) {
    // The outcome is the service's own text unless every request was answered.
    outcome = pass.outcome === 'OK' ? t('state.passOk') : orDash(pass.outcome);
    if (typeof pass.batchesAccepted === 'number')
      outcome += ` — ${t('state.passCounts', {
        accepted: pass.batchesAccepted,
        failed: pass.batchesFailed,
        answered: pass.checksAnswered,
        checksFailed: pass.checksFailed,
      })}`;
  }
  setText($('#state-outcome'), outcome);
  mark($('#state-outcome'), 'error', pass && pass.outcome !== 'OK');
  setText($('#state-delivery'), health.lastDelivery ? localTime(parseTime(health.lastDelivery)) : t('state.never'));
  const running = [];
  if (typeof health.sendPassRunningSeconds === 'number')
    running.push(t('state.passRunning', { seconds: health.sendPassRunningSeconds }));
  if (typeof health.refreshRunningSeconds === 'number')
    running.push(t('state.refreshRunning', { seconds: health.refreshRunningSeconds }));
  setText($('#state-running'), running.length ? running.join(', ') : t('state.nothingRunning'));

  setText($('#state-lottery-left'), registered ? orDash(health.lotteryNumbersLeft) : t('common.none'));
  renderCountdown();
}

async function sendNow() {
  const button = $('#send-now');
  const result = $('#send-result');
  button.disabled = true;
  mark(result, 'error', false);
  setText(result, t('state.sending.now'));
  const answer = await request('/rest/sendData', { timeoutMs: sendPassTimeoutMs });
  button.disabled = false;
  let text;
  if (answer.ok) {
    text = t('state.sendOk', { time: localTime(new Date()) });
  } else if (!answer.reached) {
    text = unreachable(answer);
  } else {
    const lead = answer.status === 503 ? t('state.sendNotRegistered') : t('state.sendFailed');
    text = `${lead} ${serviceText(answer)}`;
  }
  setText(result, text);
  mark(result, 'error', !answer.ok);
  refreshNow();
}

export function init() {
  $('#send-now').addEventListener('click', sendNow);
  subscribe(render);
  onLanguageChange(() => {
    reasonsShown = '';
    render();
    setText($('#send-result'), '');
  });
  setInterval(renderCountdown, 1000);
}
