// The page's controller: the only code that talks to the core. It owns the
// bridge, start-up, the screen switch and the window buttons; each screen
// lives in its own module under screens/.
import { installBrowserControls } from "./browser-controls.mjs";
import { bindDialogDismiss } from "./dialog-dismiss.mjs";
import { createScreenTransition, shouldHoldLandingControls } from "./screen-transition.mjs";
import { createAvatarVisibility } from "./avatar-visibility.mjs";
import { createSettingsNavigation } from "./settings-navigation.mjs";
import { initAvatar, avatarScreen } from "./vendor/avatar.js";
import { $, APPEARANCE_FAILED, isObject, shared, state, text } from "./state.mjs";
import { createSignIn } from "./screens/signin.mjs";
import { createHome } from "./screens/home.mjs";
import { createAppearance } from "./screens/appearance.mjs";
import { createProfile } from "./screens/profile.mjs";
import { createReportDialog } from "./screens/report-dialog.mjs";

const bridge = globalThis.__quorvale;

let toastTimer = null;
let booting = false;

const LANDING_SCREENS = ["auth", "home", "setup", "updater"];
const SETTINGS_KEY = "qv.settings";
const RAM_DEFAULT = 4;
const RAM_MAX = 16;
const PRODUCTION_HINT = "Для Embercrest рекомендуем 8 ГБ. Оставьте память системе.";
const TEST_HINT = "Для тестовой сборки достаточно 2–4 ГБ. Оставьте память системе.";

// ---- bridge and texts ----------------------------------------------------------

function invoke(name, args = {}) {
  if (!bridge) return Promise.reject(new Error("Запустите приложение Quorvale."));
  return bridge.invoke(name, args);
}

function listen(name, handler) {
  return new Promise((resolve) => resolve(bridge.listen(name, handler)));
}

function message(error) {
  if (typeof error === "string") return error;
  if (error !== null && error !== undefined && error.message !== null && error.message !== undefined) {
    return String(error.message);
  }
  return "Не удалось выполнить действие.";
}

function toast(value) {
  const el = $("toast");
  el.textContent = value;
  placeToast();
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 5000);
}

// A modal dialog covers the rest of the page and makes it inert, so the toast
// moves into the open dialog while one is open and back to the body after;
// a message already showing when a dialog opens moves over it too.
function placeToast() {
  const el = $("toast");
  const open = [...document.querySelectorAll("dialog[open]")].filter((d) => d.matches(":modal")).pop();
  if (open) {
    if (el.parentElement !== open) open.append(el);
  } else if (el.parentElement !== document.body) {
    $("support-dialog").after(el);
  }
}
const dialogWatch = new MutationObserver(placeToast);
for (const id of ["password-dialog", "support-dialog"]) {
  $(id).addEventListener("close", placeToast);
  dialogWatch.observe($(id), { attributes: true, attributeFilter: ["open"] });
}

function windowCommand(name) {
  return () => invoke(name).catch((error) => toast(message(error)));
}

// ---- memory setting ------------------------------------------------------------

// The core takes whole gigabytes only, so a stored fraction is rounded here.
function wholeRam(value, min = 2) {
  let ram = Number(value);
  if (Number.isNaN(ram) || ram === 0) ram = RAM_DEFAULT;
  return Math.round(Math.min(RAM_MAX, Math.max(min, ram)));
}

function loadStoredRam() {
  try {
    const stored = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "{}");
    return wholeRam(stored.ram);
  } catch {
    return RAM_DEFAULT;
  }
}

function hasStoredSettings() {
  try {
    const stored = localStorage.getItem(SETTINGS_KEY);
    return stored !== null && stored !== "";
  } catch {
    return false;
  }
}

function applyPackMemory() {
  const production = isObject(state.config) && state.config.development === false;
  const min = production ? 6 : 2;
  if (production && !hasStoredSettings()) state.settings.ram = 8;
  if (state.settings.ram < min) state.settings.ram = min;
  $("ram").min = String(min);
  document.querySelector(".ram-min").textContent = `${min} ГБ`;
  document.querySelector(".ram-hint").textContent = production ? PRODUCTION_HINT : TEST_HINT;
}

// ---- screens -------------------------------------------------------------------

const panels = { landing: $("landing"), profile: $("profile"), settings: $("settings") };
const reducedMotion = () => globalThis.matchMedia("(prefers-reduced-motion: reduce)").matches;

