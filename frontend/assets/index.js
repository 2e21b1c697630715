// Entry of the page: start-up order, the start screen, the workspace with its
// composer, the settings and the update banner.
import {
  inDesktop, platform, setTrayLocale, reduceLocale, LOCALES, soft, openExternalUrl,
  serverUrl, serverHeaders, openServerSocket,
} from "./bridge.js";
import { h, icon, brandMark, replaceChildren } from "./dom.js";
import { mountComposerDictation, mountVoiceSettings } from "./voice.js";
import { mountRemoteSettings } from "./remote.js";
import { UpdateCycle } from "./updates.js";

export const THEME_KEY = "tessaloom-theme";
export const LANGUAGE_KEY = "fenwhist-language";
export const HEALTH_ATTEMPTS = 41;
export const HEALTH_INTERVAL_MS = 500;
export const EVENTS_REOPEN_MS = 5000;
const WEBSITE_URL = "https://velmora.app";
const PRODUCT_NAME = "Velmora";
const SUGGESTIONS = ["Summarise a document", "Plan my week", "Review a pull request", "Draft an email"];

const LANGUAGE_NAMES = {
  en: "English", "zh-Hans": "简体中文", "zh-Hant": "繁體中文", ja: "日本語", ko: "한국어",
  fr: "Français", pt: "Português", es: "Español", hi: "हिन्दी", id: "Bahasa Indonesia",
};

// ---- theme: light, dark or automatic (following the system) ----

function storedTheme() {
  try {
    const value = localStorage.getItem(THEME_KEY);
    return value === "light" || value === "dark" ? value : "auto";
  } catch {
    return "auto";
  }
}

const darkQuery = window.matchMedia("(prefers-color-scheme: dark)");

function applyTheme() {
  const theme = storedTheme();
  const dark = theme === "dark" || (theme !== "light" && darkQuery.matches);
  document.documentElement.dataset.theme = dark ? "dark" : "light";
}

function setTheme(theme) {
  try {
    if (theme === "auto") localStorage.removeItem(THEME_KEY);
    else localStorage.setItem(THEME_KEY, theme);
  } catch {
    // Without storage the choice lasts for this page only.
  }
  applyTheme();
  window.dispatchEvent(new CustomEvent("fenwhist:theme-change", { detail: theme }));
}

darkQuery.addEventListener("change", applyTheme);

// ---- language ----

export function pageLanguage() {
  let chosen = null;
  try {
    chosen = localStorage.getItem(LANGUAGE_KEY);
  } catch {
    chosen = null;
  }
  if (LOCALES.includes(chosen)) return chosen;
  return reduceLocale(navigator.languages?.[0] ?? navigator.language ?? "");
}

function applyLanguage() {
  document.documentElement.lang = pageLanguage();
  document.title = PRODUCT_NAME;
}

function setLanguage(language) {
  try {
    localStorage.setItem(LANGUAGE_KEY, language);
  } catch {
    // Kept for this page only.
  }
  applyLanguage();
  setTrayLocale(pageLanguage());
  window.dispatchEvent(new CustomEvent("fenwhist:language-change", { detail: pageLanguage() }));
}

// ---- the local agent server ----

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function getJson(path) {
  const response = await fetch(serverUrl(path), { headers: serverHeaders({ Accept: "application/json" }), cache: "no-store" });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return response.json();
}

// The sidecar may still be starting: ask up to 41 times, 500 ms apart.
async function waitForServer(onAttempt) {
  for (let attempt = 1; attempt <= HEALTH_ATTEMPTS; attempt += 1) {
    onAttempt(attempt);
    try {
      return await getJson("/v1/health");
    } catch {
      if (attempt < HEALTH_ATTEMPTS) await sleep(HEALTH_INTERVAL_MS);
    }
  }
  return null;
}

// ---- the root view ----

