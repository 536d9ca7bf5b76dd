"""Checks of what the page shows a person: every control named, readable contrast, nothing wider
than the screen, a clean browser console, and both dictionaries complete."""

import re
from pathlib import Path

# Every visible control of the page without an accessible name: a label, aria-label(ledby)
# or, for buttons and links, their text.
UNNAMED_CONTROLS_JS = """
const unnamed = [];
for (const el of document.querySelectorAll('input, select, textarea, button, a[href]')) {
  if (!el.offsetParent && getComputedStyle(el).position !== 'fixed') continue;
  if (el.type === 'hidden') continue;
  const byLabel = el.id && document.querySelector(`label[for="${el.id}"]`)?.textContent.trim();
  const byAria = el.getAttribute('aria-label')?.trim() ||
      (el.getAttribute('aria-labelledby') || '').split(/\\s+/).map((id) => document.getElementById(id)?.textContent.trim()).join('');
  const byText = (el.tagName === 'BUTTON' || el.tagName === 'A') && el.textContent.trim();
  if (!byLabel && !byAria && !byText) unnamed.push(el.outerHTML.slice(0, 120));
}
return unnamed;
"""

# Visible texts whose colour against the background behind them falls below 4.5:1 (WCAG AA
# for normal text).
LOW_CONTRAST_JS = """
function rgba(text) {
  const m = text.match(/rgba?\\(([^)]+)\\)/);
  if (!m) return [0, 0, 0, 0];
  const p = m[1].split(',').map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
}
function luminance([r, g, b]) {
  const c = [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}
function background(el) {
  for (let node = el; node; node = node.parentElement) {
    const c = rgba(getComputedStyle(node).backgroundColor);
    if (c[3] > 0.5) return c;
  }
  return [255, 255, 255, 1];
}
const low = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let text = walker.nextNode(); text; text = walker.nextNode()) {
  const el = text.parentElement;
  if (!text.textContent.trim() || !el.offsetParent) continue;
  const style = getComputedStyle(el);
  if (style.visibility === 'hidden') continue;
  const fg = rgba(style.color);
  const opacity = [...(function* () { for (let n = el; n; n = n.parentElement) yield Number(getComputedStyle(n).opacity); })()].reduce((a, b) => a * b, 1);
  if (opacity < 1) continue;  // disabled controls while they work
  const a = luminance(fg), b = luminance(background(el));
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  if (ratio < 4.5) low.push(`${ratio.toFixed(2)}: ${text.textContent.trim().slice(0, 40)}`);
}
return low;
"""

OVERFLOW_JS = "return document.documentElement.scrollWidth - document.documentElement.clientWidth;"


def dictionary_keys(path):
    return set(re.findall(r"^\s*'([a-z]+\.[\w.]+)':", Path(path).read_text(), re.MULTILINE))


def missing_labels(static_folder):
    """Keys one dictionary has and the other lacks, and keys the page and scripts use that
    neither has."""
    static = Path(static_folder)
    mn = dictionary_keys(static / "js" / "lang" / "mn.js")
    en = dictionary_keys(static / "js" / "lang" / "en.js")
    used = set(re.findall(r'data-i18n(?:-aria-label)?="([\w.]+)"', (static / "index.html").read_text()))
    for script in (static / "js").rglob("*.js"):
        used |= set(re.findall(r"\bt\('([a-z]+\.[\w.]+)'", script.read_text()))
    problems = [f"only in mn.js: {k}" for k in sorted(mn - en)]
    problems += [f"only in en.js: {k}" for k in sorted(en - mn)]
    problems += [f"used but in no dictionary: {k}" for k in sorted(used - mn - en)]
    return problems


class ConsoleLog:
    """The browser's console, read as the run goes. The API's own error statuses (a 503 health
    report, a 404 lookup, a refused exchange service) and the identity server's are answers the
    page handles and show as network lines; anything else at level SEVERE is a fault: a script error, a file of the
    page that failed to load, a refused cross-origin request."""

    def __init__(self, driver, service_url, identity_url):
        self.driver = driver
        # The identity server's refusal of a wrong password is such an answer too.
        self.api = f"(?:{re.escape(service_url)}/rest/|{re.escape(identity_url)}/realms/)"
        self.entries = []
        self.faults = []

    def collect(self, service_down=False, also_answered=None):
        """`also_answered`: a pattern of further messages the step expects."""
        for entry in self.driver.get_log("browser"):
            self.entries.append(entry)
            if entry.get("level") != "SEVERE":
                continue
            message = entry.get("message", "")
            answered = re.match(self.api + r"\S* - Failed to load resource: the server responded with a status of", message)
            refused = service_down and re.match(self.api + r"\S* - Failed to load resource: net::ERR_CONNECTION_REFUSED", message)
            expected = also_answered and re.match(also_answered, message)
            if not (answered or refused or expected):
                self.faults.append(message)
        return self.faults
