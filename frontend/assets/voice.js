// Dictation in the composer and the voice-input settings.
import { inDesktop, listen, soft, strict, messageOf } from "./bridge.js";
import { h, icon, replaceChildren, confirmDialog, minutesSeconds } from "./dom.js";

export const MODEL_BYTES = 147964211;
export const LEVEL_BARS = 14;
export const LEVEL_POLL_MS = 100;
export const ELAPSED_TICK_MS = 250;
export const VOICE_STATUS_EVENT = "fenwhist:voice-status";

// The page's own sentences for the shell's voice texts, first match wins.
const PHRASES = [
  ["apple silicon mac", "Voice input requires a Mac with Apple Silicon."],
  ["macos 12 or newer", "Voice input requires macOS 12 or later."],
  ["64-bit x64 windows", "Voice input requires a 64-bit Windows processor."],
  ["windows 10 22h2 or windows 11", "Voice input requires Windows 10 22H2 or Windows 11."],
  ["supported on macos and windows", "Voice input needs a supported macOS or Windows device."],
  ["not supported on this device", "Voice input isn't supported on this device."],
];

export const VOICE_FAILED = "Voice input failed.";

export function voiceErrorSentence(shellText) {
  const text = String(shellText ?? "").trim();
  if (text === "") return VOICE_FAILED;
  const lower = text.toLowerCase();
  for (const [phrase, sentence] of PHRASES) {
    if (lower.includes(phrase)) return sentence;
  }
  return `Voice input failed: ${text}`;
}

// A failure whose text is already the page's own sentence.
class PageSentence extends Error {}

export const SENTENCES = Object.freeze({
  unavailable: "Dictation isn't available right now.",
  transcriptionFailed: "Couldn't turn that recording into text. Please try again.",
  startFailed: "The microphone didn't start. Please try again.",
  noSpeech: "No speech was heard. Speak a short sentence and try again.",
});

function failureText(error) {
  return error instanceof PageSentence ? error.message : voiceErrorSentence(messageOf(error));
}

export function isReady(status) {
  return Boolean(status && status.supported && status.model_verified && status.test_passed);
}

// Bar heights in pixels for the newest LEVEL_BARS levels; missing ones are 0.
export function levelBarHeights(history) {
  const recent = history.slice(-LEVEL_BARS);
  const padded = Array(LEVEL_BARS - recent.length).fill(0).concat(recent);
  return padded.map((level) => Math.round(4 + 24 * Math.min(1, Math.max(0, level))));
}

function announce(status) {
  window.dispatchEvent(new CustomEvent(VOICE_STATUS_EVENT, { detail: status }));
}

