// Remote settings: the pairing refresh loop and countdown under a paused fake
// clock, actions, the state-changed event and failures.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { SKIP, ARTIFACTS, startStaticServer, launchBrowser, openPage, calls } from "./harness.js";

const DATA = new URL("../data/page/", import.meta.url);

// A scripted Remote service kept in window.__remote. window.__refresh decides
// what remote_refresh_pairing does: "same", "claim" (the phone's key arrives)
// or "fail".
function scriptRemote(pairingSeconds) {
  const now = () => Math.floor(Date.now() / 1000);
  const view = () => JSON.parse(JSON.stringify(window.__remote));
  window.__remote = { enabled: true, relay_url: "wss://relay.example/v1/connect", status: "ready", desktop_id: "desk", devices: [], pairing: null };
  window.__refresh = "same";
  const h = window.__ipc.handlers;
  h.remote_get_state = () => view();
  h.remote_set_enabled = ({ enabled }) => { window.__remote.enabled = enabled; window.__remote.status = enabled ? "ready" : "disabled"; return view(); };
  h.remote_start_pairing = () => {
    window.__remote.status = "pairing";
    window.__remote.pairing = { pairing_id: "pair-1", expires_at: now() + pairingSeconds, qr_svg: "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 4 4'><rect width='2' height='2'/></svg>", mobile_key_id: null };
    return view();
  };
  h.remote_refresh_pairing = () => {
    if (window.__refresh === "fail") return Promise.reject("Relay pairing refresh failed (unknown_error)");
    if (window.__refresh === "claim") {
      window.__remote.status = "awaiting_confirmation";
      window.__remote.pairing.mobile_key_id = "SHA256:k3y-f1ng3rpr1nt";
    }
    return view();
  };
  h.remote_copy_pairing_code = () => view();
  h.remote_cancel_pairing = () => { window.__remote.pairing = null; window.__remote.status = "ready"; return view(); };
  h.remote_confirm_pairing = () => {
    window.__remote.pairing = null;
    window.__remote.status = "connecting";
    window.__remote.devices = [{ id: "route-1", name: "Mobile device", platform: "unknown", app_version: "0", paired_at: now(), last_seen_at: null, public_key_fingerprint: "x", status: "offline" }];
    return view();
  };
  h.remote_revoke_device = ({ deviceId }) => {
    window.__remote.devices = window.__remote.devices.filter((d) => d.id !== deviceId);
    return view();
  };
}

