// The application update cycle: automatic and manual checks, download,
// install and "later". Timers come from the window so tests can drive them
// with a fake clock.
import { strict } from "./bridge.js";

export const FIRST_CHECK_DELAY_MS = 15000;
export const CHECK_INTERVAL_MS = 1800000;
export const NOTE_MS = 4000;

// phase: idle | downloading | ready | fallback | installing | installError
// note: "" | upToDate | tryLater | installFailed
export class UpdateCycle {
  constructor(onChange = () => {}) {
    this.onChange = onChange;
    this.phase = "idle";
    this.update = null; // the UpdateInfo shown, or null
    this.note = "";
    this.checking = false;
    this.dismissedVersion = null;
    this.downloadVersion = null; // being or already downloaded
    this.downloadSerial = 0;
    this.running = null; // the one check in flight
    this.firstTimer = null;
    this.intervalTimer = null;
    this.noteTimer = null;
    this.stopped = false;
  }

  start() {
    this.firstTimer = setTimeout(() => {
      this.check(false);
      this.intervalTimer = setInterval(() => this.check(false), CHECK_INTERVAL_MS);
    }, FIRST_CHECK_DELAY_MS);
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.firstTimer);
    clearInterval(this.intervalTimer);
    clearTimeout(this.noteTimer);
  }

  changed() {
    if (!this.stopped) this.onChange(this);
  }

  showNote(note) {
    clearTimeout(this.noteTimer);
    this.note = note;
    this.changed();
    this.noteTimer = setTimeout(() => {
      this.note = "";
      this.changed();
    }, NOTE_MS);
  }

  // A second request while a check runs shares the running one.
  async check(manual) {
    if (manual) this.dismissedVersion = null;
    if (!this.running) {
      this.checking = true;
      this.changed();
      this.running = strict("check_for_update").then(
        (info) => ({ info }),
        () => ({ failed: true }),
      );
      this.running.finally(() => {
        this.running = null;
        this.checking = false;
        this.changed();
      });
    }
    const outcome = await this.running;
    if (this.stopped) return;
    if (outcome.failed) {
      if (manual) this.showNote("tryLater");
      return;
    }
    const info = outcome.info;
    if (!info || typeof info !== "object" || typeof info.version !== "string") {
      if (manual) this.showNote("upToDate");
      return;
    }
    this.offer(info, manual);
  }

  offer(info, manual) {
    if (!manual && info.version === this.dismissedVersion) return;
    this.dismissedVersion = null;
    this.update = info;
    this.changed();
    if (this.downloadVersion === info.version) return;
    this.downloadVersion = info.version;
    this.phase = "downloading";
    this.changed();
    const serial = ++this.downloadSerial;
    strict("download_update").then(
      () => this.downloaded(serial, "ready"),
      () => this.downloaded(serial, "fallback"),
    );
  }

  // Only the download of the update still shown may change the phase.
  downloaded(serial, phase) {
    if (this.stopped || serial !== this.downloadSerial || this.update === null) return;
    this.phase = phase;
    this.changed();
  }

  get canInstall() {
    return this.update !== null && this.phase !== "downloading" && this.phase !== "installing";
  }

  async install() {
    if (!this.canInstall) return;
    this.phase = "installing";
    this.changed();
    try {
      await strict("install_update");
    } catch {
      if (this.stopped) return;
      this.phase = "installError";
      this.showNote("installFailed");
    }
  }

  later() {
    if (!this.update) return;
    this.dismissedVersion = this.update.version;
    this.update = null;
    this.downloadVersion = null;
    this.downloadSerial++;
    this.phase = "idle";
    this.changed();
    strict("clear_pending_update").catch(() => {});
  }
}
