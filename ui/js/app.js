// The page's controller: the only code that talks to the core. It owns the
// shared state, start-up, the screen switch and the window buttons.
import { installBrowserControls } from "./browser-controls.mjs";
import { bindDialogDismiss } from "./dialog-dismiss.mjs";
import { createScreenTransition, shouldHoldLandingControls } from "./screen-transition.mjs";
import { createAvatarVisibility } from "./avatar-visibility.mjs";
import { createSettingsNavigation } from "./settings-navigation.mjs";
import { createDiagnosticReport } from "./diagnostic-report.mjs";
import { initAvatar, setAppearance, avatarScreen, setAvatarPaused } from "./vendor/avatar.js";

const bridge = globalThis.__quorvale;
const $ = (id) => document.getElementById(id);

// ---- shared state ------------------------------------------------------------

const state = {
  screen: "updater",
  step: "identify",
  login: "",
  profile: null,
  publicKnown: false,
  appearanceReady: false,
  appearance: {},
  config: null,
  playing: false,
  settings: { ram: 4 },
};

let accountEpoch = 0;
let appearanceEpoch = 0;
let profileBusy = false;
let nativeVisible = true;
let actorOrigin = "auth";
let packState = { active: false, ready: false, missing: 0, cancelled: false };
let packTimer = null;
let packRequest = false;
let toastTimer = null;
let booting = false;

const LANDING_SCREENS = ["auth", "home", "setup", "updater"];
const SETTINGS_KEY = "qv.settings";
const RAM_DEFAULT = 4;
const RAM_MAX = 16;
const PRODUCTION_HINT = "Для Embercrest рекомендуем 8 ГБ. Оставьте память системе.";
const TEST_HINT = "Для тестовой сборки достаточно 2–4 ГБ. Оставьте память системе.";
const APPEARANCE_FAILED = "Не удалось загрузить внешний вид. Откройте профиль для повтора.";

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

// Values from the core or the service go into the page as text only.
function text(value) {
  return typeof value === "string" || typeof value === "number" ? String(value) : "";
}

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

function toast(value) {
  const el = $("toast");
  el.textContent = value;
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 5000);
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

function show(screen) {
  if (screen !== "auth") $("auth-password-help").hidden = true;
  if (screen !== "profile") closeModelMenu();
  const previous = state.screen;
  state.screen = screen;
  document.body.dataset.screen = screen;
  const animate = previous !== "updater" && screen !== "updater" && !reducedMotion();
  if (screen === "settings" && previous !== "settings") actorOrigin = previous;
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
  syncStatsPolling(previous === "settings" && screen === "profile");
}

function updateActor() {
  const screen = state.screen === "settings" ? actorOrigin : state.screen;
  let visible = false;
  if (screen === "auth") visible = state.publicKnown === true;
  else if (screen === "home" || screen === "profile" || screen === "setup") {
    visible = state.profile !== null && state.appearanceReady === true;
  }
  avatarVisibility(visible);
  avatarScreen(screen);
}

function closeModelMenu() {
  $("model-menu").hidden = true;
  $("skin-model").setAttribute("aria-expanded", "false");
}

// The play-time poll of the profile screen hooks in here.
function syncStatsPolling() {}

// ---- signed-out and signed-in screens ------------------------------------------------

function resetAuth() {
  accountEpoch += 1;
  appearanceEpoch += 1;
  state.profile = null;
  state.appearance = {};
  state.appearanceReady = false;
  state.step = "identify";
  state.login = "";
  state.publicKnown = false;
  $("skin-texture").removeAttribute("src");
  $("cape-texture").removeAttribute("src");
  $("cape-texture").hidden = true;
  $("cape-empty").hidden = false;
  $("skin-size").textContent = "Не загружен";
  $("auth-form").reset();
  $("password-fields").hidden = true;
  $("auth-error").textContent = "";
  $("auth-submit").disabled = true;
  $("auth-submit").textContent = "Продолжить";
  $("auth-title").textContent = "Вход в Quorvale";
  $("profile-open").disabled = true;
  show("auth");
  $("login").focus();
}

function home() {
  const profile = state.profile;
  if (!isObject(profile)) {
    resetAuth();
    return;
  }
  if (profile.needsNickname === true) {
    $("setup-login").textContent = text(profile.login);
    $("initial-nickname").value = "";
    $("nickname-setup-error").textContent = "";
    $("nickname-setup-submit").disabled = true;
    show("setup");
    $("initial-nickname").focus();
    return;
  }
  $("account-name").textContent = text(profile.login);
  $("profile-open").disabled = false;
  renderPack(packState);
  show("home");
}