installBrowserControls(document);
bindDialogDismiss($("password-dialog"));
bindDialogDismiss($("support-dialog"));
state.settings.ram = loadStoredRam();
const avatarVisibility = createAvatarVisibility($("avatar-stage"));
const transition = createScreenTransition(panels);
const settingsNavigation = createSettingsNavigation(() => state.screen, show);

// What the screens reach of the controller and of each other.
const page = {
  invoke,
  message,
  toast,
  windowCommand,
  show,
  home,
  updateActor,
  resetAuth: () => signIn.resetAuth(),
  followInvitationRule: (previous) => signIn.followInvitationRule(previous),
  appearance: () => look.load(),
  invalidateAppearance: () => look.invalidate(),
  accountCooldowns: () => profileScreen.accountCooldowns(),
  startPack: (repair) => homeScreen.startPack(repair),
};
const signIn = createSignIn(page);
const homeScreen = createHome(page);
const look = createAppearance(page);
const profileScreen = createProfile(page);

function show(screen) {
  if (screen !== "auth") signIn.clearPasswordHint();
  if (screen !== "profile") look.closeModelMenu();
  const previous = state.screen;
  state.screen = screen;
  document.body.dataset.screen = screen;
  const animate = previous !== "updater" && screen !== "updater" && !reducedMotion();
  if (screen === "settings" && previous !== "settings") shared.actorOrigin = previous;
  document.body.dataset.sceneSettling = String(shouldHoldLandingControls(previous, screen, animate));
  $("updater").hidden = screen !== "updater";
  $("shell").hidden = screen === "updater";
  const onLanding = LANDING_SCREENS.includes(screen);
  if (onLanding) {
    $("auth").hidden = screen !== "auth";
    $("home").hidden = screen !== "home";
    $("nickname-setup").hidden = screen !== "setup";
  }
  transition(onLanding ? "landing" : screen, animate, () => {
    if (state.screen === screen) document.body.dataset.sceneSettling = "false";
  });
  updateActor();
  profileScreen.syncStatsPolling(previous === "settings" && screen === "profile");
}

function updateActor() {
  const screen = state.screen === "settings" ? shared.actorOrigin : state.screen;
  let visible = false;
  if (screen === "auth") visible = state.publicKnown === true;
  else if (screen === "home" || screen === "profile" || screen === "setup") {
    visible = state.profile !== null && state.appearanceReady === true;
  }
  avatarVisibility(visible);
  avatarScreen(screen);
}

// The signed-in state: the nickname screen until a nickname is chosen, then home.
function home() {
  const profile = state.profile;
  if (!isObject(profile)) {
    signIn.resetAuth();
    return;
  }
  if (profile.needsNickname === true) {
    signIn.enterSetup(profile);
    return;
  }
  $("account-name").textContent = text(profile.login);
  $("profile-open").disabled = false;
  homeScreen.renderPack(shared.packState);
  show("home");
}

// ---- events ------------------------------------------------------------------------

function onWindowVisibility(payload) {
  const visible = payload === true;
  if (visible === shared.nativeVisible) return;
  shared.nativeVisible = visible;
  profileScreen.syncStatsPolling(visible);
}

function onUpdate(payload) {
  const update = isObject(payload) ? payload : {};
  if (typeof update.message === "string") $("update-detail").textContent = update.message;
  const progress = update.progress;
  if (typeof progress !== "number" || !Number.isFinite(progress)) return;
  const bar = $("update-bar");
  const meter = bar.parentElement;
  const clamped = Math.min(100, Math.max(0, progress));
  meter.classList.add("determinate");
  bar.style.width = `${clamped}%`;
  meter.setAttribute("aria-valuenow", String(Math.round(clamped)));
}

// ---- start-up ------------------------------------------------------------------------

function showPackName(config) {
  const name = config.packName ?? config.serverName;
  if (typeof name !== "string" || name === "") return;
  document.querySelector("#pack-select .pack-select-name").textContent = name;
  const option = document.querySelector("#pack-menu [role='option']");
  option.querySelector("span").textContent = name;
  if (config.serverId !== null && config.serverId !== undefined) option.dataset.pack = text(config.serverId);
}

async function boot() {
  if (booting) return;
  booting = true;
  try {
    if (await handshake()) await firstScreen();
  } finally {
    booting = false;
  }
}

