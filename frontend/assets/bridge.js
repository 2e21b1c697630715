// The page's whole contact with the desktop shell: the four window globals,
// the injected IPC object (core.invoke and event.listen only) and the five
// call styles the page uses. Everything here also runs in a plain browser,
// where the globals and the IPC object are missing and each call style falls
// back as the user would expect.

export const DESKTOP_ONLY = "This feature is available in the desktop app.";
export const FALLBACK_PORT = 8765;

// Set at build time in other builds; this page is not built, so none.
const BUILT_HTTP_BASE = "";
const BUILT_WS_BASE = "";
const BUILT_API_TOKEN = "";

function text(value) {
  return typeof value === "string" && value !== "" ? value : "";
}

// The globals are read on every use: the shell sets them before the page
// runs, and caching would only hide a late change.
export function httpBase() {
  return text(window.__FENWHIST_HTTP__) || BUILT_HTTP_BASE || `http://127.0.0.1:${FALLBACK_PORT}`;
}

export function wsBase() {
  return text(window.__FENWHIST_WS__) || BUILT_WS_BASE || `ws://127.0.0.1:${FALLBACK_PORT}`;
}

export function apiToken() {
  return text(window.__FENWHIST_API_TOKEN__) || BUILT_API_TOKEN;
}

export function platform() {
  const given = text(window.__VXQ_PLATFORM__);
  if (given) return given;
  const agent = navigator.userAgent || "";
  if (/mac/i.test(agent)) return "macos";
  if (/win/i.test(agent)) return "windows";
  return "linux";
}

// Headers of every call to the local agent server; no token, no header.
export function serverHeaders(extra = {}) {
  const token = apiToken();
  return token ? { ...extra, "X-Marrowgate-Token": token } : { ...extra };
}

export function serverUrl(path) {
  return httpBase().replace(/\/+$/, "") + path;
}

// WebSocket subprotocols: the product's name and the token, when there is one.
export function openServerSocket(path) {
  const url = wsBase().replace(/\/+$/, "") + path;
  const token = apiToken();
  return token ? new WebSocket(url, ["marrowgate", token]) : new WebSocket(url);
}

function ipc() {
  const object = window.__VELMORA__;
  return object !== null && typeof object === "object" ? object : null;
}

// The page counts as running in the desktop when the IPC object exists.
export function inDesktop() {
  return ipc() !== null;
}

function invokeFunction() {
  const invoke = ipc()?.core?.invoke;
  return typeof invoke === "function" ? invoke : null;
}

// The shell rejects with its message text; keep exactly that text.
export function messageOf(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error ?? "");
}

function call(invoke, command, args) {
  return invoke(command, args ?? {});
}

// soft: null outside the desktop and on any failure.
export async function soft(command, args) {
  const invoke = invokeFunction();
  if (!invoke) return null;
  try {
    const reply = await call(invoke, command, args);
    return reply === undefined ? null : reply;
  } catch {
    return null;
  }
}

// strict: the shell's failure text propagates as the error message.
export async function strict(command, args) {
  const invoke = invokeFunction();
  if (!invoke) throw new Error(DESKTOP_ONLY);
  try {
    const reply = await call(invoke, command, args);
    return reply === undefined ? null : reply;
  } catch (error) {
    throw new Error(messageOf(error));
  }
}

export const DEFAULT_RELAY_URL = "wss://relay.velmora.app/v1/connect";

export const DEFAULT_REMOTE_STATE = Object.freeze({
  enabled: false,
  relay_url: DEFAULT_RELAY_URL,
  status: "disabled",
  desktop_id: "",
  devices: Object.freeze([]),
  pairing: null,
});

// remote: the default state outside the desktop; failures propagate.
export async function remote(command, args) {
  const invoke = invokeFunction();
  if (!invoke) return DEFAULT_REMOTE_STATE;
  try {
    return await call(invoke, command, args);
  } catch (error) {
    throw new Error(messageOf(error));
  }
}

function openInBrowser(url) {
  window.open(url, "_blank", "noopener,noreferrer");
}

// Links go to the system's browser; when the shell refuses one, or outside
// the desktop, the page opens it itself without opener or referrer.
export async function openExternalUrl(url) {
  const invoke = invokeFunction();
  if (!invoke) {
    openInBrowser(url);
    return;
  }
  try {
    await call(invoke, "open_external_url", { url });
  } catch {
    openInBrowser(url);
  }
}

export async function setTrayLocale(locale) {
  const invoke = invokeFunction();
  if (!invoke) return;
  try {
    await call(invoke, "set_tray_locale", { locale });
  } catch {
    // The tray keeps its previous labels.
  }
}

// Subscribes to a shell event when the IPC object offers listen. Returns a
// function that removes the listener, also when the subscription is still
// pending at that moment (then it is removed as soon as it exists).
export function listen(event, handler) {
  const listenFunction = ipc()?.event?.listen;
  if (typeof listenFunction !== "function") return () => {};
  let removed = false;
  let unlisten = null;
  Promise.resolve()
    .then(() => listenFunction(event, (message) => {
      if (!removed) handler(message?.payload);
    }))
    .then((fn) => {
      unlisten = typeof fn === "function" ? fn : null;
      if (removed && unlisten) unlisten();
    })
    .catch(() => {});
  return () => {
    if (removed) return;
    removed = true;
    if (unlisten) unlisten();
  };
}

export const LOCALES = Object.freeze(["en", "zh-Hans", "zh-Hant", "ja", "ko", "fr", "pt", "es", "hi", "id"]);

function tagIs(tag, base) {
  return tag === base || tag.startsWith(base + "-");
}

// The same reduction the tray applies, so both agree on the language.
export function reduceLocale(raw) {
  const tag = String(raw ?? "").trim().replace(/_/g, "-").toLowerCase();
  for (const code of ["ja", "ko", "fr", "pt", "es", "hi"]) {
    if (tagIs(tag, code)) return code;
  }
  if (tagIs(tag, "id") || tagIs(tag, "in")) return "id";
  if (["zh-hant", "zh-tw", "zh-hk", "zh-mo"].some((base) => tagIs(tag, base))) return "zh-Hant";
  if (tag === "zh" || ["zh-hans", "zh-cn", "zh-sg"].some((base) => tagIs(tag, base))) return "zh-Hans";
  return "en";
}
