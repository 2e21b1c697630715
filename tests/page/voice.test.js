// Dictation: the phrase table, level bars, the composer's microphone flow and
// the voice-input settings, against a scripted dictation engine.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { SKIP, startStaticServer, launchBrowser, openPage, calls } from "./harness.js";

// window.__status is the engine's status; start/stop flip `recording`;
// window.__levels and window.__transcript script the replies.
function scriptDictation(initial) {
  window.__status = {
    recording: false, model_installed: true, model_verified: true, test_passed: true, download_in_progress: false,
    model_name: "Whisper Base English (local)", model_bytes: 147964211, supported: true,
    device_summary: "Linux 6.1.0 · x64", compatibility_reason: null, ...initial,
  };
  window.__levels = [];
  window.__transcript = "hello world";
  const status = () => ({ ...window.__status });
  const h = window.__ipc.handlers;
  h.get_dictation_status = () => status();
  h.start_dictation = () => { window.__status.recording = true; return status(); };
  h.stop_dictation = () => { window.__status.recording = false; return window.__transcript; };
  h.cancel_dictation = () => { window.__status.recording = false; return null; };
  h.dictation_level = () => (window.__levels.length ? window.__levels.shift() : 0);
  h.verify_dictation_model = () => { window.__status.model_verified = true; return status(); };
  h.mark_dictation_test_passed = () => { window.__status.test_passed = true; return status(); };
  h.delete_dictation_model = () => { Object.assign(window.__status, { model_installed: false, model_verified: false, test_passed: false }); return status(); };
  h.download_dictation_model = () => new Promise((resolve, reject) => { window.__download = { resolve, reject }; });
}

const WINDOWS_TEXT = "Voice Input requires Windows 10 22H2 or Windows 11.";