// Resolves true once the account's look is on the avatar; false when a newer
// load or a sign-out made this one stale.
async function appearance() {
  const ticket = ++appearanceEpoch;
  const epoch = accountEpoch;
  const current = () => ticket === appearanceEpoch && epoch === accountEpoch;
  const reply = await invoke("qv_appearance");
  if (!current()) return false;
  const look = isObject(reply) ? reply : {};
  await setAppearance({
    skinData: look.skinData ?? null,
    capeData: look.capeData ?? null,
    model: look.model ?? "classic",
  });
  if (!current()) return false;
  state.appearance = look;
  state.appearanceReady = true;
  updateActor();
  return true;
}

async function profile() {
  const epoch = accountEpoch;
  try {
    const reply = await invoke("qv_profile");
    if (epoch !== accountEpoch) return;
    if (!isObject(reply)) throw new Error("Некорректный профиль.");
    state.profile = reply;
    $("profile-name").textContent = text(reply.nickname);
    $("profile-uuid").textContent = text(reply.uuid);
    show("profile");
  } catch (error) {
    if (epoch === accountEpoch) toast(message(error));
  }
}

async function logout() {
  if (state.playing) {
    toast("Сначала завершите игру.");
    return;
  }
  if (profileBusy) {
    toast("Дождитесь сохранения внешности.");
    return;
  }
  try {
    await invoke("qv_logout");
    resetAuth();
  } catch (error) {
    toast(message(error));
  }
}

// ---- server status and pack ---------------------------------------------------------

async function refreshServer() {
  const [status, config] = await Promise.allSettled([invoke("qv_server_status"), invoke("qv_configuration")]);
  if (status.status === "rejected" || config.status === "rejected") {
    $("server-state").textContent = "Статус недоступен";
    return;
  }
  const server = isObject(status.value) ? status.value : {};
  $("server-state").textContent = server.online === true
    ? `${text(server.players_online)}/${text(server.players_max)} игроков · ${text(server.ping_ms)} мс`
    : "Сервер недоступен";
  if (isObject(state.config)) {
    const fresh = isObject(config.value) ? config.value : {};
    state.config.gameEnabled = fresh.gameEnabled;
    state.config.invitationRequired = fresh.invitationRequired;
  }
  renderPack(packState);
}

function renderPack(value) {
  if (isObject(value)) packState = value;
  const active = packState.active === true;
  const action = $("pack-action");
  action.dataset.active = String(active);
  action.dataset.ready = String(packState.ready === true);
  action.dataset.error = String(typeof packState.error === "string" && packState.error !== "");
  $("pack-progress").hidden = !active;
}

async function pollPack() {
  let value;
  try {
    value = await invoke("qv_pack_status");
  } catch (error) {
    toast(message(error));
    return;
  }
  renderPack(value);
  if (packState.active === true) packTimer = setTimeout(pollPack, 250);
}

async function startPack(repair) {
  if (repair && !(isObject(state.profile) && state.profile.needsNickname !== true)) return;
  if (packRequest || packState.active === true) return;
  clearTimeout(packTimer);
  packRequest = true;
  renderPack(packState);
  $("launch-error").textContent = "";
  try {
    await invoke("qv_pack_start", { repair });
  } catch (error) {
    $("launch-error").textContent = message(error);
  }
  packRequest = false;
  await pollPack();
}

// ---- events ------------------------------------------------------------------------

function onWindowVisibility(payload) {
  const visible = payload === true;
  if (visible === nativeVisible) return;
  nativeVisible = visible;
  syncStatsPolling(visible);
}

function onGameExit(payload) {
  const exit = isObject(payload) ? payload : {};
  state.playing = false;
  setAvatarPaused(false);
  renderPack(packState);
  if (exit.success !== true) {
    $("launch-error").textContent = exit.message === null || exit.message === undefined
      ? "Игра завершилась с ошибкой. Откройте багрепорт и журнал запуска."
      : text(exit.message);
  }
  refreshServer();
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
  resetAuth();
  if (isObject(state.config.profile)) {
    state.profile = state.config.profile;
    home();
    try {
      await appearance();
    } catch {
      toast(APPEARANCE_FAILED);
    }
  }
  refreshServer();
  await startPack(false);
}

