// The operator console: one page, a section per task, the service's state asked every 5 s.
import { $, setText, mark } from './dom.js';
import { t, translatePage, setLanguage, currentLanguage, onLanguageChange } from './i18n.js';
import { store, subscribe, refreshNow } from './store.js';
import { localTime } from './format.js';
import * as state from './panels/state.js';
import * as registration from './panels/registration.js';
import * as rejected from './panels/rejected.js';
import * as receipts from './panels/receipts.js';
import * as returns from './panels/returns.js';
import * as exchanges from './panels/exchanges.js';
import * as merchants from './panels/merchants.js';

const panels = { state, registration, rejected, receipts, returns, exchanges, merchants };

function showPanel({ focus }) {
  // Other addresses in the page (the skip link's #main) keep the panel on screen.
  const name = window.location.hash.slice(1);
  if (!Object.hasOwn(panels, name)) return;
  for (const key of Object.keys(panels)) {
    $(`#panel-${key}`).hidden = key !== name;
    const link = $(`nav a[data-panel="${key}"]`);
    if (key === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  for (const [key, panel] of Object.entries(panels)) if (key !== name) panel.hidden?.();
  panels[name].shown?.();
  if (focus) {
    // Keyboard and screen reader users land on the section they chose.
    const heading = $(`#panel-${name} h1`);
    heading.tabIndex = -1;
    heading.focus();
  }
}

function renderLanguageSwitch() {
  for (const button of document.querySelectorAll('.lang button'))
    button.setAttribute('aria-pressed', String(button.dataset.lang === currentLanguage()));
}

function renderConnection() {
  const banner = $('#connection-banner');
  if (store.reachable === false) {
    setText(banner, t('conn.lost', { address: window.location.origin, since: localTime(store.lostSince) }));
  } else if (store.problem) {
    setText(banner, t('common.serviceSays', { message: store.problem }));
  }
  banner.hidden = !(store.reachable === false || store.problem);

  const badge = $('#health-badge');
  const status = store.reachable === false ? 'unknown' : store.health?.status === 'UP' ? 'up' : store.health ? 'down' : 'unknown';
  setText(badge, t(`badge.${status}`));
  for (const s of ['up', 'down', 'unknown']) mark(badge, `badge-${s}`, s === status);

  const count = store.health?.receipts?.rejected;
  const counter = $('#rejected-count');
  setText(counter, count ?? '');
  counter.hidden = !(count > 0);
}

function start() {
  translatePage();
  renderLanguageSwitch();
  for (const button of document.querySelectorAll('.lang button'))
    button.addEventListener('click', () => setLanguage(button.dataset.lang));
  onLanguageChange(() => {
    renderLanguageSwitch();
    renderConnection();
  });
  for (const panel of Object.values(panels)) panel.init();
  subscribe(renderConnection);
  window.addEventListener('hashchange', () => showPanel({ focus: true }));
  if (!Object.hasOwn(panels, window.location.hash.slice(1))) window.history.replaceState(null, '', '#state');
  showPanel({ focus: false });
  refreshNow();
}

start();
