// The call wrappers inside and outside the desktop, the window globals and
// their fallbacks, the tray language and window dragging.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { SKIP, startStaticServer, startAgentServer, launchBrowser, openPage, calls, waitUntil } from "./harness.js";

// One browser and one static server for every test in this file.
let web;
let chrome;
before(async () => { if (!SKIP) { web = await startStaticServer(); chrome = await launchBrowser(); } });
after(async () => { await chrome?.close(); await web?.close(); });

const TOKEN = "0123456789abcdef".repeat(4);
const DESKTOP_ONLY = "This feature is available in the desktop app.";

// Runs every wrapper once in the page and reports what happened.
function exerciseWrappers() {
  return (async () => {
    const bridge = await import(new URL("./assets/bridge.js", location.href).href);
    const opened = [];
    window.open = (...args) => { opened.push(args); return null; };
    window.__ipc?.calls.splice(0);
    const outcome = async (promise) => {
      try {
        return { value: await promise };
      } catch (error) {
        return { error: error.message };
      }
    };
    const remoteReply = await outcome(bridge.remote("remote_get_state"));
    return {
      desktop: bridge.inDesktop(),
      soft: await outcome(bridge.soft("get_app_version")),
      softWithArgs: await outcome(bridge.soft("set_keep_awake", { enabled: true })),
      strict: await outcome(bridge.strict("start_dictation")),
      remote: remoteReply,
      remoteFrozen: Boolean(remoteReply.value) && Object.isFrozen(remoteReply.value) && Object.isFrozen(remoteReply.value.devices),
      revoke: await outcome(bridge.remote("remote_revoke_device", { deviceId: "dev-1" })),
      link: await outcome(bridge.openExternalUrl("https://example.org/keys")),
      tray: await outcome(bridge.setTrayLocale("fr")),
      opened,
      calls: window.__ipc ? window.__ipc.calls.map(({ cmd, args }) => ({ cmd, args })) : [],
    };
  })();
}

const DEFAULT_REMOTE = {
  enabled: false, relay_url: "wss://relay.velmora.app/v1/connect", status: "disabled", desktop_id: "", devices: [], pairing: null,
};

describe("call wrappers", { skip: SKIP }, () => {

  test("outside the desktop every wrapper falls back and nothing is invoked", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, { desktop: false });
    const r = await page.evaluate(exerciseWrappers);
    assert.equal(r.desktop, false);
    assert.deepEqual(r.soft, { value: null });
    assert.deepEqual(r.softWithArgs, { value: null });
    assert.deepEqual(r.strict, { error: DESKTOP_ONLY });
    assert.deepEqual(r.remote, { value: DEFAULT_REMOTE });
    assert.equal(r.remoteFrozen, true, "the default Remote state is immutable");
    assert.deepEqual(r.revoke, { value: DEFAULT_REMOTE });
    assert.deepEqual(r.tray, { value: undefined });
    assert.deepEqual(r.opened, [["https://example.org/keys", "_blank", "noopener,noreferrer"]]);
    await close();
  });

  test("an IPC object without invoke counts as desktop but calls fall back", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, { desktop: false, setup: () => { window.__VELMORA__ = { event: {} }; } });
    const r = await page.evaluate(exerciseWrappers);
    assert.equal(r.desktop, true);
    assert.deepEqual(r.soft, { value: null });
    assert.deepEqual(r.strict, { error: DESKTOP_ONLY });
    assert.deepEqual(r.remote, { value: DEFAULT_REMOTE });
    assert.equal(r.opened.length, 1);
    await close();
  });

  test("inside the desktop failures are swallowed or propagated per wrapper", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, {
      setup: () => {
        window.__ipc.failAll = true;
        const original = window.__VELMORA__.core.invoke;
        window.__VELMORA__.core.invoke = (cmd, args) => {
          const reply = original(cmd, args);
          return window.__ipc.failAll ? reply.then(() => Promise.reject(`shell refused ${cmd}`)) : reply;
        };
      },
    });
    const r = await page.evaluate(exerciseWrappers);
    assert.equal(r.desktop, true);
    assert.deepEqual(r.soft, { value: null });
    assert.deepEqual(r.softWithArgs, { value: null });
    assert.deepEqual(r.strict, { error: "shell refused start_dictation" });
    assert.deepEqual(r.remote, { error: "shell refused remote_get_state" });
    assert.deepEqual(r.revoke, { error: "shell refused remote_revoke_device" });
    assert.deepEqual(r.tray, { value: undefined });
    // A refused link is opened by the page itself.
    assert.deepEqual(r.opened, [["https://example.org/keys", "_blank", "noopener,noreferrer"]]);
    // Exactly the documented argument keys, and an empty object otherwise.
    assert.deepEqual(r.calls, [
      { cmd: "remote_get_state", args: {} },
      { cmd: "get_app_version", args: {} },
      { cmd: "set_keep_awake", args: { enabled: true } },
      { cmd: "start_dictation", args: {} },
      { cmd: "remote_revoke_device", args: { deviceId: "dev-1" } },
      { cmd: "open_external_url", args: { url: "https://example.org/keys" } },
      { cmd: "set_tray_locale", args: { locale: "fr" } },
    ]);
    await close();
  });

  test("inside the desktop replies pass through and accepted links stay in the shell", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, {
      setup: () => {
        window.__ipc.handlers.get_app_version = () => "0.1.15";
        window.__ipc.handlers.start_dictation = () => ({ recording: true });
        window.__ipc.handlers.remote_get_state = () => ({ enabled: true, status: "ready", devices: [], pairing: null });
      },
    });
    const r = await page.evaluate(exerciseWrappers);
    assert.deepEqual(r.soft, { value: "0.1.15" });
    assert.deepEqual(r.strict, { value: { recording: true } });
    assert.deepEqual(r.remote, { value: { enabled: true, status: "ready", devices: [], pairing: null } });
    assert.deepEqual(r.opened, []);
    await close();
  });
});