describe("Remote settings", { skip: SKIP }, () => {
  let web;
  let chrome;
  before(async () => { web = await startStaticServer(); chrome = await launchBrowser(); });
  after(async () => { await chrome?.close(); await web?.close(); });

  async function openRemote(pairingSeconds = 120) {
    const opened = await openPage(chrome.browser, web.url, { clock: true, setup: scriptRemote, setupArg: pairingSeconds });
    await opened.page.getByTestId("start-screen").waitFor({ state: "detached" });
    await opened.page.click("[data-nav=settings]");
    await opened.page.click("[data-tab=remote]");
    await opened.page.getByTestId("remote-status").filter({ hasText: "Ready" }).waitFor();
    return opened;
  }
  const refreshes = async (page) => (await calls(page, "remote_refresh_pairing")).length;
  const settle = async (page) => { await page.evaluate(() => new Promise((ok) => queueMicrotask(ok))); await page.clock.runFor(0); };

  test("refreshes at once and every 2 s, through failures, until the phone claims", async () => {
    const { page, close } = await openRemote();
    await page.click("[data-action=add-device]");
    await page.getByTestId("pairing").waitFor();
    assert.equal(await page.getByTestId("remote-status").textContent(), "Waiting for your phone to scan the code");
    assert.equal(await page.getByTestId("countdown").textContent(), "Expires in 02:00");
    assert.equal(await page.getAttribute("[data-testid=qr]", "src"), "data:image/svg+xml;charset=utf-8," + encodeURIComponent("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 4 4'><rect width='2' height='2'/></svg>"));
    assert.equal(await refreshes(page), 1);
    assert.equal(await page.locator("[data-action=add-device]").count(), 0, "no second pairing while one is shown");

    await page.evaluate(() => { window.__refresh = "fail"; });
    await page.clock.runFor(1999);
    assert.equal(await refreshes(page), 1);
    await page.clock.runFor(1);
    assert.equal(await refreshes(page), 2);
    await page.clock.runFor(4000);
    assert.equal(await refreshes(page), 4, "failures are retried every 2 s");
    assert.equal(await page.getByTestId("pairing-refresh-error").textContent(),
      "Couldn't check the pairing: Relay pairing refresh failed (unknown_error)");
    assert.equal(await page.getByTestId("remote-error").count(), 0, "a refresh is not one of the user's actions");
    assert.equal(await page.getByTestId("countdown").textContent(), "Expires in 01:54");
    await page.evaluate(() => { window.__refresh = "same"; });
    await page.clock.runFor(2000);
    await page.getByTestId("pairing-refresh-error").waitFor({ state: "detached" });

    await page.evaluate(() => { window.__refresh = "claim"; });
    await page.clock.runFor(2000);
    await page.getByTestId("fingerprint").filter({ hasText: "SHA256:k3y-f1ng3rpr1nt" }).waitFor();
    assert.equal(await page.getByTestId("remote-status").textContent(), "Approval needed");
    const claimed = await refreshes(page);
    await page.clock.runFor(10000);
    assert.equal(await refreshes(page), claimed, "no refresh once the phone's key is known");

    await page.click("[data-action=confirm-pairing]");
    await page.locator("[data-device=route-1]").waitFor();
    assert.equal(await page.getByTestId("pairing").count(), 0);
    assert.match(await page.locator("[data-device=route-1]").textContent(), /Last seen Never.*Offline/);
    await close();
  });

  test("an expired pairing stops refreshing and reads the state once", async () => {
    const { page, close } = await openRemote(5);
    await page.click("[data-action=add-device]");
    await page.getByTestId("pairing").waitFor();
    const before = (await calls(page, "remote_get_state")).length;
    await page.clock.runFor(4000);
    assert.equal(await page.getByTestId("countdown").textContent(), "Expires in 00:01");
    assert.equal(await page.locator("[data-action=copy-code]").count(), 1);
    await page.clock.runFor(1000);
    await page.getByTestId("countdown").filter({ hasText: "Code expired" }).waitFor();
    assert.equal(await page.locator("[data-action=copy-code]").count(), 0, "an expired code is not offered for copying");
    const atExpiry = await refreshes(page);
    await page.clock.runFor(10000);
    await settle(page);
    assert.equal(await refreshes(page), atExpiry);
    assert.equal((await calls(page, "remote_get_state")).length, before + 1);
    await close();
  });

  test("actions: copy marks the code, failures show the shell's text, revoke asks first", async () => {
    const { page, close } = await openRemote();
    await page.click("[data-action=add-device]");
    await page.click("[data-action=copy-code]");
    await page.locator("[data-action=copy-code]").filter({ hasText: "Copied" }).waitFor();

    await page.evaluate(() => { window.__ipc.handlers.remote_cancel_pairing = () => Promise.reject("Relay pairing cancellation failed (rate_limited)"); });
    await page.click("[data-action=cancel-pairing]");
    await page.getByTestId("remote-error").filter({ hasText: "Remote couldn't complete that: Relay pairing cancellation failed (rate_limited)" }).waitFor();

    // The shell's event replaces the whole state.
    await page.evaluate(() => window.__ipc.emit("velmora-remote-state-changed", {
      enabled: true, status: "online", devices: [
        { id: "route-a", name: "Ada's phone", platform: "ios", app_version: "2.1", last_seen_at: 1772359200, status: "online" },
        { id: "route-b", name: "Tablet", platform: "android", app_version: "2.0", last_seen_at: null, status: "busy" },
      ], pairing: null,
    }));
    await page.locator("[data-device=route-a]").waitFor();
    assert.equal(await page.getByTestId("remote-status").textContent(), "Online", "the status line follows the view");
    assert.equal(await page.getByTestId("pairing").count(), 0);
    assert.match(await page.locator("[data-device=route-a]").textContent(), /Online/);
    assert.match(await page.locator("[data-device=route-b]").textContent(), /Working/);

    await page.locator("[data-device=route-a] [data-action=revoke]").click();
    assert.match(await page.locator(".dialog").textContent(), /Ada's phone/);
    await page.click(".dialog [data-action=cancel]");
    assert.equal((await calls(page, "remote_revoke_device")).length, 0);
    await page.locator("[data-device=route-a] [data-action=revoke]").click();
    await page.click(".dialog [data-action=confirm]");
    await settle(page);
    assert.deepEqual((await calls(page, "remote_revoke_device")).map((c) => c.args), [{ deviceId: "route-a" }]);

    await page.getByTestId("remote-switch").click();
    await page.getByTestId("remote-status").filter({ hasText: "Disabled" }).waitFor();
    assert.deepEqual((await calls(page, "remote_set_enabled")).map((c) => c.args), [{ enabled: false }]);
    assert.equal(await page.locator("[data-action=add-device]").count(), 0, "no pairing while disabled");
    await close();
  });

  test("while Remote loads the page says so; the state-changed event ends it", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, {
      setup: () => {
        window.__ipc.handlers.remote_get_state = () =>
          ({ enabled: false, relay_url: "wss://relay.example/v1/connect", status: "loading", desktop_id: "", devices: [], pairing: null });
      },
    });
    await page.click("[data-nav=settings]");
    await page.click("[data-tab=remote]");
    await page.getByTestId("remote-status").filter({ hasText: "Loading Remote…" }).waitFor();
    assert.equal(await page.getByTestId("remote-switch").isDisabled(), true);

    // Loaded with a paired phone still connecting: the event carries the view.
    await page.evaluate(() => window.__ipc.emit("velmora-remote-state-changed", {
      enabled: true, relay_url: "wss://relay.example/v1/connect", status: "connecting", desktop_id: "d",
      devices: [{ id: "route-a", name: "Ada's phone", platform: "ios", app_version: "2.1", last_seen_at: null, status: "offline" }],
      pairing: null,
    }));
    await page.getByTestId("remote-status").filter({ hasText: "Connecting" }).waitFor();
    assert.equal(await page.getByTestId("remote-switch").isDisabled(), false);
    await close();

    // Loaded on stand-by: the event has no view, so the page asks and shows why.
    const second = await openPage(chrome.browser, web.url, {
      setup: () => {
        window.__ipc.handlers.remote_get_state = () => window.__standby
          ? Promise.reject("protected Remote storage is unavailable")
          : { enabled: false, relay_url: "", status: "loading", desktop_id: "", devices: [], pairing: null };
      },
    });
    await second.page.click("[data-nav=settings]");
    await second.page.click("[data-tab=remote]");
    await second.page.getByTestId("remote-status").filter({ hasText: "Loading Remote…" }).waitFor();
    await second.page.evaluate(() => { window.__standby = true; window.__ipc.emit("velmora-remote-state-changed", { status: "unavailable" }); });
    await second.page.getByTestId("remote-load-error").filter({ hasText: "protected Remote storage is unavailable" }).waitFor();
    await second.close();
  });

  // The shell's code for a real-sized pairing payload: on screen at scale 1
  // it keeps whole pixels per module and a camera-grade reader decodes it.
  test("the pairing code is shown at its own size and decodes from a screenshot", async () => {
    const svg = readFileSync(new URL("pairing-qr.svg", DATA), "utf8");
    const text = readFileSync(new URL("pairing-qr.txt", DATA), "utf8");
    const { page, close } = await openPage(chrome.browser, web.url, {
      setupArg: svg,
      setup: (qr) => {
        window.__ipc.handlers.remote_get_state = () => ({
          enabled: true, relay_url: "", status: "pairing", desktop_id: "d", devices: [],
          pairing: { pairing_id: "p", expires_at: Math.floor(Date.now() / 1000) + 300, qr_svg: qr, mobile_key_id: null },
        });
        window.__refreshes = 0;
        window.__ipc.handlers.remote_refresh_pairing = () => { window.__refreshes += 1; return window.__ipc.handlers.remote_get_state(); };
      },
    });
    await page.click("[data-nav=settings]");
    await page.click("[data-tab=remote]");
    const qr = page.getByTestId("qr");
    await qr.waitFor();
    const size = await qr.evaluate((img) => img.decode().then(() => ({ natural: img.naturalWidth, shown: img.getBoundingClientRect().width, padding: parseFloat(getComputedStyle(img).paddingLeft) + parseFloat(getComputedStyle(img).paddingRight), border: parseFloat(getComputedStyle(img).borderLeftWidth) * 2 })));
    assert.equal(size.natural, 279);
    assert.equal(size.shown - size.padding - size.border, size.natural, "no scaling: 3 px per module");
    // A refresh that brings the same code redraws the view around the same,
    // already decoded image element (a new one mid-read measured nothing).
    await qr.evaluate((img) => { img.dataset.kept = "yes"; });
    const refreshes = await page.evaluate(() => window.__refreshes);
    await page.waitForFunction((before) => window.__refreshes >= before + 2, refreshes);
    assert.equal(await qr.getAttribute("data-kept"), "yes");
    mkdirSync(ARTIFACTS, { recursive: true });
    const shot = join(ARTIFACTS, "pairing-qr-scale1.png");
    await qr.screenshot({ path: shot });
    const decoded = execFileSync("zbarimg", ["--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", shot], { encoding: "utf8" });
    assert.equal(decoded.trim(), text);
    await close();
  });

  test("load failure, re-subscription on language change, listener removed on leave", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, {
      setup: () => { window.__ipc.handlers.remote_get_state = () => Promise.reject("Remote identity does not match protected storage"); },
    });
    await page.click("[data-nav=settings]");
    await page.click("[data-tab=remote]");
    await page.getByTestId("remote-load-error").filter({ hasText: "Remote identity does not match protected storage" }).waitFor();
    const active = () => page.evaluate(() => window.__ipc.listeners.filter((l) => l.event === "velmora-remote-state-changed" && l.active).length);
    assert.equal(await active(), 1);

    await page.click("[data-tab=general]");
    await page.getByTestId("language").selectOption("ja");
    await page.click("[data-tab=remote]");
    assert.equal(await active(), 1);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("fenwhist:language-change", { detail: "ja" })));
    assert.equal((await calls(page, "remote_get_state")).length, 3, "read again on language change");
    assert.equal(await active(), 1, "the old listener was replaced");
    await page.click("[data-nav=workspace]");
    assert.equal(await active(), 0);
    await close();
  });
});
