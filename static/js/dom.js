// Small helpers for building and updating the page without a framework.

export const $ = (selector, root = document) => root.querySelector(selector);

// An element with attributes (a string, number or boolean each; false and null leave one out)
// and children (nodes or texts).
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === false || value === null || value === undefined) continue;
    if (name === 'className') node.className = value;
    else if (name.startsWith('on') && typeof value === 'function')
      node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

// Changes the text only when it differs, so a refresh does not disturb what is on screen.
export function setText(node, text) {
  const value = text === null || text === undefined ? '' : String(text);
  if (node.textContent !== value) node.textContent = value;
}

// Sets or clears one class and keeps the rest.
export function mark(node, className, on) {
  node.classList.toggle(className, Boolean(on));
}
