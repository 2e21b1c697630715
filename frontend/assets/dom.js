// A few DOM helpers so the views stay readable without a framework.

export function h(tag, props = {}, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") element.className = value;
    else if (key === "text") element.textContent = value;
    else if (key === "style" && typeof value === "object") Object.assign(element.style, value);
    else if (key.startsWith("on") && typeof value === "function") element.addEventListener(key.slice(2).toLowerCase(), value);
    else if (key in element && typeof value !== "string") element[key] = value;
    else element.setAttribute(key, value === true ? "" : String(value));
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function replaceChildren(element, ...children) {
  element.replaceChildren();
  append(element, children);
}

export const SVG_NS = "http://www.w3.org/2000/svg";

export function icon(name) {
  const paths = ICONS[name] ?? "";
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "icon");
  svg.innerHTML = paths;
  return svg;
}

const stroke = (d) => `<path d="${d}" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>`;

const ICONS = {
  mic: stroke("M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3z") + stroke("M5 11a7 7 0 0 0 14 0M12 18v3"),
  stop: `<rect x="7" y="7" width="10" height="10" rx="2" fill="currentColor"/>`,
  send: stroke("M5 12h13M13 6l6 6-6 6"),
  settings: stroke("M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z") + stroke("M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"),
  chat: stroke("M21 12a8 8 0 0 1-11.6 7.1L4 20l1-4.6A8 8 0 1 1 21 12z"),
  phone: stroke("M8 2h8a2 2 0 0 1 2 2v16a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zM11 18h2"),
  wave: stroke("M3 12h2M7 8v8M11 5v14M15 9v6M19 11v2"),
  general: stroke("M4 6h16M4 12h16M4 18h10"),
  close: stroke("M6 6l12 12M18 6L6 18"),
  check: stroke("M5 12l5 5 9-10"),
  copy: stroke("M9 9h10v10H9zM5 15V5h10"),
  download: stroke("M12 4v11M7 10l5 5 5-5M5 20h14"),
  arrow: stroke("M9 6l6 6-6 6"),
};

// The brand mark, drawn inline so the page needs no image file.
export function brandMark(size = 28) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 256 256");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("class", "brand-mark");
  svg.setAttribute("aria-hidden", "true");
  svg.innerHTML = `<rect x="8" y="8" width="240" height="240" rx="56" fill="#1f2a44"/>
    <path d="M64 72 L128 192 L192 72" fill="none" stroke="#7fd1c7" stroke-width="28" stroke-linecap="round" stroke-linejoin="round"/>
    <circle cx="128" cy="72" r="14" fill="#f2b544"/>`;
  return svg;
}

// An in-page confirmation dialog; resolves true when confirmed.
export function confirmDialog({ title, body, confirmLabel, danger = false }) {
  return new Promise((resolve) => {
    const close = (answer) => {
      overlay.remove();
      document.removeEventListener("keydown", onKey, true);
      resolve(answer);
    };
    const onKey = (event) => {
      if (event.key === "Escape") {
        event.stopPropagation();
        close(false);
      }
    };
    const confirm = h("button", { class: danger ? "button danger" : "button primary", "data-action": "confirm", onclick: () => close(true) }, confirmLabel);
    const overlay = h("div", { class: "overlay", role: "presentation" },
      h("div", { class: "dialog", role: "alertdialog", "aria-modal": "true", "aria-label": title },
        h("h2", {}, title),
        h("p", {}, body),
        h("div", { class: "dialog-actions" },
          h("button", { class: "button", "data-action": "cancel", onclick: () => close(false) }, "Cancel"),
          confirm)));
    document.addEventListener("keydown", onKey, true);
    document.body.append(overlay);
    confirm.focus();
  });
}

// Formats whole seconds as mm:ss (minutes may exceed 59).
export function minutesSeconds(totalSeconds) {
  const seconds = Math.max(0, Math.floor(totalSeconds));
  return `${String(Math.floor(seconds / 60)).padStart(2, "0")}:${String(seconds % 60).padStart(2, "0")}`;
}
