// Screenshots of the main screens in both themes, for a look by eye, written
// to artifacts/page/. The test only checks that each screen renders.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { SKIP, ARTIFACTS, startStaticServer, launchBrowser, openPage } from "./harness.js";

function scriptShell() {
  const now = Math.floor(Date.now() / 1000);
  const status = { recording: false, model_installed: true, model_verified: true, test_passed: true, download_in_progress: false, model_name: "Whisper Base English (local)", model_bytes: 147964211, supported: true, device_summary: "Linux 6.1.0 · x64", compatibility_reason: null };
  const qr = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 21 21' shape-rendering='crispEdges'><path fill='#000' d='M0 0h7v7H0zM14 0h7v7h-7zM0 14h7v7H0zM9 2h2v3H9zM12 9h3v2h-3zM9 12h2v5H9zM16 12h3v3h-3zM13 17h2v3h-2zM2 9h4v2H2z'/><path fill='#fff' d='M1 1h5v5H1zM15 1h5v5h-5zM1 15h5v5H1z'/><path fill='#000' d='M2 2h3v3H2zM16 2h3v3h-3zM2 16h3v3H2z'/></svg>";
  const h = window.__ipc.handlers;
  h.get_app_version = () => "0.1.15";
  h.get_autostart = () => true;
  h.get_keep_awake = () => false;
  h.get_dictation_status = () => ({ ...status, recording: window.__recording === true });
  h.start_dictation = () => { window.__recording = true; return { ...status, recording: true }; };
  h.dictation_level = () => 0.15 + 0.7 * Math.abs(Math.sin(Date.now() / 170));
  h.remote_get_state = () => ({
    enabled: true, status: "pairing", desktop_id: "d",
    devices: [
      { id: "a", name: "Ada's phone", platform: "ios", app_version: "2.1.0", last_seen_at: now - 3600, status: "online" },
      { id: "b", name: "Work tablet", platform: "android", app_version: "2.0.4", last_seen_at: null, status: "offline" },
    ],
    pairing: { pairing_id: "p", expires_at: now + 272, qr_svg: qr, mobile_key_id: "SHA256:9f2c 41ab 77de 0c13" },
  });
  h.remote_refresh_pairing = h.remote_get_state;
  h.check_for_update = () => ({ version: "0.1.16" });
  h.download_update = () => null;
}

describe("screenshots", { skip: SKIP }, () => {
  let web;
  let chrome;
  before(async () => { web = await startStaticServer(); chrome = await launchBrowser(); mkdirSync(ARTIFACTS, { recursive: true }); });
  after(async () => { await chrome?.close(); await web?.close(); });

  test("start screen", async () => {
    const { page, close } = await openPage(chrome.browser, web.url, {
      clock: true, desktop: false, routeFallback: false, globals: { __FENWHIST_HTTP__: "http://127.0.0.1:9" },
    });
    await page.getByTestId("health-attempt").waitFor();
    await page.screenshot({ path: join(ARTIFACTS, "start-light.png") });
    await close();
  });

  for (const theme of ["light", "dark"]) {
    test(`${theme} theme`, async () => {
      const { page, close, errors } = await openPage(chrome.browser, web.url, { colorScheme: theme, setup: scriptShell, clock: true });
      await page.getByTestId("start-screen").waitFor({ state: "detached" });
      await page.clock.runFor(15000);
      await page.getByTestId("update-banner").filter({ hasText: "0.1.16" }).waitFor();
      const shot = (name) => page.screenshot({ path: join(ARTIFACTS, `${name}-${theme}.png`) });

      await page.getByTestId("composer-input").fill("Summarise the design review notes and list the open questions");
      await page.getByTestId("mic").click();
      await page.locator(".mic-button.recording").waitFor();
      await page.clock.runFor(3200);
      await shot("composer");

      await page.click("[data-nav=settings]");
      await page.getByTestId("version").filter({ hasText: "0.1.15" }).waitFor();
      await shot("settings-general");
      await page.click("[data-tab=voice]");
      await page.getByTestId("voice-badge").waitFor();
      await shot("settings-voice");
      await page.click("[data-tab=remote]");
      await page.getByTestId("pairing").waitFor();
      await shot("settings-remote");
      assert.deepEqual(errors, []);
      await close();
    });
  }
});
