// Velmora Remote settings: the switch, pairing a phone and paired devices.
import { listen, remote, messageOf } from "./bridge.js";
import { h, icon, replaceChildren, confirmDialog, minutesSeconds } from "./dom.js";

export const CLOCK_TICK_MS = 1000;
export const REFRESH_MS = 2000;
export const STATE_EVENT = "velmora-remote-state-changed";

const nowSeconds = () => Math.floor(Date.now() / 1000);

export function statusLine(state) {
  switch (state.status) {
    case "loading": return "Loading Remote…";
    case "pairing": return "Waiting for your phone to scan the code";
    case "awaiting_confirmation": return "Approval needed";
    case "online": return "Online";
    case "connecting": return "Connecting";
    case "ready": return "Ready";
    default: return state.enabled ? "Ready" : "Disabled";
  }
}

export function deviceStatusLabel(status) {
  if (status === "online") return "Online";
  if (status === "busy") return "Working";
  return "Offline";
}

function lastSeen(seconds) {
  if (typeof seconds !== "number") return "Never";
  return new Date(seconds * 1000).toLocaleString();
}

// Returns { element, destroy, reload }.
export function mountRemoteSettings() {
  let alive = true;
  let state = null;
  let loadError = "";
  let actionError = "";
  let refreshError = "";
  let busy = false;
  let now = nowSeconds();
  let copiedPairing = null;
  let clockTimer = null;
  let refreshTimer = null;
  let refreshPairing = null; // pairing id the refresh loop runs for
  let expiredPairing = null; // pairing id whose expiry was already handled
  let qrImage = null; // the shown code's image, kept across the clock's redraws
  let unlisten = () => {};

  const element = h("section", { class: "panel" });

  function pairing() {
    return state?.pairing && state.pairing.pairing_id ? state.pairing : null;
  }

  function timeLeft(p) {
    const expires = typeof p.expires_at === "number" ? p.expires_at : now;
    return Math.max(0, expires - now);
  }

  const isLoading = (view) => view?.status === "loading";

  function adopt(next) {
    if (!alive || !next || typeof next !== "object") return;
    // A loading answer that arrives after the loaded view is stale.
    if (isLoading(next) && state && !isLoading(state)) return;
    state = next;
    const p = pairing();
    if (!p || p.pairing_id !== copiedPairing) copiedPairing = null;
    loops();
    render();
  }

  // Keeps the clock and the refresh loop in line with the pairing shown.
  function loops() {
    const p = pairing();
    if (p && !clockTimer) {
      now = nowSeconds();
      clockTimer = setInterval(tick, CLOCK_TICK_MS);
    } else if (!p && clockTimer) {
      clearInterval(clockTimer);
      clockTimer = null;
    }
    const wanted = p && !p.mobile_key_id && timeLeft(p) > 0 ? p.pairing_id : null;
    if (wanted !== refreshPairing) {
      clearInterval(refreshTimer);
      refreshTimer = null;
      refreshPairing = wanted;
      if (wanted) {
        refresh();
        refreshTimer = setInterval(refresh, REFRESH_MS);
      }
    }
  }

  async function refresh() {
    try {
      const next = await remote("remote_refresh_pairing");
      refreshError = "";
      adopt(next);
    } catch (error) {
      // The next round tries again; meanwhile the user sees why it stalls.
      if (!alive) return;
      refreshError = messageOf(error);
      render();
    }
  }

  function tick() {
    now = nowSeconds();
    const p = pairing();
    if (p && timeLeft(p) === 0 && expiredPairing !== p.pairing_id) {
      expiredPairing = p.pairing_id;
      remote("remote_get_state").then(adopt, () => {});
    }
    loops();
    // Between state changes only the countdown moves; keep the QR image still.
    const countdown = element.querySelector("[data-testid=countdown]");
    const current = pairing();
    if (countdown && current && timeLeft(current) > 0) countdown.textContent = `Expires in ${minutesSeconds(timeLeft(current))}`;
    else render();
  }

  async function load() {
    try {
      const next = await remote("remote_get_state");
      loadError = "";
      adopt(next);
    } catch (error) {
      if (!alive) return;
      loadError = messageOf(error);
      if (isLoading(state)) state = null;  // nothing loaded to show beside the error
      render();
    }
  }

  // The event that ends loading may carry no view (Remote on stand-by): ask
  // again, and the answer says why.
  function onStateEvent(next) {
    if ((!state || isLoading(state)) && (!next || !Array.isArray(next.devices))) load();
    else adopt(next);
  }

  function subscribe() {
    unlisten();
    unlisten = listen(STATE_EVENT, onStateEvent);
  }

  async function act(command, args) {
    if (busy) return;
    busy = true;
    actionError = "";
    render();
    try {
      adopt(await remote(command, args));
    } catch (error) {
      if (alive) actionError = messageOf(error);
    }
    busy = false;
    render();
  }

  async function copyCode() {
    const p = pairing();
    await act("remote_copy_pairing_code");
    if (alive && !actionError && p && pairing()?.pairing_id === p.pairing_id) {
      copiedPairing = p.pairing_id;
      render();
    }
  }

  async function revoke(device) {
    const confirmed = await confirmDialog({
      title: `Remove ${device.name || "this device"}?`,
      body: `${device.name || "This device"} will no longer be able to reach this computer. You can pair it again later.`,
      confirmLabel: "Remove device",
      danger: true,
    });
    if (confirmed) await act("remote_revoke_device", { deviceId: device.id });
  }

  // The clock redraws the view every second; the same code keeps its image
  // element, so it is decoded once and never blinks or changes under a reader.
  function qrImageOf(svg) {
    const src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
    if (qrImage?.getAttribute("src") !== src)
      qrImage = h("img", { class: "qr", alt: "Pairing QR code", "data-testid": "qr", src });
    return qrImage;
  }

  function renderPairing(p) {
    const left = timeLeft(p);
    const qr = typeof p.qr_svg === "string" && p.qr_svg ? qrImageOf(p.qr_svg) : h("div", { class: "qr placeholder" });
    const confirmBlock = p.mobile_key_id
      ? h("div", { class: "confirm-block" },
          h("p", {}, "Check that your phone shows this fingerprint, then approve."),
          h("code", { class: "fingerprint", "data-testid": "fingerprint" }, p.mobile_key_id),
          h("button", { class: "button primary", "data-action": "confirm-pairing", disabled: busy, onclick: () => act("remote_confirm_pairing") }, icon("check"), "Approve"))
      : h("p", { class: "muted" }, "Open Velmora on your phone and scan this code.");
    return h("div", { class: "card pairing", "data-testid": "pairing" },
      h("div", { class: "pairing-grid" }, qr,
        h("div", { class: "pairing-side" },
          h("div", { class: "countdown", "data-testid": "countdown" }, left > 0 ? `Expires in ${minutesSeconds(left)}` : "Code expired"),
          confirmBlock,
          refreshError && !p.mobile_key_id ? h("div", { class: "callout bad", role: "alert", "data-testid": "pairing-refresh-error" }, `Couldn't check the pairing: ${refreshError}`) : null,
          h("div", { class: "actions" },
            left > 0 ? h("button", { class: "button", "data-action": "copy-code", disabled: busy, onclick: copyCode }, icon(copiedPairing === p.pairing_id ? "check" : "copy"), copiedPairing === p.pairing_id ? "Copied" : "Copy code") : null,
            h("button", { class: "button", "data-action": "cancel-pairing", disabled: busy, onclick: () => act("remote_cancel_pairing") }, "Cancel")))));
  }

  function render() {
    if (!alive) return;
    if (!state) {
      replaceChildren(element, loadError
        ? h("div", { class: "callout bad", role: "alert", "data-testid": "remote-load-error" }, `Couldn't load Remote settings: ${loadError}`)
        : h("div", { class: "muted" }, "Loading…"));
      return;
    }
    const p = pairing();
    const devices = Array.isArray(state.devices) ? state.devices : [];
    const toggle = h("input", { type: "checkbox", role: "switch", "data-testid": "remote-switch", checked: Boolean(state.enabled), disabled: busy || isLoading(state),
      onchange: (event) => act("remote_set_enabled", { enabled: event.target.checked }) });
    replaceChildren(element,
      h("div", { class: "section-head" },
        h("div", {}, h("h2", {}, "Velmora Remote"), h("p", { class: "muted" }, "Reach this computer from your phone over an end-to-end encrypted link.")),
        h("label", { class: "switch" }, toggle, h("span", { class: "slider" }))),
      h("div", { class: `status-line ${state.enabled ? "on" : "off"}`, "data-testid": "remote-status" }, h("span", { class: "dot" }), statusLine(state)),
      loadError ? h("div", { class: "callout bad", role: "alert" }, `Couldn't load Remote settings: ${loadError}`) : null,
      p ? renderPairing(p) : null,
      h("div", { class: "card" },
        h("div", { class: "row" },
          h("div", { class: "row-label" }, "Paired devices"),
          state.enabled && !busy && !p ? h("button", { class: "button primary", "data-action": "add-device", onclick: () => act("remote_start_pairing") }, icon("phone"), "Add device") : null),
        devices.length === 0
          ? h("p", { class: "muted empty" }, "No phone is paired yet.")
          : h("ul", { class: "devices" }, devices.map((device) =>
              h("li", { class: "device", "data-device": device.id },
                h("div", { class: "device-icon" }, icon("phone")),
                h("div", { class: "device-text" },
                  h("div", { class: "device-name" }, device.name || "Mobile device"),
                  h("div", { class: "muted small" }, [device.platform, device.app_version ? `v${device.app_version}` : null, `Last seen ${lastSeen(device.last_seen_at)}`].filter(Boolean).join(" · "))),
                h("span", { class: `badge ${device.status === "online" ? "good" : device.status === "busy" ? "warn" : "neutral"}` }, deviceStatusLabel(device.status)),
                h("button", { class: "button danger-text", "data-action": "revoke", disabled: busy, onclick: () => revoke(device) }, "Remove"))))),
      actionError ? h("div", { class: "callout bad", role: "alert", "data-testid": "remote-error" }, `Remote couldn't complete that: ${actionError}`) : null);
  }

  function reload() {
    subscribe();
    load();
  }

  render();
  reload();

  return {
    element,
    reload,
    destroy() {
      alive = false;
      clearInterval(clockTimer);
      clearInterval(refreshTimer);
      unlisten();
    },
  };
}
