// Labels in the operator's language: one dictionary per language, Mongolian by default. The
// service's own texts never pass through here; they are shown as the service sends them.
import mn from './lang/mn.js';
import en from './lang/en.js';

const dictionaries = { mn, en };
const storageKey = 'kvitra.console.language';
const listeners = [];
let language = 'mn';

try {
  const kept = window.localStorage.getItem(storageKey);
  if (kept in dictionaries) language = kept;
} catch {
  // Storage may be switched off; the console then opens in Mongolian.
}

export function currentLanguage() {
  return language;
}

// The label `key` with its {placeholders} filled from `values`.
export function t(key, values = {}) {
  const text = dictionaries[language][key] ?? dictionaries.mn[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

// Labels written in the page itself: data-i18n holds the key of the text, data-i18n-aria-label
// the key of the accessible name.
export function translatePage(root = document) {
  document.documentElement.lang = language;
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of root.querySelectorAll('[data-i18n-aria-label]'))
    el.setAttribute('aria-label', t(el.dataset.i18nAriaLabel));
}

export function onLanguageChange(listener) {
  listeners.push(listener);
}

export function setLanguage(next) {
  if (!(next in dictionaries) || next === language) return;
  language = next;
  try {
    window.localStorage.setItem(storageKey, next);
  } catch {
    // Not kept across visits then; the switch still works.
  }
  translatePage();
  for (const listener of listeners) listener();
}