function mountRoot(root) {
  const app = {
    view: "workspace",
    tab: "general",
    server: "waiting", // waiting | ready | offline
    attempts: 0,
    model: "",
    onboarding: false,
    events: "closed", // closed | open
    draft: "",
    messages: [],
  };
  let viewHandle = { destroy() {} };

  const updates = new UpdateCycle(() => renderUpdateBanner());

  const startScreen = h("div", { class: "start-screen", "data-testid": "start-screen" });
  const navWorkspace = h("button", { class: "nav-item", "data-nav": "workspace", onclick: () => show("workspace") }, icon("chat"), "Workspace");
  const navSettings = h("button", { class: "nav-item", "data-nav": "settings", onclick: () => show("settings", "general") }, icon("settings"), "Settings");
  const serverBadge = h("div", { class: "server-badge", "data-testid": "server-badge" });
  const updateBanner = h("div", { class: "update-banner", "data-testid": "update-banner", hidden: true });
  const sidebar = h("aside", { class: "sidebar" },
    h("div", { class: "brand-row", "data-velmora-drag-region": "true" }, brandMark(26), h("span", { class: "brand-name" }, PRODUCT_NAME)),
    h("nav", { class: "nav" }, navWorkspace, navSettings),
    h("div", { class: "sidebar-foot" }, updateBanner, serverBadge));

  const title = h("div", { class: "topbar-title", "data-testid": "topbar-title" });
  const topbar = h("header", { class: "topbar" },
    h("div", { class: "topbar-side", "data-testid": "drag-left" }), title, h("div", { class: "topbar-side", "data-testid": "drag-right" }));
  for (const area of topbar.children) {
    area.addEventListener("pointerdown", (event) => {
      if (event.button === 0 && inDesktop()) soft("start_window_drag");
    });
  }
  const content = h("main", { class: "content" });
  replaceChildren(root, h("div", { class: "app" }, sidebar, h("div", { class: "main-column" }, topbar, content)), startScreen);

  function show(view, tab) {
    app.view = view;
    if (tab) app.tab = tab;
    renderView();
  }

  function renderView() {
    viewHandle.destroy();
    navWorkspace.classList.toggle("active", app.view === "workspace");
    navSettings.classList.toggle("active", app.view === "settings");
    viewHandle = app.view === "settings" ? mountSettings() : mountWorkspace();
    title.textContent = app.view === "settings" ? "Settings" : "Workspace";
    replaceChildren(content, viewHandle.element);
  }

  // -- workspace with the composer --
  function mountWorkspace() {
    const textarea = h("textarea", { class: "composer-input", rows: 1, placeholder: "Ask Velmora anything…", "data-testid": "composer-input",
      oninput: () => { app.draft = textarea.value; grow(); },
      onkeydown: (event) => { if (event.key === "Enter" && !event.shiftKey) { event.preventDefault(); send(); } } });
    textarea.value = app.draft;
    const grow = () => { textarea.style.height = "auto"; textarea.style.height = `${Math.min(200, textarea.scrollHeight)}px`; };
    const list = h("div", { class: "messages" });
    const renderMessages = () => replaceChildren(list, app.messages.map((text) => h("div", { class: "bubble user" }, text)));
    function send() {
      const text = textarea.value.trim();
      if (!text) return;
      app.messages.push(text);
      textarea.value = app.draft = "";
      grow();
      renderMessages();
    }
    const dictation = inDesktop()
      ? mountComposerDictation({
          appendText: (text) => {
            const current = textarea.value;
            textarea.value = current.trim() === "" ? text : `${current} ${text}`;
            app.draft = textarea.value;
            grow();
          },
          openVoiceSettings: () => show("settings", "voice"),
        })
      : null;
    renderMessages();
    const hero = h("div", { class: "hero" });
    app.renderHero = () => replaceChildren(hero, brandMark(56), h("h1", {}, "What shall we work on?"),
      h("p", { class: "muted", "data-testid": "hero-note" }, app.model ? `Connected to the local agent server · ${app.model}` : app.server === "offline" ? "The local agent server isn't answering." : "Your local AI workspace."),
      app.onboarding ? h("div", { class: "callout", "data-testid": "onboarding" }, "Welcome! Finish setting up your workspace to get started.") : null,
      h("div", { class: "suggestions" }, SUGGESTIONS.map((text) => h("button", { class: "chip", onclick: () => {
        textarea.value = app.draft = text;
        grow();
        textarea.focus();
      } }, text))));
    app.renderHero();
    const element = h("div", { class: "workspace" },
      hero,
      list,
      h("div", { class: "composer-wrap" },
        dictation ? dictation.message : null,
        h("div", { class: "composer" }, textarea,
          h("div", { class: "composer-tools" }, dictation ? dictation.element : null,
            h("button", { class: "send-button", "aria-label": "Send", onclick: send }, icon("send")))),
        h("div", { class: "composer-hint muted small" }, dictation ? "Enter to send · Shift+Enter for a new line · Esc cancels dictation" : "Enter to send · Shift+Enter for a new line")));
    requestAnimationFrame(grow);
    return { element, destroy: () => { app.renderHero = () => {}; dictation?.destroy(); } };
  }

  // -- settings --
  function mountSettings() {
    const desktop = inDesktop();
    const tabs = [["general", "General", "general"], ["voice", "Voice input", "wave"]];
    if (desktop) tabs.push(["remote", "Remote", "phone"]);
    if (!tabs.some(([id]) => id === app.tab)) app.tab = "general";
    let panel = { destroy() {} };
    const panelHost = h("div", { class: "settings-panel" });
    const tabBar = h("div", { class: "tabs", role: "tablist" });
    const onLanguage = () => panel.reload?.();
    function select(tab) {
      app.tab = tab;
      panel.destroy();
      panel = tab === "voice" ? mountVoiceSettings() : tab === "remote" ? mountRemoteSettings() : mountGeneral();
      replaceChildren(tabBar, tabs.map(([id, label, glyph]) =>
        h("button", { class: `tab${id === tab ? " active" : ""}`, role: "tab", "aria-selected": String(id === tab), "data-tab": id, onclick: () => select(id) }, icon(glyph), label)));
      replaceChildren(panelHost, panel.element);
    }
    window.addEventListener("fenwhist:language-change", onLanguage);
    select(app.tab);
    return {
      element: h("div", { class: "settings" }, tabBar, panelHost),
      destroy() {
        window.removeEventListener("fenwhist:language-change", onLanguage);
        panel.destroy();
      },
    };
  }

  function mountGeneral() {
    let alive = true;
    const desktop = inDesktop();
    const versionLine = h("span", { class: "muted", "data-testid": "version", hidden: true });
    const checkbox = (testid, command) => {
      const box = h("input", { type: "checkbox", role: "switch", "data-testid": testid, disabled: true,
        onchange: async () => {
          box.disabled = true;
          const reply = await soft(command, { enabled: box.checked });
          if (!alive) return;
          box.checked = Boolean(reply);
          box.disabled = false;
        } });
      return box;
    };
    const autostart = checkbox("autostart", "set_autostart");
    const keepAwake = checkbox("keep-awake", "set_keep_awake");
    const updateNote = h("span", { class: "muted", "data-testid": "update-note" });
    const checkButton = h("button", { class: "button", "data-action": "check-updates", onclick: () => updates.check(true) }, "Check for updates");
    // The button stays enabled while a check runs: a manual request then
    // joins the running check and shows its outcome.
    const renderUpdateNote = () => {
      updateNote.textContent = updates.checking ? "Checking…"
        : updates.note === "upToDate" ? "Velmora is up to date."
        : updates.note === "tryLater" ? "Couldn't check for updates. Try again later."
        : updates.update ? `Version ${updates.update.version} is available.` : "";
    };
    const theme = storedTheme();
    const themeControl = h("div", { class: "segmented", role: "radiogroup", "data-testid": "theme" },
      [["auto", "Automatic"], ["light", "Light"], ["dark", "Dark"]].map(([value, label]) =>
        h("button", { class: `segment${value === theme ? " active" : ""}`, "data-theme-choice": value, role: "radio", "aria-checked": String(value === theme),
          onclick: (event) => {
            setTheme(value);
            for (const b of event.currentTarget.parentElement.children) {
              b.classList.toggle("active", b === event.currentTarget);
              b.setAttribute("aria-checked", String(b === event.currentTarget));
            }
          } }, label)));
    const languageSelect = h("select", { class: "select", "data-testid": "language", onchange: (event) => setLanguage(event.target.value) },
      LOCALES.map((code) => h("option", { value: code, selected: code === pageLanguage() }, LANGUAGE_NAMES[code])));

    const row = (label, hint, control) => h("div", { class: "row" },
      h("div", {}, h("div", { class: "row-label" }, label), hint ? h("p", { class: "muted small" }, hint) : null), control);
    const toggle = (box) => h("label", { class: "switch" }, box, h("span", { class: "slider" }));

    const element = h("section", { class: "panel" },
      h("div", { class: "section-head" }, h("div", {}, h("h2", {}, "General"), h("p", { class: "muted" }, "Appearance, start-up and updates."))),
      h("div", { class: "card" },
        row("Theme", "Automatic follows your system.", themeControl),
        row("Language", null, languageSelect)),
      desktop ? h("div", { class: "card", "data-testid": "desktop-options" },
        row("Launch at login", "Start Velmora when you sign in.", toggle(autostart)),
        row("Keep awake", "Stop this computer from sleeping while Velmora runs.", toggle(keepAwake))) : null,
      desktop ? h("div", { class: "card", "data-testid": "update-controls" },
        row("Updates", null, h("div", { class: "inline" }, updateNote, checkButton))) : null,
      h("div", { class: "about" },
        brandMark(32),
        h("div", {},
          h("a", { href: WEBSITE_URL, class: "link", "data-testid": "website", onclick: (event) => { event.preventDefault(); openExternalUrl(WEBSITE_URL); } }, "velmora.app"),
          h("div", {}, versionLine))));

    renderUpdateNote();
    const unsubscribe = updates.subscribe(renderUpdateNote);
    soft("get_app_version").then((reply) => {
      const version = typeof reply === "string" ? reply.trim() : "";
      if (!alive || !version) return;
      versionLine.textContent = `Version ${version}`;
      versionLine.hidden = false;
    });
    if (desktop) {
      soft("get_autostart").then((reply) => { if (alive) { autostart.checked = Boolean(reply); autostart.disabled = false; } });
      soft("get_keep_awake").then((reply) => { if (alive) { keepAwake.checked = Boolean(reply); keepAwake.disabled = false; } });
    }
    return { element, destroy() { alive = false; unsubscribe(); } };
  }

  // -- update banner --
  function renderUpdateBanner() {
    for (const listener of updateListeners) listener();
    const info = updates.update;
    updateBanner.hidden = !info || !inDesktop();
    if (updateBanner.hidden) return;
    const phaseText = {
      downloading: "Downloading…",
      ready: "Ready to install",
      fallback: "Ready to install",
      installing: "Installing…",
      installError: "Couldn't install the update.",
      idle: "Available",
    }[updates.phase] ?? "";
    replaceChildren(updateBanner,
      h("div", { class: "update-title" }, icon("download"), `Velmora ${info.version}`),
      h("div", { class: "muted small", "data-testid": "update-phase" }, phaseText),
      updates.phase === "installing" ? null : h("div", { class: "actions" },
        updates.canInstall ? h("button", { class: "button primary small", "data-action": "install-update", onclick: () => updates.install() }, "Install") : null,
        h("button", { class: "button small", "data-action": "later", onclick: () => updates.later() }, "Later")));
  }
  const updateListeners = new Set();
  updates.subscribe = (listener) => { updateListeners.add(listener); return () => updateListeners.delete(listener); };

  // -- server status and start screen --
  // Only a change is drawn: the event socket's reconnect round would
  // otherwise repaint the unchanged badge every few seconds.
  let serverShown = null;
  function renderServer() {
    const shown = `${app.server} ${app.events} ${app.attempts}`;
    if (shown === serverShown) return;
    serverShown = shown;
    serverBadge.className = `server-badge ${app.server === "ready" && app.events === "open" ? "good" : app.server === "offline" ? "bad" : app.server === "ready" ? "good" : "neutral"}`;
    replaceChildren(serverBadge, h("span", { class: "dot" }),
      app.server === "ready" ? "Agent server connected" : app.server === "offline" ? "Agent server unavailable" : "Connecting…");
    if (app.server === "waiting") {
      replaceChildren(startScreen, h("div", { class: "start-card" }, brandMark(72), h("div", { class: "start-name" }, PRODUCT_NAME),
        h("div", { class: "start-status" }, h("span", { class: "spinner" }), "Starting your workspace…"),
        h("div", { class: "muted small", "data-testid": "health-attempt" }, `Attempt ${app.attempts} of ${HEALTH_ATTEMPTS}`)));
    } else {
      startScreen.remove();
    }
  }

  function openEvents() {
    let socket;
    try {
      socket = openServerSocket("/ws/events");
    } catch {
      setTimeout(openEvents, EVENTS_REOPEN_MS);
      return;
    }
    socket.addEventListener("open", () => { app.events = "open"; renderServer(); });
    socket.addEventListener("close", () => {
      app.events = "closed";
      renderServer();
      setTimeout(openEvents, EVENTS_REOPEN_MS);
    });
  }

  window.addEventListener("fenwhist:open-settings", () => show("settings", "general"));

  // The root view's mount: tray language, update timer, then the server.
  setTrayLocale(pageLanguage());
  if (inDesktop()) updates.start();
  renderView();
  renderServer();
  waitForServer((attempt) => { app.attempts = attempt; renderServer(); }).then(async (health) => {
    if (health) {
      app.server = "ready";
      app.model = typeof health.model === "string" ? health.model : "";
      if (inDesktop()) {
        try {
          const settings = await getJson("/v1/settings");
          app.onboarding = settings?.onboarding_completed === false;
        } catch {
          app.onboarding = false;
        }
      }
    } else {
      app.server = "offline";
    }
    renderServer();
    app.renderHero?.();
    openEvents();
  });
}

// ---- page start, in order ----
applyTheme();
applyLanguage();
setTrayLocale(pageLanguage());
document.documentElement.dataset.platform = platform();
if (inDesktop() && platform() === "macos") document.documentElement.dataset.titlebar = "overlay";
window.addEventListener("dragover", (event) => event.preventDefault());
window.addEventListener("drop", (event) => event.preventDefault());
mountRoot(document.getElementById("root"));
