// Debian's Chromium driven by playwright-core, the page server and a mock
// bridge per page.
import { readFileSync } from "node:fs";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";

const MOCK_SOURCE = readFileSync(new URL("./mock-bridge.js", import.meta.url), "utf8");
export const CHROMIUM = process.env.QV_CHROMIUM || "/usr/bin/chromium";

export const PROFILE = {
  uuid: "4f1c2d9e-0000-4000-8000-00000000a11c",
  nickname: "Ember_Fox",
  login: "ember_fox",
  needsNickname: false,
  registeredAt: 1700000000000,
  playtime: [],
  model: "classic",
  skinUrl: null,
  capeUrl: null,
  passwordChangeAvailableAt: 0,
  nicknameChangeAvailableAt: 0,
};

export const CONFIG = {
  development: true,
  gameEnabled: true,
  invitationRequired: false,
  launcherProtocol: 1,
  launcherVersion: "1.2.0-beta.3",
  localTest: false,
  packName: "Embercrest",
  profile: null,
  serverId: "quorvale-embercrest",
  serverName: "Quorvale",
};

export const PACK_IDLE = {
  active: false, ready: true, cancelled: false, downloading: false,
  checked: 0, total: 0, repaired: 0, missing: 0, repair: false, current: "", error: null,
};

// Replies of a healthy core; a test overrides what it looks at.
export function defaultReplies(overrides = {}) {
  return {
    qv_boot: { value: CONFIG },
    qv_window_ready: { value: null },
    qv_appearance: { value: { model: "classic", defaultSkin: "steve" } },
    qv_server_status: { value: { online: true, players_online: 12, players_max: 100, ping_ms: 45, host: "play.quorvale.test" } },
    qv_configuration: { value: { gameEnabled: true, invitationRequired: false } },
    qv_pack_start: { value: null },
    qv_pack_status: { value: PACK_IDLE },
    qv_profile: { value: PROFILE },
    qv_logout: { value: null },
    minimize_window: { value: null },
    toggle_maximize_window: { value: true },
    close_window: { value: null },
    start_drag: { value: null },
    open_game_folder: { value: null },
    ...overrides,
  };
}

// Playwright starts Chromium with a fresh temporary user-data-dir of its own
// and removes it on close. Without `webgl` the page has no WebGL, so the
// avatar stays a note and software rendering does not slow the other tests;
// with it, WebGL runs on Chromium's software renderer.
export async function launchBrowser({ webgl = false } = {}) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run",
      ...(webgl ? ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"] : ["--disable-3d-apis"]),
    ],
  });
  return { browser, close: () => browser.close() };
}

// Opens the page in a fresh context. Options: replies (merged over the
// defaults), listen, bridge (false: no bridge), storage (text seeded under
// qv.settings; null: nothing; "unreadable": reading it throws), clock (install a fake clock first),
// reducedMotion, viewport.
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1248, height: 752 },
    reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push(msg.text());
  });
  if (options.clock) {
    // Time stands still until a test moves it with page.clock.runFor.
    const start = Date.parse("2025-01-15T12:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  await page.addInitScript(`(${MOCK_SOURCE})(${JSON.stringify({
    replies: defaultReplies(options.replies),
    listen: options.listen || {},
    bridge: options.bridge !== false,
    storage: options.storage,
  })})`);
  await page.goto(server.url);
  return { page, context, errors, close: () => context.close() };
}

export { startServer };

// One browser and one page server for a test file, started before its tests
// and closed after them. Returns openPage bound to the two.
export function sharedBrowser(launch = {}) {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser(launch);
    server = await startServer();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (options) => openPage(browser.browser, server, options);
}

// Small readers used by many tests.
export const calls = (page, name) => page.evaluate((n) => window.__mock.calls(n), name);
export const callNames = (page) => page.evaluate(() => window.__mock.calls().map((c) => c.name));
export const screenOf = (page) => page.evaluate(() => document.body.dataset.screen);
export const textOf = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
export const isHidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);

// Lets the page run its pending promise chains (replies resolve in microtasks).
export async function settle(page, rounds = 3) {
  for (let i = 0; i < rounds; i++) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}

// Waits for a condition in the page without relying on its timers, which a
// fake clock may hold.
export async function until(page, fn, arg, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
