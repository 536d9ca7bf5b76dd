// Requests to the service (same origin) with a time limit. Every answer comes back as an
// object, never an exception: `reached` false when the service did not answer at all.

export const pollTimeoutMs = 4000;
export const defaultTimeoutMs = 15000;
// A send pass refreshes the configuration first and may wait for slow central servers.
export const sendPassTimeoutMs = 300000;

// The service's own text of an answer: `message` of its error body, as it sent it.
function messageOf(data) {
  if (data && typeof data === 'object' && typeof data.message === 'string') return data.message;
  return '';
}

// `body`: an object is sent as JSON, a URLSearchParams as a form.
export async function request(url, { method = 'GET', body, headers = {}, timeoutMs = defaultTimeoutMs, mode } = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  const init = { method, headers: { ...headers }, signal: controller.signal, cache: 'no-store', credentials: 'omit' };
  if (mode) init.mode = mode;
  if (body instanceof URLSearchParams) {
    init.body = body;
  } else if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  try {
    const response = await fetch(url, init);
    const text = await response.text();
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch {
        data = null;
      }
    }
    return { reached: true, ok: response.ok, status: response.status, data, text, message: messageOf(data) };
  } catch (error) {
    const timedOut = error && error.name === 'AbortError';
    return { reached: false, ok: false, status: 0, data: null, text: '', message: '', timedOut, timeoutMs, error: String(error && error.message) };
  } finally {
    clearTimeout(timer);
  }
}