describe("window globals and the local agent server", { skip: SKIP }, () => {
  let agent;
  before(async () => { agent = await startAgentServer(); });
  after(async () => { await agent?.close(); });

  test("without the initialisation script the page asks 127.0.0.1:8765 without a token", async () => {
    const seen = [];
    const context = await chrome.browser.newContext();
    await context.route("http://127.0.0.1:8765/**", (route) => {
      seen.push({ url: route.request().url(), headers: route.request().headers() });
      route.fulfill({ status: 200, contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*" }, body: '{"status":"ok","model":"fallback-model"}' });
    });
    const page = await context.newPage();
    await page.goto(web.url + "/index.html");
    await page.getByTestId("hero-note").filter({ hasText: "fallback-model" }).waitFor();
    assert.equal(seen[0].url, "http://127.0.0.1:8765/v1/health");
    assert.equal(seen[0].headers["x-marrowgate-token"], undefined);
    await context.close();
  });

  test("given globals the page sends the token as header and WebSocket subprotocol", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, {
      globals: { __FENWHIST_HTTP__: agent.url, __FENWHIST_WS__: agent.ws, __FENWHIST_API_TOKEN__: TOKEN, __VXQ_PLATFORM__: "linux" },
    });
    await page.getByTestId("hero-note").filter({ hasText: "tamsel-large" }).waitFor();
    await waitUntil(() => agent.upgrades.length > 0, "the events socket reaches the server");
    const health = agent.requests.find((r) => r.path === "/v1/health");
    assert.equal(health.headers["x-marrowgate-token"], TOKEN);
    assert.equal(agent.upgrades[0].path, "/ws/events");
    assert.equal(agent.upgrades[0].headers["sec-websocket-protocol"], `marrowgate, ${TOKEN}`);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.platform), "linux");
    await close();
  });

  test("an empty token sends neither header nor subprotocols", async () => {
    agent.requests.splice(0);
    agent.upgrades.splice(0);
    const { page, close } = await openPage(chrome.browser, web.url, {
      globals: { __FENWHIST_HTTP__: agent.url, __FENWHIST_WS__: agent.ws, __FENWHIST_API_TOKEN__: "" },
    });
    await page.getByTestId("hero-note").filter({ hasText: "tamsel-large" }).waitFor();
    await waitUntil(() => agent.upgrades.length > 0, "the events socket reaches the server");
    assert.equal(agent.requests[0].headers["x-marrowgate-token"], undefined);
    assert.equal(agent.upgrades[0].headers["sec-websocket-protocol"], undefined);
    await close();
  });
});

