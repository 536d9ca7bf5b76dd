// The service's health reasons in the operator's words, with what to do. The service's text
// is matched by its opening words; a reason not listed here is shown with the general advice.
import { t } from './i18n.js';

const rules = [
  { pattern: /^the terminal is not registered/, key: 'notRegistered', panel: 'registration' },
  { pattern: /disk|no space|read-only file system/i, key: 'disk' },
  { pattern: /^the database does not answer/, key: 'database' },
  { pattern: /^the working key cannot be opened/, key: 'workingKey' },
  { pattern: /^only \d+ lottery numbers are left/, key: 'lotteryLow', panel: 'state' },
  { pattern: /^lottery numbers are refused/, key: 'lotteryRefused' },
  { pattern: /^lottery numbers will be refused/, key: 'lotterySoon' },
  { pattern: /^the oldest unsent receipt waits/, key: 'oldPending' },
  { pattern: /has been running for \d+ seconds/, key: 'running' },
  { pattern: /rejected by the central server/, key: 'rejected', panel: 'rejected' },
];

// { what, todo, panel }: `panel` is the console section where it is dealt with, if any.
export function explain(reasonText) {
  const rule = rules.find((r) => r.pattern.test(reasonText));
  const key = rule ? rule.key : 'other';
  return { what: t(`reason.${key}.what`), todo: t(`reason.${key}.do`), panel: rule?.panel };
}