// Steps that keep the page on the updater when they fail.
async function handshake() {
  try {
    show("updater");
    $("update-error").textContent = "";
    $("retry-boot").hidden = true;
    const config = await invoke("qv_boot");
    if (!isObject(config)) throw new Error("Не удалось выполнить действие.");
    state.config = config;
    applyPackMemory();
    if (config.launcherVersion !== null && config.launcherVersion !== undefined) {
      $("launcher-version").textContent = text(config.launcherVersion);
    }
    showPackName(config);
    await invoke("qv_window_ready");
    return true;
  } catch (error) {
    $("update-error").textContent = message(error);
    $("retry-boot").hidden = false;
    return false;
  }
}

// From here on every step handles its own failures: the page has left the
// updater for good.
async function firstScreen() {
  signIn.resetAuth();
  if (isObject(state.config.profile)) {
    state.profile = state.config.profile;
    home();
    try {
      await look.load();
    } catch {
      toast(APPEARANCE_FAILED);
    }
  }
  homeScreen.refreshServer();
  await homeScreen.startPack(false);
}

// ---- window buttons --------------------------------------------------------------------

$("minimize").addEventListener("click", windowCommand("minimize_window"));
$("close").addEventListener("click", windowCommand("close_window"));
$("update-close").addEventListener("click", windowCommand("close_window"));
$("maximize").addEventListener("click", () => {
  invoke("toggle_maximize_window").then((maximized) => {
    const on = maximized === true;
    const label = on ? "Восстановить размер" : "Развернуть";
    const button = $("maximize");
    button.setAttribute("aria-pressed", String(on));
    button.setAttribute("aria-label", label);
    button.title = label;
  }, (error) => toast(message(error)));
});

// Only the primary button moves the window: a secondary press on the title
// bar must not start a drag that follows the pointer.
for (const area of [$("titlebar"), $("updater-drag")]) {
  area.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest("button, a")) return;
    invoke("start_drag").catch(() => {});
  });
}

// ---- other handlers ----------------------------------------------------------------------

$("retry-boot").addEventListener("click", () => boot());
$("account").addEventListener("click", () => profileScreen.profile());
$("profile-open").addEventListener("click", () => profileScreen.profile());
$("profile").querySelector("[data-home]").addEventListener("click", () => home());
$("logout").addEventListener("click", () => homeScreen.logout());
$("setup-logout").addEventListener("click", () => homeScreen.logout());
$("folder-open").addEventListener("click", () => homeScreen.folder());
$("site-open").addEventListener("click", windowCommand("qv_open_site"));
for (const channel of ["discord", "telegram"]) {
  $(`${channel}-open`).addEventListener("click", () => {
    invoke("qv_open_social", { channel }).catch((error) => toast(message(error)));
  });
}

$("settings-open").addEventListener("click", () => {
  if (!state.config) return;
  $("ram").value = String(state.settings.ram);
  $("ram-label").textContent = `${state.settings.ram} ГБ`;
  settingsNavigation.open();
});
$("ram").addEventListener("input", () => {
  $("ram-label").textContent = `${$("ram").value} ГБ`;
});
$("save-settings").addEventListener("click", () => {
  state.settings = { ram: wholeRam($("ram").value, Number($("ram").min) || 2) };
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(state.settings));
  } catch {
    // Unwritable storage: the value still holds for this run.
  }
  toast("Настройки применены");
  settingsNavigation.back();
});
$("settings").querySelector("[data-home]").addEventListener("click", () => settingsNavigation.back());

// ---- report dialog -------------------------------------------------------------------------

createReportDialog(page);

// Pictures and drawings are not draggable.
document.addEventListener("dragstart", (event) => {
  if (event.target instanceof Element && event.target.closest("img, svg")) event.preventDefault();
});
for (const picture of document.images) picture.draggable = false;

const subscriptions = bridge
  ? [
    listen("qv-window-visibility", onWindowVisibility),
    listen("qv-game-exit", homeScreen.onGameExit),
    listen("qv-update", onUpdate),
  ]
  : [];

initAvatar();

Promise.all(subscriptions).then(() => boot(), (error) => {
  $("update-error").textContent = message(error);
  $("retry-boot").hidden = true;
});

setInterval(() => {
  if (state.config && shared.nativeVisible && !document.hidden) homeScreen.refreshServer();
}, 15000);

// Headless checks of the shell wait for this mark before they probe the page.
document.documentElement.dataset.boot = "started";
