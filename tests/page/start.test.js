// Page start: the health wait against the local agent server, onboarding,
// the theme rule and the window-wide file-drop guard.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { SKIP, startStaticServer, startAgentServer, launchBrowser, openPage, waitUntil } from "./harness.js";

// One browser and one static server for every test in this file.
let web;
let chrome;
before(async () => { if (!SKIP) { web = await startStaticServer(); chrome = await launchBrowser(); } });
after(async () => { await chrome?.close(); await web?.close(); });

const healthCount = (agent) => agent.requests.filter((r) => r.path === "/v1/health").length;
const HEALTH_INTERVAL_MS = 500;

// Records the fake-clock time of every health request and counts the replies
// the page has taken in. The count is bumped before the page's own handling of
// the reply, which then finishes in the same microtask run, so once a later
// evaluation sees it the page has armed its retry timer (or given up).
function watchHealth() {
  window.__health = { at: [], settled: 0 };
  const realFetch = window.fetch;
  window.fetch = (url, options) => {
    const reply = realFetch(url, options);
    if (String(url).endsWith("/v1/health")) {
      window.__health.at.push(Date.now());
      const settled = () => { window.__health.settled += 1; };
      reply.then(settled, settled);
    }
    return reply;
  };
}

// Counts the event sockets the page opens and the closes it has seen; the
// counting listener runs just before the page's own.
function watchSockets() {
  window.__sockets = { opened: 0, closed: 0 };
  const RealSocket = window.WebSocket;
  window.WebSocket = class extends RealSocket {
    constructor(...args) {
      super(...args);
      window.__sockets.opened += 1;
      this.addEventListener("close", () => { window.__sockets.closed += 1; });
    }
  };
}

const health = (page) => page.evaluate(() => window.__health);
const replyHandled = (page, n) =>
  waitUntil(async () => (await health(page)).settled >= n, `health reply ${n} handled`);

