// Page start: the health wait against the local agent server, onboarding,
// the theme rule and the window-wide file-drop guard.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { SKIP, startStaticServer, startAgentServer, launchBrowser, openPage } from "./harness.js";

const healthCount = (agent) => agent.requests.filter((r) => r.path === "/v1/health").length;

describe("start screen", { skip: SKIP }, () => {
  let web;
  let chrome;
  before(async () => { web = await startStaticServer(); chrome = await launchBrowser(); });
  after(async () => { await chrome?.close(); await web?.close(); });

  test("waits through a starting server, then shows its model and onboarding", async () => {
    const agent = await startAgentServer({ healthFailures: 3, model: "tamsel-7b", settings: { onboarding_completed: false } });
    const { page, close } = await openPage(chrome.browser, web.url, {
      clock: true, globals: { __FENWHIST_HTTP__: agent.url, __FENWHIST_WS__: agent.ws },
    });
    // Fake time moves in steps; each failed answer arrives before the next.
    for (let step = 0; step < 100 && healthCount(agent) < 4; step += 1) {
      assert.equal(await page.getByTestId("start-screen").count(), 1, "start screen stays while the server starts");
      await new Promise((ok) => setTimeout(ok, 15));
      await page.clock.runFor(100);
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
      clock: true, desktop: false, globals: { __FENWHIST_HTTP__: agent.url, __FENWHIST_WS__: agent.ws },
      setup: () => {
        // Fake-clock time of every health request.
        window.__healthAt = [];
        const realFetch = window.fetch;
        window.fetch = (url, options) => {
          if (String(url).endsWith("/v1/health")) window.__healthAt.push(Date.now());
          return realFetch(url, options);
        };
      },
    });
    const times = () => page.evaluate(() => window.__healthAt);
    // Let each failed answer arrive before fake time moves on.
    for (let step = 0; step < 300 && (await times()).length < 41; step += 1) {
      await new Promise((ok) => setTimeout(ok, 15));
      await page.clock.runFor(100);
    }
    await page.getByTestId("start-screen").waitFor({ state: "detached" });
    await page.clock.runFor(10000);
    const at = await times();
    assert.equal(at.length, 41);
    assert.equal(healthCount(agent), 41);
    for (let i = 1; i < at.length; i += 1) {
      const gap = at[i] - at[i - 1];
      assert.ok(gap >= 500 && gap < 1000, `gap ${i} is ${gap} ms`);
    }
    assert.match(await page.getByTestId("server-badge").textContent(), /unavailable/);
    assert.ok(!agent.requests.some((r) => r.path === "/v1/settings"), "no server data without a server");
    await close();
    await agent.close();
  });

  test("the events socket is reopened 5 s after it closes", async () => {
    const agent = await startAgentServer();
    const { page, close } = await openPage(chrome.browser, web.url, {
      clock: true, desktop: false, globals: { __FENWHIST_HTTP__: agent.url, __FENWHIST_WS__: agent.ws },
    });
    const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
    for (let i = 0; i < 200 && agent.upgrades.length === 0; i += 1) await sleep(10);
    assert.equal(agent.upgrades.length, 1);
    // The stand-in drops every socket; give the close time to reach the page.
    await sleep(300);
    await page.clock.runFor(4999);
    await sleep(100);
    assert.equal(agent.upgrades.length, 1);
    await page.clock.runFor(1);
    for (let i = 0; i < 200 && agent.upgrades.length === 1; i += 1) await sleep(10);
    assert.equal(agent.upgrades.length, 2);
    assert.equal(agent.upgrades[1].path, "/ws/events");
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
  let web;
  let chrome;
  before(async () => { web = await startStaticServer(); chrome = await launchBrowser(); });
  after(async () => { await chrome?.close(); await web?.close(); });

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
