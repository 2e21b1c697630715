// Shared fixtures of the page tests: a static server for the real files in
// frontend/, a stand-in local agent server, headless Chromium and a scripted
// IPC object installed before the page's own scripts run.
import { createServer } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const CHROMIUM = process.env.VELMORA_CHROMIUM || "/usr/bin/chromium";
export const HAVE_CHROMIUM = existsSync(CHROMIUM);
// node --test reports every test of a file as skipped with this reason.
export const SKIP = HAVE_CHROMIUM ? false : `no Chromium at ${CHROMIUM}`;

const here = dirname(fileURLToPath(import.meta.url));
export const FRONTEND = resolve(here, "../../frontend");
export const ARTIFACTS = resolve(here, "../../artifacts/page");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".woff2": "font/woff2" };

function listen(server) {
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(`http://127.0.0.1:${server.address().port}`)));
}

export async function startStaticServer() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = normalize(join(FRONTEND, path === "/" ? "index.html" : path));
    if (!file.startsWith(FRONTEND) || !existsSync(file) || statSync(file).isDirectory()) file = join(FRONTEND, "index.html");
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
    res.end(readFileSync(file));
  });
  const url = await listen(server);
  return { url, close: () => new Promise((ok) => server.close(ok)) };
}

// A stand-in local agent server. `healthFailures` answers 503 that many times
// first; every request and WebSocket upgrade is recorded.
export async function startAgentServer({ healthFailures = 0, model = "tamsel-large", settings = { onboarding_completed: true } } = {}) {
  const requests = [];
  const upgrades = [];
  let failuresLeft = healthFailures;
  const cors = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Headers": "X-Marrowgate-Token, Accept, Content-Type",
    "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
  };
  const server = createServer((req, res) => {
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    requests.push({ path: req.url, headers: req.headers });
    const json = (status, body) => {
      res.writeHead(status, { ...cors, "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (req.url === "/v1/health") {
      if (failuresLeft > 0) {
        failuresLeft -= 1;
        json(503, { status: "starting" });
      } else {
        json(200, { status: "ok", model });
      }
    } else if (req.url === "/v1/settings") {
      json(200, settings);
    } else {
      json(404, { error: "not found" });
    }
  });
  server.on("upgrade", (req, socket) => {
    upgrades.push({ path: req.url, headers: req.headers });
    socket.destroy();
  });
  const url = await listen(server);
  return {
    url,
    ws: url.replace("http:", "ws:"),
    requests,
    upgrades,
    close: () => new Promise((ok) => { server.closeAllConnections?.(); server.close(ok); }),
  };
}

export async function launchBrowser() {
  const { chromium } = await import("playwright-core");
  // Playwright starts Chromium on a fresh temporary --user-data-dir of its
  // own (it refuses the flag here) and removes it on close.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  return { browser, close: () => browser.close() };
}

// The scripted IPC object: every call is logged; `window.__ipc.handlers`
// maps a command to a function whose return value (or thrown text) is the
// reply; commands without a handler answer null. `window.__ipc.emit` sends a
// shell event to the page's listeners.
function installIpc() {
  const ipc = {
    calls: [],
    handlers: {},
    listeners: [],
    emit(event, payload) {
      for (const entry of ipc.listeners) if (entry.event === event && entry.active) entry.handler({ event, payload });
    },
    count(cmd) {
      return ipc.calls.filter((c) => c.cmd === cmd).length;
    },
  };
  window.__ipc = ipc;
  window.__VELMORA__ = {
    core: {
      invoke(cmd, args) {
        ipc.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? null)), at: Date.now() });
        const handler = ipc.handlers[cmd];
        try {
          return Promise.resolve(handler ? handler(args) : null);
        } catch (error) {
          return Promise.reject(error);
        }
      },
    },
    event: {
      listen(event, handler) {
        const entry = { event, handler, active: true };
        ipc.listeners.push(entry);
        return Promise.resolve(() => { entry.active = false; });
      },
    },
  };
}

function setGlobals(globals) {
  Object.assign(window, globals);
}

// Opens the page. Options: desktop (install the scripted IPC), globals (the
// window globals of the initialisation script), setup (a function run in the
// page at document start, after the IPC object exists, with setupArg),
// clock (install page.clock before loading), locale, colorScheme,
// storage (local-storage entries). Without an HTTP base in `globals` the
// page asks 127.0.0.1:8765, which is routed to a healthy answer unless
// `routeFallback` is false.
export async function openPage(browser, baseUrl, { desktop = true, globals = null, setup = null, setupArg = null, clock = false, locale = "en-US", colorScheme = "light", storage = null, viewport = { width: 1200, height: 800 }, routeFallback = true } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport });
  if (routeFallback && !globals?.__FENWHIST_HTTP__) {
    await context.route("http://127.0.0.1:8765/v1/**", (route) => route.fulfill({
      status: 200, contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*" },
      body: JSON.stringify({ status: "ok", model: "stand-in" }),
    }));
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  if (clock) {
    // Paused: fake time moves only through page.clock.runFor and friends.
    const start = new Date("2026-03-01T10:00:00Z");
    await page.clock.install({ time: start });
    // Installed time flows until paused; pause a little ahead so the target
    // is never in the past.
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
  }
  if (globals) await page.addInitScript(setGlobals, globals);
  if (desktop) await page.addInitScript(installIpc);
  if (storage) await page.addInitScript((entries) => { for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v); }, storage);
  if (setup) await page.addInitScript(setup, setupArg);
  await page.goto(baseUrl + "/index.html");
  return { page, context, errors, close: () => context.close() };
}

// Waits on real time, with a bound, until `predicate` (sync or async) holds:
// for events outside the page's fake clock, such as a reply arriving.
export async function waitUntil(predicate, what = "condition", timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  while (!(await predicate())) {
    if (Date.now() > end) throw new Error(`${what}: not met within ${timeoutMs} ms`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
}

export function calls(page, cmd) {
  return page.evaluate((name) => window.__ipc.calls.filter((c) => !name || c.cmd === name), cmd ?? null);
}