describe("start screen", { skip: SKIP }, () => {
  test("waits through a starting server, then shows its model and onboarding", async () => {
    const agent = await startAgentServer({ healthFailures: 3, model: "tamsel-7b", settings: { onboarding_completed: false } });
    const { page, close } = await openPage(chrome.browser, web.url, {
      clock: true, setup: watchHealth, globals: { __FENWHIST_HTTP__: agent.url, __FENWHIST_WS__: agent.ws },
    });
    // Fake time moves only once each failed answer has been handled.
    for (let n = 1; n <= 3; n += 1) {
      await replyHandled(page, n);
      assert.equal(await page.getByTestId("start-screen").count(), 1, "start screen stays while the server starts");
      await page.clock.runFor(HEALTH_INTERVAL_MS);
    }
    await page.getByTestId("start-screen").waitFor({ state: "detached" });
    assert.equal(healthCount(agent), 4);
    await page.getByTestId("onboarding").waitFor();
    assert.match(await page.getByTestId("hero-note").textContent(), /tamsel-7b/);
    assert.ok(agent.requests.some((r) => r.path === "/v1/settings"), "the desktop reads the server's settings");
    await close();
    await agent.close();
  });

  test("gives up after 41 attempts 500 ms apart and leaves the start screen", async () => {
    const agent = await startAgentServer({ healthFailures: 1000 });
    const { page, close } = await openPage(chrome.browser, web.url, {
      clock: true, desktop: false, setup: watchHealth, globals: { __FENWHIST_HTTP__: agent.url, __FENWHIST_WS__: agent.ws },
    });
    // After each handled failure, fake time moves exactly to the retry's due
    // moment; a retry due later than that never comes and the wait fails.
    for (let n = 1; n < 41; n += 1) {
      await replyHandled(page, n);
      await page.clock.runFor(HEALTH_INTERVAL_MS);
    }
    await replyHandled(page, 41);
    await page.getByTestId("start-screen").waitFor({ state: "detached" });
    await page.clock.runFor(10000);
    const { at } = await health(page);
    assert.equal(at.length, 41);
    assert.equal(healthCount(agent), 41);
    for (let i = 1; i < at.length; i += 1) {
      const gap = at[i] - at[i - 1];
      assert.ok(gap >= HEALTH_INTERVAL_MS && gap < 1000, `gap ${i} is ${gap} ms`);
    }
    assert.match(await page.getByTestId("server-badge").textContent(), /unavailable/);
    assert.ok(!agent.requests.some((r) => r.path === "/v1/settings"), "no server data without a server");
    await close();
    await agent.close();
  });

  test("the events socket is reopened 5 s after it closes, and the unchanged badge is not redrawn", async () => {
    const agent = await startAgentServer();
    const { page, close } = await openPage(chrome.browser, web.url, {
      clock: true, desktop: false, setup: watchSockets, globals: { __FENWHIST_HTTP__: agent.url, __FENWHIST_WS__: agent.ws },
    });
    const sockets = () => page.evaluate(() => window.__sockets);
    // The stand-in drops every socket; fake time moves once the page has seen the close.
    await waitUntil(async () => (await sockets()).closed === 1, "the page sees the socket close");
    assert.equal(agent.upgrades.length, 1);
    // From here on every round ends as the first did: nothing to draw again.
    await page.evaluate(() => {
      window.__badgeChanges = 0;
      new MutationObserver((records) => { window.__badgeChanges += records.length; }).observe(
        document.querySelector("[data-testid=server-badge]"),
        { attributes: true, childList: true, subtree: true, characterData: true });
    });
    await page.clock.runFor(4999);
    assert.equal((await sockets()).opened, 1, "no new socket before 5 s");
    await page.clock.runFor(1);
    assert.equal((await sockets()).opened, 2, "a new socket at 5 s");
    await waitUntil(() => agent.upgrades.length === 2, "the second upgrade reaches the server");
    assert.equal(agent.upgrades[1].path, "/ws/events");
    await waitUntil(async () => (await sockets()).closed === 2, "the page sees the second close");
    assert.equal(await page.evaluate(() => window.__badgeChanges), 0, "the badge is left as it was");
    assert.equal(await page.getByTestId("server-badge").textContent(), "Agent server connected");
    await close();
    await agent.close();
  });

  test("outside the desktop the server's settings are not read", async () => {
    const agent = await startAgentServer({ settings: { onboarding_completed: false } });
    const { page, close } = await openPage(chrome.browser, web.url, {
      desktop: false, globals: { __FENWHIST_HTTP__: agent.url, __FENWHIST_WS__: agent.ws },
    });
    await page.getByTestId("start-screen").waitFor({ state: "detached" });
    await page.getByTestId("hero-note").filter({ hasText: "tamsel-large" }).waitFor();
    assert.ok(!agent.requests.some((r) => r.path === "/v1/settings"));
    assert.equal(await page.getByTestId("onboarding").count(), 0);
    await close();
    await agent.close();
  });
});

describe("theme and page guards", { skip: SKIP }, () => {

  test("the stored choice wins, anything else follows the system", async () => {
    const cases = [
      [null, "light", "light"],
      [null, "dark", "dark"],
      ["dark", "light", "dark"],
      ["light", "dark", "light"],
      ["sepia", "dark", "dark"],
    ];
    for (const [stored, system, expected] of cases) {
      const { page, close } = await openPage(chrome.browser, web.url, {
        colorScheme: system, storage: stored ? { "tessaloom-theme": stored } : null,
      });
      const seen = await page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        background: getComputedStyle(document.body).backgroundColor,
      }));
      assert.equal(seen.theme, expected, `stored ${stored}, system ${system}`);
      assert.equal(seen.background, expected === "dark" ? "rgb(17, 21, 28)" : "rgb(244, 245, 248)");
      await close();
    }
  });

  test("the settings switch themes, store the choice and follow the system when automatic", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, { colorScheme: "light" });
    await page.click("[data-nav=settings]");
    await page.click("[data-theme-choice=dark]");
    assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem("tessaloom-theme")]), ["dark", "dark"]);
    await page.click("[data-theme-choice=auto]");
    assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem("tessaloom-theme")]), ["light", null]);
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await close();
  });

  test("files dragged onto the window are not opened by the webview", async () => {
    const { page, close } = await openPage(chrome.browser, web.url);
    const prevented = await page.evaluate(() => ["dragover", "drop"].map((type) => {
      const event = new DragEvent(type, { bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    }));
    assert.deepEqual(prevented, [true, true]);
    await close();
  });
});
