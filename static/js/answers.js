// What an answer of the service says, in the words the operator reads: the service's own message
// as it sent it, else its status; or why the service was not reached.
import { t } from './i18n.js';

export function unreachable(answer) {
  const detail = answer.timedOut ? t('conn.timeout', { seconds: answer.timeoutMs / 1000 }) : answer.error;
  return t('conn.failed', { detail });
}

// The service's message or status, without the unreachable case.
export function serviceText(answer) {
  return answer.message ? t('common.serviceSays', { message: answer.message }) : t('common.status', { status: answer.status });
}

export function serviceSays(answer) {
  return answer.reached ? serviceText(answer) : unreachable(answer);
}