// The microphone button, level bars and elapsed time of the composer.
// `appendText(text)` adds dictated text; `openVoiceSettings()` is used when
// voice input is not set up yet. Returns { element, destroy }.
export function mountComposerDictation({ appendText, openVoiceSettings }) {
  let alive = true;
  let status = null;
  let phase = "idle"; // idle | starting | transcribing
  let levels = [];
  let recordingSince = 0;
  let levelTimer = null;
  let elapsedTimer = null;
  let failure = "";

  const button = h("button", { class: "mic-button", type: "button", "data-testid": "mic", "aria-label": "Dictate", onclick: () => press() });
  const bars = h("div", { class: "level-bars", "data-testid": "level-bars", "aria-hidden": "true" },
    Array.from({ length: LEVEL_BARS }, () => h("span", { class: "bar" })));
  const elapsed = h("span", { class: "elapsed", "data-testid": "elapsed" }, "00:00");
  const meter = h("div", { class: "dictation-meter", hidden: true }, h("span", { class: "rec-dot" }), elapsed, bars);
  const message = h("div", { class: "dictation-error", role: "status", "data-testid": "dictation-error", hidden: true });
  const element = h("div", { class: "composer-dictation" }, meter, button);

  function render() {
    const recording = Boolean(status?.recording);
    button.disabled = phase !== "idle";
    button.classList.toggle("recording", recording);
    button.classList.toggle("busy", phase !== "idle");
    button.setAttribute("aria-label", recording ? "Stop dictation" : "Dictate");
    button.title = phase === "starting" ? "Starting microphone…" : phase === "transcribing" ? "Transcribing…" : recording ? "Stop and insert text (Esc cancels)" : "Dictate";
    replaceChildren(button, phase === "transcribing" ? h("span", { class: "spinner" }) : icon(recording ? "stop" : "mic"));
    meter.hidden = !recording;
    message.hidden = failure === "";
    message.textContent = failure;
    renderBars();
  }

  function renderBars() {
    const heights = levelBarHeights(levels);
    bars.querySelectorAll(".bar").forEach((bar, i) => { bar.style.height = `${heights[i]}px`; });
    elapsed.textContent = minutesSeconds((Date.now() - recordingSince) / 1000);
  }

  function startTimers() {
    if (levelTimer) return;
    levels = [];
    recordingSince = Date.now();
    levelTimer = setInterval(async () => {
      const level = await soft("dictation_level");
      if (!alive || !status?.recording || !levelTimer) return;
      if (typeof level !== "number" || !Number.isFinite(level)) return;
      levels.push(level);
      if (levels.length > LEVEL_BARS) levels.splice(0, levels.length - LEVEL_BARS);
      renderBars();
    }, LEVEL_POLL_MS);
    elapsedTimer = setInterval(renderBars, ELAPSED_TICK_MS);
  }

  function stopTimers() {
    clearInterval(levelTimer);
    clearInterval(elapsedTimer);
    levelTimer = elapsedTimer = null;
  }

  function adopt(next) {
    if (!alive || !next || typeof next !== "object") return;
    status = next;
    if (status.recording) startTimers();
    else stopTimers();
    render();
  }

  async function readStatus() {
    adopt(await soft("get_dictation_status"));
  }

  function fail(error) {
    if (!alive) return;
    failure = failureText(error);
    render();
  }

  async function press() {
    if (phase !== "idle") return;
    failure = "";
    if (status?.recording) {
      phase = "transcribing";
      render();
      try {
        const text = await strict("stop_dictation");
        if (typeof text !== "string") throw new PageSentence(SENTENCES.transcriptionFailed);
        if (alive && text.trim() !== "") appendText(text.trim());
      } catch (error) {
        fail(error);
      }
      phase = "idle";
      await readStatus();
      render();
      return;
    }
    const current = status ?? await soft("get_dictation_status");
    if (!alive) return;
    if (!current) {
      fail(new PageSentence(SENTENCES.unavailable));
      await readStatus();
      return;
    }
    if (!isReady(current)) {
      adopt(current);
      openVoiceSettings();
      return;
    }
    phase = "starting";
    render();
    try {
      const reply = await strict("start_dictation");
      if (!reply || typeof reply !== "object" || reply.recording !== true) throw new PageSentence(SENTENCES.startFailed);
      phase = "idle";
      adopt(reply);
    } catch (error) {
      fail(error);
    }
    phase = "idle";
    await readStatus();
    render();
  }

  async function onKey(event) {
    if (event.key !== "Escape" || !status?.recording || phase !== "idle") return;
    event.preventDefault();
    try {
      await strict("cancel_dictation");
    } catch {
      // Cancelling is best effort; the status read below shows the truth.
    }
    await readStatus();
  }

  const onAnnounce = (event) => adopt(event.detail);
  window.addEventListener(VOICE_STATUS_EVENT, onAnnounce);
  document.addEventListener("keydown", onKey);
  render();
  readStatus();

  return {
    element,
    message,
    destroy() {
      alive = false;
      stopTimers();
      window.removeEventListener(VOICE_STATUS_EVENT, onAnnounce);
      document.removeEventListener("keydown", onKey);
    },
  };
}

const MIB = 1024 * 1024;
const mib = (bytes) => `${Math.round(bytes / MIB)} MiB`;

export function downloadPercent(progress, status) {
  const total = progress.total || status?.model_bytes || 1;
  return Math.min(100, Math.floor((100 * (progress.downloaded || 0)) / total));
}