describe("dictation", { skip: SKIP }, () => {
  let web;
  let chrome;
  before(async () => { web = await startStaticServer(); chrome = await launchBrowser(); });
  after(async () => { await chrome?.close(); await web?.close(); });

  async function open(status = {}, options = {}) {
    const opened = await openPage(chrome.browser, web.url, { setup: scriptDictation, setupArg: status, ...options });
    await opened.page.getByTestId("start-screen").waitFor({ state: "detached" });
    return opened;
  }
  const commands = async (page) => (await calls(page)).map((c) => c.cmd).filter((c) => c !== "set_tray_locale" && c !== "dictation_level");

  test("the phrase table picks the first matching sentence, ignoring case", async () => {
    const { page, close } = await open();
    const cases = [
      [WINDOWS_TEXT, "Voice input requires Windows 10 22H2 or Windows 11."],
      ["Voice Input is not supported on this device.", "Voice input isn't supported on this device."],
      ["  Requires an APPLE SILICON MAC.  ", "Voice input requires a Mac with Apple Silicon."],
      ["Requires macOS 12 or newer", "Voice input requires macOS 12 or later."],
      ["Needs 64-bit x64 Windows", "Voice input requires a 64-bit Windows processor."],
      ["Dictation is supported on macOS and Windows only", "Voice input needs a supported macOS or Windows device."],
      ["Apple Silicon Mac only; not supported on this device", "Voice input requires a Mac with Apple Silicon."],
      // The shell's own reasons on Linux.
      ["Voice Input requires Linux on x86-64; not supported on this device.", "Voice input isn't supported on this device."],
      ["Voice Input requires a processor with AVX2 (x86-64-v3); not supported on this device.", "Voice input isn't supported on this device."],
      ["  Could not open the microphone: busy ", "Voice input failed: Could not open the microphone: busy"],
      ["   ", "Voice input failed."],
    ];
    const got = await page.evaluate(async (texts) => {
      const { voiceErrorSentence } = await import(new URL("./assets/voice.js", location.href).href);
      return texts.map(voiceErrorSentence);
    }, cases.map(([text]) => text));
    assert.deepEqual(got, cases.map(([, sentence]) => sentence));
    await close();
  });

  test("level bars: 14 newest levels, missing ones flat, non-numbers skipped", async () => {
    const { page, close } = await open({}, { clock: true });
    await page.getByTestId("mic").click();
    await page.locator(".mic-button.recording").waitFor();
    await page.evaluate(() => { window.__levels = [0.5, "loud", null, 1, 0.25]; });
    const heights = () => page.$$eval("[data-testid=level-bars] .bar", (bars) => bars.map((b) => parseInt(b.style.height, 10)));
    for (let i = 0; i < 5; i += 1) {
      await page.clock.runFor(100);
      await page.evaluate(() => new Promise((ok) => queueMicrotask(ok)));
    }
    // Three numbers were measured; the other eleven bars are missing values.
    assert.deepEqual(await heights(), [...Array(11).fill(4), 16, 28, 10]);
    await page.evaluate(() => { window.__levels = Array.from({ length: 20 }, (_, i) => (i + 1) / 20); });
    await page.clock.runFor(2000);
    await page.evaluate(() => new Promise((ok) => queueMicrotask(ok)));
    // Twenty polls took all twenty levels; the bars show the newest 14.
    const expected = Array.from({ length: 14 }, (_, i) => Math.round(4 + 24 * ((i + 7) / 20)));
    assert.deepEqual(await heights(), expected);
    assert.equal(await page.getByTestId("elapsed").textContent(), "00:02");
    // No polling once the recording ends.
    await page.getByTestId("mic").click();
    await page.locator(".mic-button.recording").waitFor({ state: "detached" });
    const polls = (await calls(page, "dictation_level")).length;
    await page.clock.runFor(1000);
    assert.equal((await calls(page, "dictation_level")).length, polls);
    await close();
  });

  test("composer: stop appends the transcript, Escape cancels, failures are explained", async () => {
    const { page, close } = await open();
    const input = page.getByTestId("composer-input");
    await input.fill("Draft");
    await page.getByTestId("mic").click();
    await page.locator(".mic-button.recording").waitFor();
    await page.evaluate(() => { window.__transcript = "  hello world "; });
    await page.getByTestId("mic").click();
    await page.locator(".mic-button.recording").waitFor({ state: "detached" });
    assert.equal(await input.inputValue(), "Draft hello world");

    // An empty transcript (too short) appends nothing and is no failure.
    await page.getByTestId("mic").click();
    await page.locator(".mic-button.recording").waitFor();
    await page.evaluate(() => { window.__transcript = ""; });
    await page.getByTestId("mic").click();
    await page.locator(".mic-button.recording").waitFor({ state: "detached" });
    assert.equal(await input.inputValue(), "Draft hello world");
    assert.equal(await page.getByTestId("dictation-error").isVisible(), false);

    // Escape cancels, then the status is read again.
    await page.getByTestId("mic").click();
    await page.locator(".mic-button.recording").waitFor();
    await page.evaluate(() => window.__ipc.calls.splice(0));
    await page.keyboard.press("Escape");
    await page.locator(".mic-button.recording").waitFor({ state: "detached" });
    assert.deepEqual(await commands(page), ["cancel_dictation", "get_dictation_status"]);

    // A null transcript counts as a failed transcription.
    await page.getByTestId("mic").click();
    await page.locator(".mic-button.recording").waitFor();
    await page.evaluate(() => { window.__transcript = null; });
    await page.getByTestId("mic").click();
    await page.getByTestId("dictation-error").filter({ hasText: "Couldn't turn that recording into text" }).waitFor();

    // A start failure shows the mapped sentence; a start reply that is not
    // recording is the page's own failure; each ends with a status read.
    await page.evaluate(() => { window.__ipc.handlers.start_dictation = () => Promise.reject("Voice Input requires Windows 10 22H2 or Windows 11."); window.__ipc.calls.splice(0); });
    await page.getByTestId("mic").click();
    await page.getByTestId("dictation-error").filter({ hasText: "Voice input requires Windows 10 22H2 or Windows 11." }).waitFor();
    assert.deepEqual(await commands(page), ["start_dictation", "get_dictation_status"]);
    await page.evaluate(() => { window.__ipc.handlers.start_dictation = () => ({ ...window.__status, recording: false }); });
    await page.getByTestId("mic").click();
    await page.getByTestId("dictation-error").filter({ hasText: "The microphone didn't start" }).waitFor();
    await close();
  });

  test("composer: the button waits while starting; not ready opens the voice settings", async () => {
    const { page, close } = await open();
    await page.evaluate(() => { window.__ipc.handlers.start_dictation = () => new Promise((resolve) => { window.__startNow = resolve; }); });
    await page.getByTestId("mic").click();
    await page.locator("[data-testid=mic]:disabled").waitFor();
    await page.evaluate(() => { window.__status.recording = true; window.__startNow({ ...window.__status }); });
    await page.locator(".mic-button.recording:enabled").waitFor();
    await close();

    const notReady = await open({ test_passed: false });
    await notReady.page.getByTestId("mic").click();
    await notReady.page.locator("[data-tab=voice].active").waitFor();
    assert.equal((await calls(notReady.page, "start_dictation")).length, 0);
    await notReady.close();
  });

  test("voice settings: verify on mount, download progress and failure, delete after confirming", async () => {
    const { page, close } = await open({ model_verified: false, test_passed: false });
    await page.click("[data-nav=settings]");
    await page.click("[data-tab=voice]");
    await page.getByTestId("voice-badge").filter({ hasText: "Test needed" }).waitFor();
    assert.equal((await calls(page, "verify_dictation_model")).length, 1, "an unverified model is verified at once");

    await page.click("[data-action=delete]");
    await page.click(".dialog [data-action=confirm]");
    await page.locator("[data-action=download]").waitFor();
    assert.equal((await calls(page, "delete_dictation_model")).length, 1);

    await page.click("[data-action=download]");
    await page.getByTestId("download-progress").filter({ hasText: "0%" }).waitFor();
    await page.evaluate(() => window.__ipc.emit("dictation-download-progress", { downloaded_bytes: 73982106, total_bytes: 147964211 }));
    await page.getByTestId("download-progress").filter({ hasText: "Downloading… 50%" }).waitFor();
    assert.match(await page.getByTestId("download-progress").textContent(), /71 MiB of 141 MiB/);
    await page.evaluate(() => window.__ipc.emit("dictation-download-progress", { downloaded_bytes: 200000000, total_bytes: 0 }));
    await page.getByTestId("download-progress").filter({ hasText: "100%" }).waitFor();
    await page.click("[data-action=cancel-download]");
    assert.equal((await calls(page, "cancel_dictation_model_download")).length, 1);
    await page.evaluate(() => window.__download.reject("Voice model download canceled."));
    await page.getByTestId("voice-error").filter({ hasText: "Voice input failed: Voice model download canceled." }).waitFor();

    await page.click("[data-nav=workspace]");
    const active = await page.evaluate(() => window.__ipc.listeners.filter((l) => l.event === "dictation-download-progress" && l.active).length);
    assert.equal(active, 0, "the progress listener goes with the view");
    await close();
  });

  test("voice settings: microphone test needs speech, then marks the test passed", async () => {
    const { page, close } = await open({ test_passed: false });
    await page.click("[data-nav=settings]");
    await page.click("[data-tab=voice]");
    await page.click("[data-action=test]");
    await page.locator("[data-action=test]").filter({ hasText: "Stop" }).waitFor();
    await page.evaluate(() => { window.__transcript = "   "; });
    await page.click("[data-action=test]");
    await page.getByTestId("voice-error").filter({ hasText: "No speech was heard" }).waitFor();
    assert.equal((await calls(page, "mark_dictation_test_passed")).length, 0);

    await page.click("[data-action=test]");
    await page.evaluate(() => { window.__transcript = " testing one two "; });
    await page.locator("[data-action=test]").filter({ hasText: "Stop" }).waitFor();
    await page.click("[data-action=test]");
    await page.getByTestId("transcript").filter({ hasText: "“testing one two”" }).waitFor();
    await page.getByTestId("voice-badge").filter({ hasText: "Ready" }).waitFor();
    assert.equal((await calls(page, "mark_dictation_test_passed")).length, 1);
    await close();
  });

  test("voice settings: an unsupported device shows the Windows-version sentence", async () => {
    const { page, close } = await open({ supported: false, model_installed: false, model_verified: false, test_passed: false, compatibility_reason: WINDOWS_TEXT });
    await page.click("[data-nav=settings]");
    await page.click("[data-tab=voice]");
    await page.getByTestId("voice-support").filter({ hasText: "Voice input requires Windows 10 22H2 or Windows 11." }).waitFor();
    assert.equal(await page.locator("[data-action=download]").isDisabled(), true);
    assert.equal(await page.locator("[data-action=test]").count(), 0);
    await close();
  });
});