describe("tray language, platform and window dragging", { skip: SKIP }, () => {

  test("the language reduction gives the tray's ten tags", async () => {
    const { page, close } = await openPage(chrome.browser, web.url);
    const cases = [
      ["en-US", "en"], [" ja_JP ", "ja"], ["KO", "ko"], ["fr-CA", "fr"], ["pt-BR", "pt"], ["es-419", "es"], ["hi-IN", "hi"],
      ["id", "id"], ["in-ID", "id"], ["zh-Hant-TW", "zh-Hant"], ["zh-TW", "zh-Hant"], ["zh_HK", "zh-Hant"], ["zh-MO", "zh-Hant"],
      ["zh", "zh-Hans"], ["zh-CN", "zh-Hans"], ["zh-SG", "zh-Hans"], ["zh-Hans", "zh-Hans"],
      ["zhx", "en"], ["jav", "en"], ["frr", "en"], ["indo", "en"], ["de-DE", "en"], ["", "en"],
    ];
    const results = await page.evaluate(async (tags) => {
      const { reduceLocale } = await import(new URL("./assets/bridge.js", location.href).href);
      return tags.map((tag) => reduceLocale(tag));
    }, cases.map(([tag]) => tag));
    assert.deepEqual(results, cases.map(([, expected]) => expected));
    await close();
  });

  test("start sends the webview language before anything else, then the chosen one", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, { locale: "zh-TW" });
    await page.getByTestId("composer-input").waitFor();
    const first = (await calls(page))[0];
    assert.deepEqual(first, { cmd: "set_tray_locale", args: { locale: "zh-Hant" }, at: first.at });
    assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-Hant");
    await page.click("[data-nav=settings]");
    await page.getByTestId("language").selectOption("ko");
    const sent = (await calls(page, "set_tray_locale")).map((c) => c.args.locale);
    assert.equal(sent.at(-1), "ko");
    assert.ok(sent.slice(0, -1).every((locale) => locale === "zh-Hant"));
    await close();

    // A stored choice wins over the webview's language.
    const again = await openPage(chrome.browser, web.url, { locale: "zh-TW", storage: { "fenwhist-language": "fr" } });
    await again.page.getByTestId("composer-input").waitFor();
    assert.deepEqual((await calls(again.page, "set_tray_locale")).map((c) => c.args.locale), ["fr", "fr"]);
    await again.close();
  });

  test("a press on the top bar starts a native move, the brand row and other buttons do not", async () => {
    const { page, close } = await openPage(chrome.browser, web.url);
    await page.getByTestId("composer-input").waitFor();
    await page.click(".brand-row");
    await page.getByTestId("topbar-title").click({ button: "right" });
    assert.equal((await calls(page, "start_window_drag")).length, 0);
    assert.equal(await page.getAttribute(".brand-row", "data-velmora-drag-region"), "true");
    await page.getByTestId("topbar-title").click();
    await page.getByTestId("drag-left").click();
    await page.getByTestId("drag-right").click();
    assert.deepEqual((await calls(page, "start_window_drag")).map((c) => c.args), [{}, {}, {}]);
    await close();
  });

  test("the tray's open-settings event shows the General tab", async () => {
    const { page, close } = await openPage(chrome.browser, web.url);
    await page.getByTestId("composer-input").waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event("fenwhist:open-settings")));
    await page.locator("[data-tab=general].active").waitFor();
    assert.equal(await page.getByTestId("topbar-title").textContent(), "Settings");
    await close();
  });

  test("outside the desktop the desktop-only controls are hidden", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, { desktop: false });
    await page.getByTestId("composer-input").waitFor();
    assert.equal(await page.getByTestId("mic").count(), 0);
    await page.click("[data-nav=settings]");
    await page.getByTestId("theme").waitFor();
    assert.equal(await page.locator("[data-tab=remote]").count(), 0);
    assert.equal(await page.getByTestId("desktop-options").count(), 0);
    assert.equal(await page.getByTestId("update-controls").count(), 0);
    await page.click("[data-tab=voice]");
    await page.getByTestId("voice-desktop-only").waitFor();
    await close();
  });
});

describe("general settings", { skip: SKIP }, () => {

  test("check boxes show the shell's replies; a failed set unticks the box", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, {
      setup: () => {
        const h = window.__ipc.handlers;
        h.get_app_version = () => " 0.1.15\n";
        h.get_autostart = () => true;
        h.get_keep_awake = () => null;
        h.set_keep_awake = () => Promise.reject("Could not save desktop settings");
        h.set_autostart = ({ enabled }) => !enabled; // the shell answers with the state it reached
      },
    });
    await page.click("[data-nav=settings]");
    await page.getByTestId("version").filter({ hasText: /^Version 0\.1\.15$/ }).waitFor();
    const autostart = page.getByTestId("autostart");
    const keepAwake = page.getByTestId("keep-awake");
    await page.locator("[data-testid=keep-awake]:enabled").waitFor();
    assert.equal(await autostart.isChecked(), true);
    assert.equal(await keepAwake.isChecked(), false, "null counts as off");

    await keepAwake.click({ force: true });
    await page.locator("[data-testid=keep-awake]:enabled").waitFor();
    assert.equal(await keepAwake.isChecked(), false, "a failure leaves the box unticked");
    await autostart.click({ force: true });
    await page.locator("[data-testid=autostart]:enabled").waitFor();
    assert.equal(await autostart.isChecked(), true, "the reply, not the click, decides");
    assert.deepEqual((await calls(page, "set_keep_awake")).map((c) => c.args), [{ enabled: true }]);
    assert.deepEqual((await calls(page, "set_autostart")).map((c) => c.args), [{ enabled: false }]);

    await page.getByTestId("website").click();
    assert.deepEqual((await calls(page, "open_external_url")).map((c) => c.args), [{ url: "https://velmora.app" }]);
    await close();
  });

  test("an empty version shows no version line", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, { setup: () => { window.__ipc.handlers.get_app_version = () => "  "; } });
    await page.click("[data-nav=settings]");
    // The scripted reply is a settled promise: once the call is logged, a later
    // evaluation runs after the page has handled it.
    await page.waitForFunction(() => window.__ipc.count("get_app_version") === 1);
    assert.equal(await page.getByTestId("version").isVisible(), false);
    await close();
  });
});