// The Voice input settings tab. Returns { element, destroy }.
export function mountVoiceSettings() {
  if (!inDesktop()) {
    return {
      element: h("section", { class: "panel" },
        h("div", { class: "notice", "data-testid": "voice-desktop-only" },
          icon("mic"), h("div", {}, h("strong", {}, "Voice input runs on this computer"),
            h("p", {}, "Setting up voice input needs the Velmora desktop app.")))),
      destroy() {},
    };
  }

  let alive = true;
  let status = null;
  let busy = ""; // "" | verifying | downloading | deleting | testing
  let progress = { downloaded: 0, total: 0 };
  let failure = "";
  let transcript = "";

  const body = h("div", { class: "voice-body" });
  const element = h("section", { class: "panel" }, body);

  const unlisten = listen("dictation-download-progress", (payload) => {
    if (!alive || !payload) return;
    progress = { downloaded: Number(payload.downloaded_bytes) || 0, total: Number(payload.total_bytes) || 0 };
    render();
  });

  function adopt(next) {
    if (!alive || !next || typeof next !== "object") return;
    status = next;
    announce(status);
    render();
  }

  async function readStatus() {
    adopt(await soft("get_dictation_status"));
  }

  async function run(kind, work) {
    if (!alive) return;
    busy = kind;
    failure = "";
    render();
    try {
      await work();
    } catch (error) {
      if (alive) failure = failureText(error);
    }
    // Every action, done or failed, ends with a fresh status.
    await readStatus();
    if (!alive) return;
    busy = "";
    render();
  }

  const download = () => run("downloading", async () => {
    progress = { downloaded: 0, total: status?.model_bytes || 0 };
    adopt(await strict("download_dictation_model"));
  });

  const cancelDownload = () => strict("cancel_dictation_model_download").catch(() => {});

  const repair = () => run("downloading", async () => {
    adopt(await strict("delete_dictation_model"));
    progress = { downloaded: 0, total: status?.model_bytes || 0 };
    adopt(await strict("download_dictation_model"));
  });

  async function remove() {
    const confirmed = await confirmDialog({
      title: "Delete the voice model?",
      body: "Voice input stops working until you download the model again.",
      confirmLabel: "Delete model",
      danger: true,
    });
    if (!confirmed) return;
    await run("deleting", async () => {
      adopt(await strict("delete_dictation_model"));
      transcript = "";
      progress = { downloaded: 0, total: 0 };
    });
  }

  const test = () => run("testing", async () => {
    if (!status?.recording) {
      transcript = "";
      adopt(await strict("start_dictation"));
      return;
    }
    const text = String((await strict("stop_dictation")) ?? "").trim();
    if (text === "") throw new PageSentence(SENTENCES.noSpeech);
    transcript = text;
    adopt(await strict("mark_dictation_test_passed"));
  });

  function row(label, value, extra) {
    return h("div", { class: "row" }, h("div", { class: "row-label" }, label), h("div", { class: "row-value" }, value, extra));
  }

  function render() {
    if (!alive) return;
    if (!status) {
      replaceChildren(body, h("div", { class: "muted" }, "Checking voice input…"));
      return;
    }
    const downloading = busy === "downloading" || Boolean(status.download_in_progress);
    const modelBytes = status.model_bytes || (!status.model_verified ? MODEL_BYTES : 0);
    const supported = Boolean(status.supported);
    const badge = !supported ? ["Unsupported", "bad"]
      : status.model_verified && status.test_passed ? ["Ready", "good"]
      : status.model_verified ? ["Test needed", "warn"]
      : status.model_installed ? ["Not verified", "warn"]
      : ["Not set up", "neutral"];

    const children = [
      h("div", { class: "section-head" },
        h("div", {}, h("h2", {}, "Voice input"), h("p", { class: "muted" }, "Dictate messages with a speech model that runs entirely on this computer.")),
        h("span", { class: `badge ${badge[1]}`, "data-testid": "voice-badge" }, badge[0])),
    ];
    if (!supported) {
      children.push(h("div", { class: "callout bad", "data-testid": "voice-support" }, voiceErrorSentence(status.compatibility_reason)));
    }
    const card = h("div", { class: "card" },
      row("Device", status.device_summary || "Unknown device"),
      row("Model", h("span", {}, status.model_name || "Speech model", modelBytes ? h("span", { class: "muted" }, ` · ${mib(modelBytes)}`) : null)));

    if (downloading) {
      const percent = downloadPercent(progress, status);
      const total = progress.total || status.model_bytes || 0;
      card.append(h("div", { class: "progress-block", "data-testid": "download-progress" },
        h("div", { class: "progress-text" }, h("span", {}, `Downloading… ${percent}%`), h("span", { class: "muted" }, `${mib(progress.downloaded)} of ${mib(total)}`)),
        h("div", { class: "progress" }, h("div", { class: "progress-fill", style: { width: `${percent}%` } })),
        h("div", { class: "actions" }, h("button", { class: "button", "data-action": "cancel-download", onclick: cancelDownload }, "Cancel"))));
    } else if (busy === "verifying") {
      card.append(h("div", { class: "progress-text" }, h("span", { class: "spinner" }), " Verifying the model…"));
    } else {
      const actions = h("div", { class: "actions" });
      if (!status.model_installed) {
        actions.append(h("button", { class: "button primary", "data-action": "download", disabled: busy !== "" || !supported, onclick: download }, icon("download"), "Download model"));
      } else {
        if (!status.model_verified) {
          actions.append(h("button", { class: "button primary", "data-action": "verify", disabled: busy !== "", onclick: () => run("verifying", async () => adopt(await strict("verify_dictation_model"))) }, "Verify"));
        }
        actions.append(h("button", { class: "button", "data-action": "repair", disabled: busy !== "", onclick: repair }, "Repair"));
        actions.append(h("button", { class: "button danger-text", "data-action": "delete", disabled: busy !== "", onclick: remove }, "Delete"));
      }
      card.append(actions);
    }
    children.push(card);

    if (supported && status.model_verified) {
      const recording = Boolean(status.recording);
      children.push(h("div", { class: "card" },
        h("div", { class: "row" },
          h("div", {}, h("div", { class: "row-label" }, "Microphone test"),
            h("p", { class: "muted small" }, recording ? "Listening… say a short sentence, then stop." : "Record a short sentence to check that everything works.")),
          h("button", { class: recording ? "button danger" : "button primary", "data-action": "test", disabled: busy !== "", onclick: test },
            icon(recording ? "stop" : "mic"), recording ? "Stop" : "Start test")),
        transcript ? h("blockquote", { class: "transcript", "data-testid": "transcript" }, `“${transcript}”`) : null));
    }
    if (failure) children.push(h("div", { class: "callout bad", role: "alert", "data-testid": "voice-error" }, failure));
    replaceChildren(body, children);
  }

  (async () => {
    const first = await soft("get_dictation_status");
    if (!alive) return;
    adopt(first);
    if (first && first.model_installed && !first.model_verified) {
      await run("verifying", async () => adopt(await strict("verify_dictation_model")));
    }
    render();
  })();
  render();

  return {
    element,
    destroy() {
      alive = false;
      unlisten();
    },
  };
}
