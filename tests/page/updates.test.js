// The update cycle under a paused fake clock: check timing, one check at a
// time, notes, dismissal, download phases and install failure.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { SKIP, startStaticServer, launchBrowser, openPage, calls } from "./harness.js";

// Scripted update commands: window.__checks is a queue of check replies
// ({ version }, null, { fail }, { hold: true }); downloads wait until the
// test settles them; install always fails.
function scriptUpdates() {
  window.__checks = [];
  window.__ipc.handlers.check_for_update = () => {
    const next = window.__checks.length ? window.__checks.shift() : null;
    if (next?.fail) return Promise.reject(next.fail);
    if (next?.hold) return new Promise((resolve) => { window.__releaseCheck = resolve; });
    return next;
  };
  window.__downloads = [];
  window.__ipc.handlers.download_update = () => new Promise((resolve, reject) => window.__downloads.push({ resolve, reject }));
  window.__ipc.handlers.install_update = () => Promise.reject("installer could not start");
  window.__ipc.handlers.clear_pending_update = () => Promise.reject("nothing pending");
}

const FIRST_MS = 15000;
const EVERY_MS = 1800000;

describe("update cycle", { skip: SKIP }, () => {
  let web;
  let chrome;
  before(async () => { web = await startStaticServer(); chrome = await launchBrowser(); });
  after(async () => { await chrome?.close(); await web?.close(); });

  async function open() {
    const opened = await openPage(chrome.browser, web.url, { clock: true, setup: scriptUpdates });
    await opened.page.getByTestId("start-screen").waitFor({ state: "detached" });
    return opened;
  }
  const checks = async (page) => (await calls(page, "check_for_update")).length;
  const queue = (page, ...replies) => page.evaluate((r) => window.__checks.push(...r), replies);
  const phase = (page) => page.getByTestId("update-phase").textContent();
  const settle = (page, index, ok) => page.evaluate(([i, good]) => (good ? window.__downloads[i].resolve(null) : window.__downloads[i].reject("network down")), [index, ok]);
  const flush = (page) => page.clock.runFor(1);

  test("first automatic check after 15 s, then every 30 minutes", async () => {
    const { page, close } = await open();
    await page.clock.runFor(FIRST_MS - 1);
    assert.equal(await checks(page), 0);
    await page.clock.runFor(1);
    assert.equal(await checks(page), 1);
    await page.clock.runFor(EVERY_MS - 1);
    assert.equal(await checks(page), 1);
    await page.clock.runFor(1);
    assert.equal(await checks(page), 2);
    await page.clock.runFor(EVERY_MS);
    assert.equal(await checks(page), 3);
    // An automatic check shows nothing when up to date or failing.
    assert.equal(await page.getByTestId("update-banner").isVisible(), false);
    await close();
  });

  test("manual checks show a note for 4 s and share a running check", async () => {
    const { page, close } = await open();
    await page.click("[data-nav=settings]");
    const note = page.getByTestId("update-note");

    await page.click("[data-action=check-updates]");
    await note.filter({ hasText: /^Velmora is up to date\.$/ }).waitFor();
    await page.clock.runFor(3999);
    assert.equal(await note.textContent(), "Velmora is up to date.");
    await page.clock.runFor(1);
    assert.equal(await note.textContent(), "");

    await queue(page, { fail: "update server unreachable" });
    await page.click("[data-action=check-updates]");
    await note.filter({ hasText: "Try again later" }).waitFor();
    assert.doesNotMatch(await note.textContent(), /unreachable/, "the shell's text is not shown");

    // The automatic check is running; a manual request joins it.
    await page.clock.runFor(4000);
    await queue(page, { hold: true });
    await page.clock.runFor(FIRST_MS);
    assert.equal(await checks(page), 3);
    await page.getByTestId("update-note").filter({ hasText: "Checking" }).waitFor();
    await page.evaluate(() => document.querySelector("[data-action=check-updates]").click());
    await page.evaluate(() => window.__releaseCheck(null));
    await note.filter({ hasText: /^Velmora is up to date\.$/ }).waitFor();
    assert.equal(await checks(page), 3, "no second check while one runs");
    await close();
  });

  test("an offered update downloads, a failed install says so, Later dismisses it", async () => {
    const { page, close } = await open();
    await queue(page, { version: "0.2.0", notes: "ignored" });
    await page.clock.runFor(FIRST_MS);
    await page.getByTestId("update-banner").filter({ hasText: "Velmora 0.2.0" }).waitFor();
    assert.equal(await phase(page), "Downloading…");
    assert.equal(await page.locator("[data-action=install-update]").count(), 0, "no install while downloading");

    await settle(page, 0, true);
    await page.getByTestId("update-phase").filter({ hasText: "Ready to install" }).waitFor();
    await page.click("[data-action=install-update]");
    await page.getByTestId("update-phase").filter({ hasText: "Couldn't install" }).waitFor();
    assert.equal(await page.locator("[data-action=install-update]").count(), 1, "install is offered again");

    // The same version offered again while held: nothing more is downloaded.
    await queue(page, { version: "0.2.0" });
    await page.clock.runFor(EVERY_MS);
    await flush(page);
    assert.equal((await calls(page, "download_update")).length, 1);

    await page.click("[data-action=later]");
    await page.getByTestId("update-banner").waitFor({ state: "hidden" });
    assert.equal((await calls(page, "clear_pending_update")).length, 1);

    // An automatic check offering the dismissed version shows nothing ...
    await queue(page, { version: "0.2.0" });
    await page.clock.runFor(EVERY_MS);
    await flush(page);
    assert.equal(await page.getByTestId("update-banner").isVisible(), false);
    // ... a manual one shows it again.
    await queue(page, { version: "0.2.0" });
    await page.click("[data-nav=settings]");
    await page.click("[data-action=check-updates]");
    await page.getByTestId("update-banner").filter({ hasText: "Velmora 0.2.0" }).waitFor();
    await close();
  });

  test("a failed download falls back to installing from the shell; stale downloads are dropped", async () => {
    const { page, close } = await open();
    await queue(page, { version: "0.3.0" });
    await page.clock.runFor(FIRST_MS);
    await page.getByTestId("update-banner").filter({ hasText: "0.3.0" }).waitFor();
    await page.click("[data-action=later]");

    await queue(page, { version: "0.3.0" });
    await page.click("[data-nav=settings]");
    await page.click("[data-action=check-updates]");
    await page.getByTestId("update-phase").filter({ hasText: "Downloading" }).waitFor();
    assert.equal((await calls(page, "download_update")).length, 2);
    // The first download belongs to the dismissed offer: its end changes nothing.
    await settle(page, 0, true);
    await flush(page);
    assert.equal(await phase(page), "Downloading…");
    await settle(page, 1, false);
    await page.getByTestId("update-phase").filter({ hasText: "Ready to install" }).waitFor();
    await page.click("[data-action=install-update]");
    await page.getByTestId("update-phase").filter({ hasText: "Couldn't install" }).waitFor();
    assert.equal((await calls(page, "install_update")).length, 1);
    await close();
  });
});