// ---- window buttons --------------------------------------------------------------------

function windowCommand(name) {
  return () => invoke(name).catch((error) => toast(message(error)));
}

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
$("account").addEventListener("click", () => profile());
$("profile-open").addEventListener("click", () => profile());
$("profile").querySelector("[data-home]").addEventListener("click", () => home());
$("logout").addEventListener("click", () => logout());
$("setup-logout").addEventListener("click", () => logout());
$("folder-open").addEventListener("click", windowCommand("open_game_folder"));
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

const REPORT_CONTACT = "@quorvale_support";
const reportSwitches = [...document.querySelectorAll("#support-dialog [data-diagnostic]")];
let reportPath = "";

function reportCount(count) {
  if (count === 1) return `${count} раздел`;
  if (count >= 2 && count <= 4) return `${count} раздела`;
  return `${count} разделов`;
}

function updateReportCount() {
  $("support-section-count").textContent = reportCount(reportSwitches.filter((input) => input.checked).length);
  $("support-comment-count").textContent = String($("support-comment").value.length);
}

function onReportState({ phase, path, sections, hasComment }) {
  $("support-success").hidden = phase !== "success";
  $("support-form-screen").hidden = phase === "success";
  $("support-export").querySelector("span").textContent = phase === "saving" ? "Собираем архив…" : "Сохранить ZIP";
  const saving = phase === "saving";
  for (const input of reportSwitches) input.disabled = saving;
  $("support-comment").disabled = saving;
  $("support-verify").disabled = saving;
  if (phase === "success") {
    reportPath = path;
    $("support-archive-name").textContent = path.split(/[\\/]/).pop();
    $("support-archive-caption").textContent = `${reportCount(sections)} диагностики${hasComment ? " · с описанием проблемы" : ""}`;
    $("support-success-heading").focus({ preventScroll: true });
  } else if (phase === "form") {
    reportPath = "";
    updateReportCount();
  }
}

const report = createDiagnosticReport({
  dialog: $("support-dialog"),
  switches: reportSwitches,
  comment: $("support-comment"),
  status: $("support-error"),
  save: $("support-export"),
  exportReport: (args) => invoke("qv_diagnostics", args),
  formatError: message,
  onState: onReportState,
});

$("support-open").addEventListener("click", () => {
  report.open();
  $("support-contents").open = false;
  $("support-comment").focus({ preventScroll: true });
});
for (const button of document.querySelectorAll("#support-dialog [data-report-close]")) {
  button.addEventListener("click", () => $("support-dialog").close());
}
for (const input of reportSwitches) input.addEventListener("change", updateReportCount);
$("support-comment").addEventListener("input", updateReportCount);
$("support-export").addEventListener("click", () => report.export());
$("support-back").addEventListener("click", () => report.back());
$("support-show-file").addEventListener("click", () => {
  if (reportPath === "") return;
  invoke("qv_show_report", { path: reportPath }).catch((error) => toast(message(error)));
});
$("support-copy-contact").addEventListener("click", () => {
  Promise.resolve()
    .then(() => navigator.clipboard.writeText(REPORT_CONTACT))
    .then(() => toast("Контакт скопирован"), () => toast(`Контакт для отправки: ${REPORT_CONTACT}`));
});
$("support-verify").addEventListener("click", () => {
  $("support-dialog").close();
  if (packState.active !== true && !state.playing) startPack(false);
});
$("support-folder").addEventListener("click", windowCommand("open_game_folder"));

// Pictures and drawings are not draggable.
document.addEventListener("dragstart", (event) => {
  if (event.target instanceof Element && event.target.closest("img, svg")) event.preventDefault();
});
for (const picture of document.images) picture.draggable = false;

const subscriptions = bridge
  ? [
    listen("qv-window-visibility", onWindowVisibility),
    listen("qv-game-exit", onGameExit),
    listen("qv-update", onUpdate),
  ]
  : [];

initAvatar();

Promise.all(subscriptions).then(() => boot(), (error) => {
  $("update-error").textContent = message(error);
  $("retry-boot").hidden = true;
});

setInterval(() => {
  if (state.config && nativeVisible && !document.hidden) refreshServer();
}, 15000);

// Headless checks of the shell wait for this mark before they probe the page.
document.documentElement.dataset.boot = "started";
