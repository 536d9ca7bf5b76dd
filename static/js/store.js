// What the console knows of the service: /rest/health and /rest/info, asked every 5 seconds.
// Panels subscribe and update what changed.
import { request, pollTimeoutMs } from './api.js';

export const pollIntervalMs = 5000;

export const store = {
  health: null, // the last health report received
  info: null, // /rest/info; null before registration
  reachable: null, // null until the first answer
  lostSince: null, // when the service stopped answering
  problem: '', // the service answered the poll, but not with a report (its message)
};

const listeners = new Set();
let timer = null;
let polling = null;

export function subscribe(listener) {
  listeners.add(listener);
}

function notify() {
  for (const listener of listeners) listener(store);
}

async function poll() {
  const [health, info] = await Promise.all([
    request('/rest/health', { timeoutMs: pollTimeoutMs }),
    request('/rest/info', { timeoutMs: pollTimeoutMs }),
  ]);
  if (!health.reached) {
    store.reachable = false;
    store.lostSince ??= new Date();
    store.problem = '';
  } else {
    store.reachable = true;
    store.lostSince = null;
    // 503 carries the report too, with the reasons.
    const isReport = health.data && typeof health.data === 'object' && 'status' in health.data;
    if (isReport) store.health = health.data;
    store.problem = isReport ? '' : health.message || `HTTP ${health.status}`;
    if (info.ok && info.data && typeof info.data === 'object') store.info = info.data;
    else if (info.status === 503) store.info = null;
  }
  notify();
}

// Asks now (after an action) and then every 5 seconds; never two polls at once.
export function refreshNow() {
  clearTimeout(timer);
  if (!polling) {
    polling = poll().finally(() => {
      polling = null;
      timer = setTimeout(refreshNow, pollIntervalMs);
    });
  }
  return polling;
}
