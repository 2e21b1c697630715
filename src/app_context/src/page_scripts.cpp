// The page's side of the IPC bridge. The core script creates the global IPC
// object `window.__VELMORA__`; each plugin script adds its property and does
// nothing when the core is missing. Calls travel as one JSON text
// {"cmd", "args"}, the body of a POST to kIpcUrl (the shell's own scheme),
// whose response is the JSON text {"ok": true, "value": ...} or
// {"ok": false, "error": "<message>"}.
#include "velmora/app_context/config.hpp"

#include <array>

namespace velmora::app_context {
namespace {

// Guarded by the existing global, so a second injection into the same page does nothing. invoke
// rejects with the stringify error for arguments JSON cannot write, with "IPC bridge is
// unavailable" when fetch was absent, the request fails or the status is not ok, and otherwise
// resolves to reply.value or throws reply.error. listen stores the handler only after the shell
// accepts it; unlisten drops it locally before asking the shell. dispatch copies the entries
// first, so a handler may unlisten while being called. receive runs each script by indirect eval
// in global scope and stops polling after a failed request.
constexpr std::string_view kCoreScript = R"JS((function () {
  "use strict";
  if (window.__VELMORA__) return;
  // Taken before the page's own scripts run, which may wrap fetch.
  var send = typeof window.fetch === "function" ? window.fetch.bind(window) : null;
  function unavailable() { return Promise.reject("IPC bridge is unavailable"); }
  function invoke(cmd, args) {
    if (!send) return unavailable();
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return send("velmora://localhost/velmoraIpc", { method: "POST", body: text }).then(
      function (response) { return response.ok ? response.text() : unavailable(); }, unavailable
    ).then(function (replyText) {
      var reply = JSON.parse(replyText);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  var listeners = new Map();
  var nextId = 1;
  function unlisten(event, id) {
    var set = listeners.get(event);
    if (set) { set.delete(id); if (set.size === 0) listeners.delete(event); }
    return invoke("plugin:event|unlisten", { event: event, eventId: id });
  }
  function listen(event, handler) {
    var id = nextId++;
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return function () { return unlisten(event, id).catch(function () {}); };
    });
  }
  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.entries()).forEach(function (entry) {
      try { entry[1]({ event: event, id: entry[0], payload: payload }); }
      catch (e) { console.error(e); }
    });
  }
  // What the shell runs in the page (events, the tray's requests) answers a
  // standing request: a JSON array of scripts, run in order, then the next
  // request goes out. Evaluated from the UI process instead, each would
  // leave a JavaScriptCore heap there that keeps waking it.
  var run = window.eval;
  function receive() {
    if (!send) return;
    send("velmora://localhost/velmoraIpc/events", { method: "POST" }).then(function (response) {
      return response.ok ? response.text() : Promise.reject();
    }).then(function (text) {
      JSON.parse(text).forEach(function (script) {
        try { run(script); } catch (e) { console.error(e); }
      });
      receive();
    }, function () {});
  }
  receive();
  function emit(event, payload) { return invoke("plugin:event|emit", { event: event, payload: payload }); }
  Object.defineProperty(window, "__VELMORA_INTERNALS__", {
    value: Object.freeze({ dispatch: dispatch }), configurable: false, writable: false, enumerable: false
  });
  window.__VELMORA__ = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, unlisten: unlisten, emit: emit })
  };
})();)JS";

// Each command name is "plugin:autostart|" plus c; the returned functions ignore their arguments
// and always send an empty object.
constexpr std::string_view kAutostartScript = R"JS((function () {
  var ipc = window.__VELMORA__; if (!ipc) return;
  var call = function (c) { return function () { return ipc.core.invoke("plugin:autostart|" + c, {}); }; };
  ipc.autostart = Object.freeze({ enable: call("enable"), disable: call("disable"), isEnabled: call("is_enabled") });
})();)JS";

// The text is coerced with String before sending, so a non-string argument still travels as a JSON
// string.
constexpr std::string_view kClipboardScript = R"JS((function () {
  var ipc = window.__VELMORA__; if (!ipc) return;
  ipc.clipboardManager = Object.freeze({
    writeText: function (text) { return ipc.core.invoke("plugin:clipboard-manager|write_text", { text: String(text) }); },
    readText: function () { return ipc.core.invoke("plugin:clipboard-manager|read_text", {}); }
  });
})();)JS";

// A missing or falsy options argument is sent as an empty object, so the shell always receives an
// "options" field.
constexpr std::string_view kDialogScript = R"JS((function () {
  var ipc = window.__VELMORA__; if (!ipc) return;
  var call = function (c) { return function (options) { return ipc.core.invoke("plugin:dialog|" + c, { options: options || {} }); }; };
  ipc.dialog = Object.freeze({ open: call("open"), save: call("save"), message: call("message") });
})();)JS";

// Both the URL and the path are coerced with String, so the shell always gets string arguments.
constexpr std::string_view kOpenerScript = R"JS((function () {
  var ipc = window.__VELMORA__; if (!ipc) return;
  ipc.opener = Object.freeze({
    openUrl: function (url) { return ipc.core.invoke("plugin:opener|open_url", { url: String(url) }); },
    openPath: function (path) { return ipc.core.invoke("plugin:opener|open_path", { path: String(path) }); }
  });
})();)JS";

// Exposes one call; its result is whatever the shell answers to plugin:updater|check.
constexpr std::string_view kUpdaterScript = R"JS((function () {
  var ipc = window.__VELMORA__; if (!ipc) return;
  ipc.updater = Object.freeze({
    check: function () { return ipc.core.invoke("plugin:updater|check", {}); }
  });
})();)JS";

// A primary press directly on an element marked data-velmora-drag-region
// (not on a child of it) asks to drag the window; a double press toggles
// maximise. The permission set decides which of the two window main may use.
constexpr std::string_view kDragRegionScript = R"JS((function () {
  var ipc = window.__VELMORA__; if (!ipc) return;
  document.addEventListener("mousedown", function (e) {
    var el = e.target;
    if (e.button !== 0 || !(el instanceof Element) || !el.hasAttribute("data-velmora-drag-region")) return;
    if (el.getAttribute("data-velmora-drag-region") === "false") return;
    e.preventDefault();
    var cmd = e.detail === 2 ? "internal_toggle_maximize" : "start_dragging";
    ipc.core.invoke("plugin:window|" + cmd, {}).catch(function () {});
  }, true);
})();)JS";

// Order matters: the core comes first because every later script reads window.__VELMORA__ and
// returns at once without it.
constexpr std::array<std::string_view, 7> kPageScripts = {
    kCoreScript,   kAutostartScript, kClipboardScript, kDialogScript,
    kOpenerScript, kUpdaterScript,   kDragRegionScript};

}  // namespace

// The span views a static array, so it stays valid for the life of the process.
std::span<const std::string_view> page_scripts() { return kPageScripts; }

// Delivers through the frozen internals object, and the && makes the script a no-op in a page
// where the core script did not run. For event "ready" and a null payload, the text ends in
// dispatch("ready",null);.
std::string page_event_script(std::string_view event, const json::Value& payload) {
  return "window.__VELMORA_INTERNALS__&&window.__VELMORA_INTERNALS__.dispatch(" + json::quote(event) + "," +
         json::write(payload) + ");";
}

}  // namespace velmora::app_context
