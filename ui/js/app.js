// The page's controller: the only code that talks to the core. It owns the
// shared state, start-up, the screen switch and the window buttons.
import { installBrowserControls } from "./browser-controls.mjs";
import { bindDialogDismiss } from "./dialog-dismiss.mjs";
import { createScreenTransition, shouldHoldLandingControls } from "./screen-transition.mjs";
import { createAvatarVisibility } from "./avatar-visibility.mjs";
import { createSettingsNavigation } from "./settings-navigation.mjs";
import { createDiagnosticReport } from "./diagnostic-report.mjs";
import { createAppearanceLoader } from "./appearance-flow.mjs";
import { createModelMenu } from "./model-menu.mjs";
import { passwordChangeReady } from "./password-readiness.mjs";
import { renderProfileStats, splitPlaytime } from "./profile-stats.mjs";
import { initAvatar, setAppearance, avatarScreen, setAvatarPaused } from "./vendor/avatar.js";
// ---- sign-in and home modules
import { authorize, LOGIN_PATTERN, NICKNAME_PATTERN } from "./auth-flow.mjs";
import { authReady } from "./auth-readiness.mjs";
import { createLoginCheck } from "./auto-auth.mjs";
import { createInvitationCheck, idleInvitation, validInvitationCode } from "./invitation-check.mjs";
import { createPasswordHint } from "./password-hint.mjs";
import { packControls } from "./pack-controls.mjs";
import { createPackMenu } from "./pack-menu.mjs";
import { createLaunchLifecycle } from "./game-lifecycle.mjs";
// ----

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
  placeToast();
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 5000);
}

// A modal dialog covers the rest of the page and makes it inert, so the toast
// moves into the open dialog while one is open and back to the body after.
function placeToast() {
  const el = $("toast");
  const open = [...document.querySelectorAll("dialog[open]")].filter((d) => d.matches(":modal")).pop();
  if (open) {
    if (el.parentElement !== open) open.append(el);
  } else if (el.parentElement !== document.body) {
    $("support-dialog").after(el);
  }
}
for (const id of ["password-dialog", "support-dialog"]) $(id).addEventListener("close", placeToast);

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
  if (screen !== "auth") passwordHint.clear();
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


// ---- signed-out and signed-in screens ------------------------------------------------

// ==== sign-in, registration and nickname screens ====================================

let checkStatus = "idle";
let authBusy = false;
let previewEpoch = 0;
let previewTimer = null;
let restoreOpen = false;
let invitationState = idleInvitation();
let invitationTimer = null;
let setupBusy = false;
// Enter or Tab in the login field asked to move on once the login is checked.
let advanceAfterCheck = false;

const AUTH_FIELDS = ["login", "password", "confirmation", "invitation-code", "restore-toggle"];
const invitationsRequired = () => isObject(state.config) && state.config.invitationRequired === true;

const loginCheck = createLoginCheck(invoke, onLoginReport);
const invitationCheck = createInvitationCheck(invoke, onInvitationReport);
const passwordHint = createPasswordHint(
  () => state.screen === "auth" && state.step === "register" && !authBusy
    && !authReady(state.step, $("password").value, $("confirmation").value),
  (visible) => { $("auth-password-help").hidden = !(visible && $("auth-error").textContent === ""); },
);

function submitLabel(report) {
  if (report.status === "checking") return "Проверяем логин…";
  if (report.status === "error") return "Повторить проверку";
  if (report.step === "login") return "Войти";
  if (report.step === "register") return "Создать аккаунт";
  return "Продолжить";
}

function onLoginReport(report) {
  passwordHint.clear();
  const epoch = ++previewEpoch;
  state.step = report.step;
  state.login = report.login;
  state.publicKnown = false;
  updateActor();
  const ready = report.status === "ready";
  const register = report.step === "register";
  $("password-fields").hidden = !ready;
  $("confirmation-field").hidden = !register;
  $("restore-choice").hidden = !(ready && register);
  $("restore-toggle").hidden = invitationsRequired();
  if (ready && register && invitationsRequired() && !restoreOpen) setRestoration(true);
  if (ready && report.step === "login") setRestoration(false);
  $("auth-error").textContent = report.error;
  $("auth-form").setAttribute("aria-busy", String(report.status === "checking"));
  checkStatus = report.status;
  updateAuthReady();
  $("auth-submit").textContent = submitLabel(report);
  $("auth-title").textContent = register ? "Регистрация" : "Вход в Quorvale";
  if (report.status !== "checking") {
    if (report.status === "ready" && advanceAfterCheck && document.activeElement === $("login")) nextAuthField("login");
    advanceAfterCheck = false;
  }
  if (report.appearance !== null && report.appearance !== undefined) {
    applyPreview(report.appearance, epoch).catch(() => {});
  }
}

// The public look shows only if no newer report or submit came meanwhile.
async function applyPreview(look, generation) {
  if (generation !== previewEpoch) return;
  await setAppearance(look);
  if (generation !== previewEpoch) return;
  state.publicKnown = true;
  updateActor();
}

function setRestoration(open) {
  clearTimeout(invitationTimer);
  invitationTimer = null;
  invitationCheck.cancel();
  restoreOpen = open;
  $("invitation-code").value = "";
  const toggle = $("restore-toggle");
  toggle.setAttribute("aria-expanded", String(open));
  toggle.textContent = open ? "Отменить привязку" : "Вернуть персонажа";
  $("restore-fields").hidden = !open;
  $("auth-form").dataset.restore = String(open);
  $("auth-error").textContent = "";
  updateAuthReady();
}

function onInvitationReport(report) {
  invitationState = report;
  const status = $("invitation-status");
  if (report.status === "checking") status.textContent = "Проверяем код…";
  else if (report.status === "ready") status.textContent = `Персонаж: ${report.nickname}`;
  else status.textContent = "";
  status.dataset.ready = String(report.status === "ready");
  if (report.error !== "") $("auth-error").textContent = report.error;
  updateAuthReady();
}

function invitationReady() {
  if (!restoreOpen) return true;
  return invitationState.status === "ready" && invitationState.code === $("invitation-code").value.trim();
}

function updateAuthReady() {
  const submit = $("auth-submit");
  if (authBusy) submit.disabled = true;
  else if (checkStatus === "error") submit.disabled = false;
  else {
    submit.disabled = !(checkStatus === "ready"
      && authReady(state.step, $("password").value, $("confirmation").value)
      && (state.step !== "register" || invitationReady()));
  }
}

// A change of the service's invitation rule seen by the periodic refresh.
function followInvitationRule(previous) {
  if (state.screen !== "auth" || state.step !== "register") return;
  const required = state.config.invitationRequired;
  if (required === previous) return;
  $("restore-toggle").hidden = required === true;
  if (required === true && !restoreOpen) setRestoration(true);
  else if (required !== true && $("invitation-code").value.trim() === "") setRestoration(false);
}

function setAuthFields(enabled) {
  for (const id of AUTH_FIELDS) $(id).disabled = !enabled;
  $("auth-form").setAttribute("aria-busy", String(!enabled));
}

async function submitAuth() {
  if (authBusy) return;
  clearTimeout(previewTimer);
  previewTimer = null;
  if (state.step === "identify") {
    loginCheck.run($("login").value);
    return;
  }
  const password = $("password").value;
  const confirmation = $("confirmation").value;
  const register = state.step === "register";
  if (!authReady(state.step, password, confirmation) || (register && !invitationReady())) return;
  const request = { step: state.step, login: state.login, password, confirmation };
  if (register && restoreOpen) request.invitationCode = $("invitation-code").value.trim();
  authBusy = true;
  loginCheck.cancel(false);
  previewEpoch += 1;
  setAuthFields(false);
  const submit = $("auth-submit");
  submit.disabled = true;
  $("auth-error").textContent = "";
  submit.textContent = register ? "Создаём аккаунт…" : "Входим…";
  try {
    let profile;
    try {
      profile = await authorize(request, invoke);
    } catch (error) {
      // The login may have changed meanwhile (registered elsewhere): show its state first.
      await loginCheck.run(state.login);
      $("auth-error").textContent = message(error);
      return;
    }
    state.profile = profile;
    state.appearanceReady = false;
    $("password").value = "";
    $("confirmation").value = "";
    setRestoration(false);
    home();
    try {
      await appearance();
    } catch {
      toast(APPEARANCE_FAILED);
    }
  } finally {
    authBusy = false;
    setAuthFields(true);
    updateAuthReady();
  }
}

function resetAuth() {
  accountEpoch += 1;
  clearTimeout(previewTimer);
  previewTimer = null;
  setRestoration(false);
  loginCheck.cancel();
  appearanceLoader.invalidate();
  state.profile = null;
  state.appearance = {};
  state.appearanceReady = false;
  $("skin-texture").removeAttribute("src");
  $("cape-texture").removeAttribute("src");
  $("cape-texture").hidden = true;
  $("cape-empty").hidden = false;
  $("skin-size").textContent = "Не загружен";
  $("auth-form").reset();
  $("profile-open").disabled = true;
  show("auth");
  $("login").focus();
}

function enterSetup(profile) {
  $("setup-login").textContent = text(profile.login);
  $("initial-nickname").value = "";
  $("nickname-setup-error").textContent = "";
  $("nickname-setup-submit").disabled = true;
  show("setup");
  $("initial-nickname").focus();
}

function setupReady() {
  $("nickname-setup-submit").disabled = setupBusy || !NICKNAME_PATTERN.test($("initial-nickname").value);
}

async function submitNickname() {
  const profile = state.profile;
  if (setupBusy || !isObject(profile) || profile.needsNickname !== true) return;
  if ($("nickname-setup-submit").disabled) return;
  const { uuid } = profile;
  const epoch = accountEpoch;
  const unchanged = () => epoch === accountEpoch && isObject(state.profile) && state.profile.uuid === uuid;
  setupBusy = true;
  setupReady();
  $("initial-nickname").disabled = true;
  $("setup-logout").disabled = true;
  try {
    const reply = await invoke("qv_initial_nickname", { nickname: $("initial-nickname").value });
    if (unchanged()) {
      state.profile = reply;
      home();
      try {
        await appearance();
      } catch {
        // The nickname screen is gone by now: its error line would not be seen.
        if (epoch === accountEpoch) toast(APPEARANCE_FAILED);
      }
    }
  } catch (error) {
    if (epoch === accountEpoch) $("nickname-setup-error").textContent = message(error);
  } finally {
    setupBusy = false;
    $("initial-nickname").disabled = false;
    $("setup-logout").disabled = false;
    setupReady();
  }
}

$("login").addEventListener("input", () => {
  setRestoration(false);
  clearTimeout(previewTimer);
  previewTimer = null;
  loginCheck.cancel();
  $("password").value = "";
  $("confirmation").value = "";
  if (!LOGIN_PATTERN.test($("login").value.trim())) return;
  previewTimer = setTimeout(() => {
    previewTimer = null;
    loginCheck.run($("login").value);
  }, 400);
});
$("restore-toggle").addEventListener("click", () => {
  if (authBusy) return;
  const open = !restoreOpen;
  setRestoration(open);
  if (open) $("invitation-code").focus();
});
$("invitation-code").addEventListener("input", () => {
  clearTimeout(invitationTimer);
  invitationTimer = null;
  invitationCheck.cancel();
  $("auth-error").textContent = "";
  if (!validInvitationCode($("invitation-code").value)) return;
  invitationTimer = setTimeout(() => {
    invitationTimer = null;
    invitationCheck.run($("invitation-code").value);
  }, 350);
});
$("invitation-code").addEventListener("blur", () => {
  const value = $("invitation-code").value;
  if (restoreOpen && value.trim() !== "" && !validInvitationCode(value)) {
    $("auth-error").textContent = "Вставьте полный код персонажа.";
  }
});
for (const id of ["password", "confirmation"]) {
  $(id).addEventListener("input", () => {
    updateAuthReady();
    passwordHint.update();
  });
  $(id).addEventListener("focus", () => passwordHint.update());
}
// The first shown, enabled and empty field after `from` takes the focus;
// false when there is none.
function nextAuthField(from) {
  const fields = ["login", "invitation-code", "password", "confirmation"];
  for (const id of fields.slice(fields.indexOf(from) + 1)) {
    const field = $(id);
    if (!field.disabled && field.value === "" && field.getClientRects().length > 0) {
      field.focus();
      return true;
    }
  }
  return false;
}

// Enter in a field acts even while the submit button is disabled (the browser
// then skips its own submission): in the login field it checks the login at
// once and moves on to the password; in the others it moves on to the next
// empty field or submits. Tab in the login field before the password field
// has appeared does the same as Enter there.
$("auth-form").addEventListener("keydown", (event) => {
  const field = event.target;
  if (!(field instanceof HTMLInputElement) || event.isComposing || event.altKey || event.ctrlKey || event.metaKey) return;
  const enter = event.key === "Enter";
  const tab = event.key === "Tab" && !event.shiftKey && field.id === "login";
  if (!enter && !tab) return;
  if (tab && (!$("password-fields").hidden || !LOGIN_PATTERN.test(field.value.trim()))) return;
  event.preventDefault();
  if (authBusy) return;
  if (field.id === "login") {
    if (checkStatus === "ready" && state.login !== "" && !$("password-fields").hidden) {
      nextAuthField("login");
      return;
    }
    advanceAfterCheck = true;
    if (checkStatus !== "checking" || previewTimer !== null) submitAuth();
    return;
  }
  if (!$("auth-submit").disabled || !nextAuthField(field.id)) submitAuth();
});
$("auth-form").addEventListener("submit", (event) => {
  event.preventDefault();
  submitAuth();
});
$("initial-nickname").addEventListener("input", () => setupReady());
$("nickname-setup-form").addEventListener("submit", (event) => {
  event.preventDefault();
  submitNickname();
});

function home() {
  const profile = state.profile;
  if (!isObject(profile)) {
    resetAuth();
    return;
  }
  if (profile.needsNickname === true) {
    enterSetup(profile);
    return;
  }
  $("account-name").textContent = text(profile.login);
  $("profile-open").disabled = false;
  renderPack(packState);
  show("home");
}

// ==== end of sign-in, registration and nickname screens ==============================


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

// ==== home screen: server status, pack and play =======================================

const lifecycle = createLaunchLifecycle();
const packMenu = createPackMenu($("pack-select"), $("pack-menu"));
const counts = new Intl.NumberFormat("ru-RU");
const GAME_FAILED = "Игра завершилась с ошибкой. Откройте багрепорт и журнал запуска.";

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
    const previous = state.config.invitationRequired;
    state.config.gameEnabled = fresh.gameEnabled;
    state.config.invitationRequired = fresh.invitationRequired;
    followInvitationRule(previous);
  }
  renderPack(packState);
}

// A count from the status: a finite number, never below zero.
const count = (value) => (typeof value === "number" && Number.isFinite(value) ? Math.max(0, value) : 0);

function setIcon(selector, name) {
  $("pack-action").querySelector(`${selector} use`).setAttribute("href", `#i-${name}`);
}

function renderPack(value) {
  if (isObject(value)) packState = value;
  const pack = packState;
  const active = pack.active === true;
  const ready = pack.ready === true;
  const error = typeof pack.error === "string" ? pack.error : "";
  const failed = error !== "";
  const cancelled = pack.cancelled === true;
  const missing = count(pack.missing);
  const controls = packControls(pack, {
    authenticated: isObject(state.profile) && state.profile.needsNickname !== true,
    playing: state.playing,
    request: packRequest,
    gameEnabled: isObject(state.config) && (state.config.development === true || state.config.gameEnabled === true),
  });

  $("pack-name").parentElement.dataset.active = String(active);
  const action = $("pack-action");
  action.dataset.active = String(active);
  action.dataset.ready = String(ready);
  action.dataset.error = String(failed);
  action.disabled = controls.actionDisabled;
  let label = "Сборка требует установки или восстановления";
  if (active) label = "Остановить проверку или установку сборки";
  else if (failed) label = "Повторить проверку сборки";
  else if (ready) label = "Проверить сборку";
  action.title = label;
  action.setAttribute("aria-label", label);
  setIcon(".pack-current", active ? "rotate" : failed ? "warning" : ready ? "check" : "package");
  setIcon(".pack-hover", active ? "stop" : failed ? "package-check" : "rotate");

  const select = $("pack-select");
  select.disabled = controls.selectionDisabled;
  select.hidden = controls.selectionHidden;
  if (select.disabled) packMenu.close();
  const stage = pack.repair === true ? "Скачивание сборки" : "Проверка сборки";
  const name = $("pack-name");
  name.hidden = !active;
  name.textContent = stage;
  name.title = stage;

  const total = count(pack.total);
  const done = Math.min(count(pack.checked), total);
  const percent = total > 0 ? Math.trunc((done / total) * 100) : 0;
  const counter = total > 0 ? `${counts.format(done)} / ${counts.format(total)} файлов` : "Подготовка файлов…";
  $("pack-transfer").hidden = !active;
  $("pack-count").textContent = counter;
  $("pack-percent").textContent = total > 0 ? `${percent}%` : "";

  const caption = $("pack-label");
  caption.hidden = active;
  caption.textContent = failed ? "Не удалось подготовить сборку" : "Сборка";
  caption.dataset.error = String(failed);
  if (failed) caption.title = error;
  else caption.removeAttribute("title");

  $("server-state").hidden = active || failed || cancelled || missing !== 0;
  const detail = $("pack-detail");
  detail.hidden = !(!active && !failed && (cancelled || missing !== 0));
  if (cancelled) detail.textContent = "Операция остановлена";
  else if (missing !== 0 && total !== 0 && missing < total) detail.textContent = "Сборка требует восстановления";
  else if (missing !== 0) detail.textContent = "Сборка не установлена";

  const progress = $("pack-progress");
  progress.hidden = !active;
  progress.setAttribute("aria-label", stage);
  if (total > 0) progress.setAttribute("aria-valuenow", String(percent));
  else progress.removeAttribute("aria-valuenow");
  progress.setAttribute("aria-valuetext", total > 0 ? `${counter}, ${percent}%` : counter);
  $("pack-bar").style.width = total > 0 ? `${(done / total) * 100}%` : "0%";

  if (!state.playing) {
    $("play").disabled = controls.playDisabled;
    $("play").textContent = controls.playLabel;
  }
}

// One status request at a time: the next is armed only after a reply.
async function pollPack() {
  clearTimeout(packTimer);
  packTimer = null;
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
  packTimer = null;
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

function packAction() {
  if (packState.active === true) {
    $("pack-action").disabled = true;
    invoke("qv_pack_cancel").catch((error) => toast(message(error)));
    return;
  }
  const failed = typeof packState.error === "string" && packState.error !== "";
  if (packState.ready === true || failed) startPack(false);
}

async function play() {
  const profile = state.profile;
  if (!isObject(profile) || profile.needsNickname === true) return;
  if (packState.ready !== true) {
    await startPack(true);
    return;
  }
  if (profileBusy) {
    toast("Дождитесь сохранения изменений аккаунта.");
    return;
  }
  const ticket = lifecycle.begin();
  state.playing = true;
  accountCooldowns();
  renderPack(packState);
  const button = $("play");
  button.disabled = true;
  button.textContent = "Проверяем сборку…";
  $("launch-error").textContent = "";
  try {
    await invoke("launch_minecraft", { config: { ram_gb: state.settings.ram } });
  } catch (error) {
    state.playing = false;
    accountCooldowns();
    // A failed verification has changed the pack status.
    await pollPack();
    $("launch-error").textContent = message(error);
    button.disabled = false;
    return;
  }
  // The game may have exited before the reply came: then nothing is left to show.
  if (!lifecycle.isCurrent(ticket)) return;
  state.playing = true;
  setAvatarPaused(true);
  button.textContent = "Игра запущена";
  button.disabled = true;
  $("pack-action").disabled = true;
}

function folder() {
  return invoke("open_game_folder").catch((error) => toast(message(error)));
}

function onGameExit(payload) {
  const exit = isObject(payload) ? payload : {};
  lifecycle.exited();
  state.playing = false;
  setAvatarPaused(false);
  accountCooldowns();
  renderPack(packState);
  if (exit.success !== true) {
    $("launch-error").textContent = exit.message === null || exit.message === undefined
      ? GAME_FAILED
      : text(exit.message);
  }
  refreshServer();
}

$("pack-action").addEventListener("click", () => packAction());
$("play").addEventListener("click", () => play());

// ==== end of home screen ================================================================

// ---- profile screen ------------------------------------------------------------

const PROFILE_NOTICE = "Ваш скин и плащ хранятся в аккаунте Quorvale.";
const PASSWORD_LINE = "Смена пароля завершит сессию · раз в 30 минут";
const DEFAULT_SKIN_PICTURE = "assets/brand/default-skin.png";
const TEXTURE_LIMIT = 131072;
const NICKNAME_RULE = /^[A-Za-z0-9_]{3,16}$/;
const WAIT_APPEARANCE = "Дождитесь сохранения внешности.";
const FINISH_GAME = "Сначала завершите игру.";
const APPEARANCE_BUTTONS = ["skin-upload", "skin-reset", "cape-upload", "cape-reset", "skin-model", "password-dialog-open"];
const NICKNAME_EDITOR = ["nickname-inline", "nickname-inline-save", "nickname-inline-cancel"];

let statsRenderKey = "";
let statsRequest = false;
let statsTimer = null;
let statsRefreshPending = false;

const lookOf = (reply) => (isObject(reply) ? reply : {});
const pictureOf = (value) => (typeof value === "string" && value !== "" ? value : null);
const knownModel = (value) => (value === "slim" ? "slim" : "classic");
const currentUuid = () => (isObject(state.profile) ? state.profile.uuid : undefined);
const sameAccount = (epoch, uuid) => epoch === accountEpoch && uuid === currentUuid();

const modelMenu = createModelMenu($("skin-model"), $("model-menu"), (model) => changeModel(model));

function closeModelMenu() {
  modelMenu.close();
}

// Buttons that need the account's own skin or cape.
function textureResetButtons() {
  const profile = isObject(state.profile) ? state.profile : {};
  const noSkin = pictureOf(profile.skinUrl) === null;
  $("skin-model").disabled = profileBusy || noSkin;
  $("skin-reset").disabled = profileBusy || noSkin;
  $("cape-reset").disabled = profileBusy || pictureOf(profile.capeUrl) === null;
}

function commitAppearance(reply) {
  const look = lookOf(reply);
  state.appearance = look;
  state.appearanceReady = true;
  updateActor();
  const skin = pictureOf(look.skinData);
  const cape = pictureOf(look.capeData);
  $("skin-texture").src = skin ?? DEFAULT_SKIN_PICTURE;
  if (cape) $("cape-texture").src = cape;
  else $("cape-texture").removeAttribute("src");
  $("cape-texture").hidden = cape === null;
  $("cape-empty").hidden = cape !== null;
  let size = "Стандартный скин";
  if (look.defaultSkin !== null && look.defaultSkin !== undefined) {
    size = `Стандартный скин · ${look.defaultSkin === "alex" ? "Алекс" : "Стив"}`;
  } else if (skin) {
    size = "Свой скин · PNG";
  }
  $("skin-size").textContent = size;
  modelMenu.set(knownModel(look.model));
  textureResetButtons();
}

const appearanceLoader = createAppearanceLoader(
  currentUuid,
  () => invoke("qv_appearance"),
  (reply) => {
    const look = lookOf(reply);
    return setAppearance({
      skinData: pictureOf(look.skinData),
      capeData: pictureOf(look.capeData),
      model: knownModel(look.model),
    });
  },
  commitAppearance,
);

// Resolves true once the account's look is committed; false when a newer
// load or a sign-out made this one stale.
function appearance() {
  return appearanceLoader.run();
}

async function profile() {
  if (!isObject(state.profile) || state.profile.needsNickname === true) {
    home();
    return;
  }
  const epoch = accountEpoch;
  let reply;
  try {
    reply = await invoke("qv_profile");
  } catch (error) {
    if (epoch === accountEpoch) toast(message(error));
    return;
  }
  if (epoch !== accountEpoch || !isObject(reply) || reply.uuid !== currentUuid()) return;
  state.profile = reply;
  $("profile-name").textContent = text(reply.nickname);
  $("profile-uuid").textContent = text(reply.uuid);
  renderStats();
  $("profile-notice").textContent = PROFILE_NOTICE;
  cancelNicknameEdit();
  show("profile");
  try {
    await appearance();
  } catch (error) {
    if (epoch === accountEpoch) toast(message(error));
  }
}

function renderStats() {
  const current = state.profile;
  if (!isObject(current)) return;
  const entries = Array.isArray(current.playtime) ? current.playtime : [];
  const key = JSON.stringify([current.uuid, current.registeredAt, entries.map((entry) => {
    const { hours, minutes } = splitPlaytime(entry?.milliseconds);
    return [entry?.serverId, entry?.serverName, hours, minutes];
  })]);
  if (key === statsRenderKey) return;
  statsRenderKey = key;
  renderProfileStats(current, { date: $("profile-registered"), list: $("profile-playtime") });
}

const statsInView = () => nativeVisible && !document.hidden && state.screen === "profile" && isObject(state.profile);

function syncStatsPolling(immediate = false) {
  clearTimeout(statsTimer);
  statsTimer = null;
  if (!statsInView()) {
    statsRefreshPending = false;
    return;
  }
  if (statsRequest) {
    if (immediate) statsRefreshPending = true;
    return;
  }
  if (immediate) refreshProfileStats();
  else statsTimer = setTimeout(refreshProfileStats, 15000);
}

// Keeps the last confirmed numbers on screen when the service does not answer.
async function refreshProfileStats() {
  if (statsRequest || !statsInView()) return;
  const epoch = accountEpoch;
  const uuid = currentUuid();
  statsRequest = true;
  try {
    const reply = await invoke("qv_profile");
    if (sameAccount(epoch, uuid) && statsInView() && isObject(reply) && reply.uuid === uuid) {
      state.profile.registeredAt = reply.registeredAt;
      state.profile.playtime = reply.playtime;
      renderStats();
    }
  } catch {
    // an outage: the poll goes on
  }
  statsRequest = false;
  const immediate = statsRefreshPending;
  statsRefreshPending = false;
  syncStatsPolling(immediate);
}

const remaining = (availableAt) => (Number.isFinite(availableAt) ? availableAt : 0) - Date.now();
const nextChange = (availableAt) => `Следующая смена: ${new Date(availableAt).toLocaleString("ru-RU")}.`;
const nicknameEditing = () => !$("nickname-inline").hidden;

// The nickname stays on one line: a long one is drawn smaller rather than
// broken in the middle of the name.
function fitProfileName() {
  const name = $("profile-name");
  name.style.fontSize = "";
  if (name.clientWidth === 0 || name.scrollWidth <= name.clientWidth) return;
  const size = parseFloat(getComputedStyle(name).fontSize);
  name.style.fontSize = `${Math.floor((size * name.clientWidth) / name.scrollWidth)}px`;
}
new MutationObserver(fitProfileName).observe($("profile-name"), { childList: true, characterData: true, subtree: true });
new ResizeObserver(fitProfileName).observe($("profile-name").parentElement);

// A notice below the fold of a long profile is brought into sight when it
// changes, so the result of a change is seen where it is written.
new MutationObserver(() => {
  if (state.screen !== "profile") return;
  const notice = $("profile-notice");
  const box = notice.closest(".profile-content");
  const r = notice.getBoundingClientRect();
  const c = box.getBoundingClientRect();
  if (r.bottom > c.bottom) box.scrollTop += r.bottom - c.bottom;
}).observe($("profile-notice"), { childList: true, characterData: true, subtree: true });

function accountCooldowns() {
  const current = isObject(state.profile) ? state.profile : {};
  const nickname = remaining(current.nicknameChangeAvailableAt);
  const password = remaining(current.passwordChangeAvailableAt);
  $("nickname-dialog-open").disabled = nickname > 0 || state.playing || profileBusy;
  $("password-dialog-open").disabled = password > 0 || state.playing || profileBusy;
  if (!nicknameEditing()) {
    $("nickname-cooldown").textContent = nickname > 0 ? nextChange(current.nicknameChangeAvailableAt) : "";
  }
  let line = password > 0 ? nextChange(current.passwordChangeAvailableAt) : PASSWORD_LINE;
  if (state.playing) line = "Во время игры изменения недоступны.";
  $("password-cooldown").textContent = line;
}

function setNicknameEditor(open) {
  $("profile-name").hidden = open;
  $("nickname-dialog-open").hidden = open;
  for (const id of NICKNAME_EDITOR) $(id).hidden = !open;
}

function nicknameInputRule() {
  const value = $("nickname-inline").value;
  const current = isObject(state.profile) ? text(state.profile.nickname) : "";
  $("nickname-inline-save").disabled = !NICKNAME_RULE.test(value) || value.toLowerCase() === current.toLowerCase();
}

function openNicknameEdit() {
  if (profileBusy || state.playing) return;
  accountCooldowns();
  if ($("nickname-dialog-open").disabled) return;
  setNicknameEditor(true);
  const field = $("nickname-inline");
  field.value = isObject(state.profile) ? text(state.profile.nickname) : "";
  $("nickname-cooldown").textContent = "После смены следующая будет доступна через 72 часа.";
  $("nickname-inline-save").disabled = true;
  field.focus();
  field.select();
}

function cancelNicknameEdit() {
  setNicknameEditor(false);
  accountCooldowns();
}

async function saveNickname() {
  if (profileBusy || state.playing || $("nickname-inline-save").disabled) return;
  const epoch = accountEpoch;
  const uuid = currentUuid();
  profileBusy = true;
  for (const id of NICKNAME_EDITOR) $(id).disabled = true;
  try {
    const reply = await invoke("qv_nickname", { nickname: $("nickname-inline").value });
    if (sameAccount(epoch, uuid) && isObject(reply)) {
      state.profile = reply;
      $("profile-name").textContent = text(reply.nickname);
      cancelNicknameEdit();
      $("profile-notice").textContent = "Ник изменён. Следующая смена доступна через 72 часа.";
    }
  } catch (error) {
    if (epoch === accountEpoch) {
      $("profile-notice").textContent = message(error);
      toast(message(error));
    }
  } finally {
    profileBusy = false;
    for (const id of NICKNAME_EDITOR) $(id).disabled = false;
    accountCooldowns();
    if (nicknameEditing()) nicknameInputRule();
  }
}

const passwordDialog = $("password-dialog");
const passwordValues = () => [$("current-password").value, $("new-password").value, $("new-password-confirm").value];
const passwordDialogHint = createPasswordHint(
  () => passwordDialog.open && $("new-password").value.length < 6,
  (visible) => { $("new-password-help").hidden = !visible || $("password-error").textContent !== ""; },
);

function passwordReadiness() {
  $("password-save").disabled = profileBusy || state.playing || !passwordChangeReady(...passwordValues());
}

function resetPasswordForm() {
  passwordDialogHint.clear();
  $("password-form").reset();
  $("password-error").textContent = "";
  passwordReadiness();
}

async function changePassword() {
  if (state.playing) {
    toast(FINISH_GAME);
    return;
  }
  if (profileBusy) {
    toast("Дождитесь сохранения изменений аккаунта.");
    return;
  }
  if (!passwordChangeReady(...passwordValues())) return;
  const epoch = accountEpoch;
  const [currentPassword, newPassword] = passwordValues();
  passwordDialogHint.clear();
  profileBusy = true;
  passwordReadiness();
  $("password-error").textContent = "";
  try {
    await invoke("qv_password", { currentPassword, newPassword });
    if (epoch === accountEpoch) {
      passwordDialog.close();
      resetAuth();
      toast("Пароль изменён. Войдите снова.");
    }
  } catch (error) {
    if (epoch === accountEpoch && passwordDialog.open) $("password-error").textContent = message(error);
  } finally {
    profileBusy = false;
    passwordReadiness();
    accountCooldowns();
  }
}

function setAppearanceButtons(disabled) {
  for (const id of APPEARANCE_BUTTONS) $(id).disabled = disabled;
}

function base64Of(buffer) {
  const bytes = new Uint8Array(buffer);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// Runs one appearance change (texture or model) under the busy flag; the
// request's reply becomes the profile and the new look is loaded.
async function appearanceChange(request, notice, onFailure) {
  const epoch = accountEpoch;
  const uuid = currentUuid();
  profileBusy = true;
  setAppearanceButtons(true);
  try {
    const reply = await request();
    if (sameAccount(epoch, uuid) && isObject(reply)) {
      state.profile = reply;
      await appearance();
      if (epoch === accountEpoch) $("profile-notice").textContent = notice;
    }
  } catch (error) {
    if (epoch === accountEpoch) onFailure(message(error));
  } finally {
    profileBusy = false;
    setAppearanceButtons(false);
    textureResetButtons();
  }
}

function texture(kind, file, reset = false) {
  if (profileBusy) {
    toast(WAIT_APPEARANCE);
    return Promise.resolve();
  }
  if (state.playing) {
    toast("Завершите игру перед изменением внешности.");
    return Promise.resolve();
  }
  const skin = kind === "skin";
  const notice = reset ? (skin ? "Скин сброшен." : "Плащ сброшен.") : (skin ? "Новый скин применён." : "Новый плащ применён.");
  return appearanceChange(async () => {
    let data = null;
    if (file) {
      if (file.size > TEXTURE_LIMIT) throw new Error("PNG должен быть не больше 128 КБ.");
      data = base64Of(await file.arrayBuffer());
    }
    return invoke("qv_texture", { kind, data, model: $("skin-model").value, reset });
  }, notice, (failure) => {
    $("profile-notice").textContent = failure;
    toast(failure);
  });
}

function changeModel() {
  const back = () => modelMenu.set(knownModel(isObject(state.profile) ? state.profile.model : undefined));
  if (profileBusy) {
    back();
    toast(WAIT_APPEARANCE);
    return Promise.resolve();
  }
  return appearanceChange(() => invoke("qv_model", { model: $("skin-model").value }), "Модель скина изменена.",
    (failure) => {
      back();
      toast(failure);
    });
}

$("nickname-dialog-open").addEventListener("click", () => openNicknameEdit());
$("nickname-inline-cancel").addEventListener("click", () => cancelNicknameEdit());
$("nickname-inline-save").addEventListener("click", () => saveNickname());
$("nickname-inline").addEventListener("input", () => nicknameInputRule());
$("nickname-inline").addEventListener("keydown", (event) => {
  if (event.key === "Escape") {
    event.preventDefault();
    cancelNicknameEdit();
  } else if (event.key === "Enter") {
    event.preventDefault();
    if (!$("nickname-inline-save").disabled) saveNickname();
  }
});

$("password-dialog-open").addEventListener("click", () => {
  if (profileBusy) {
    toast(WAIT_APPEARANCE);
    return;
  }
  if (state.playing) {
    toast(FINISH_GAME);
    return;
  }
  resetPasswordForm();
  passwordDialog.showModal();
  passwordDialogHint.update();
});
$("password-cancel").addEventListener("click", () => {
  resetPasswordForm();
  passwordDialog.close();
});
passwordDialog.addEventListener("close", () => resetPasswordForm());
$("password-form").addEventListener("submit", (event) => {
  event.preventDefault();
  changePassword();
});
for (const id of ["current-password", "new-password", "new-password-confirm"]) {
  $(id).addEventListener("input", () => passwordReadiness());
}
for (const id of ["new-password", "new-password-confirm"]) {
  $(id).addEventListener("focus", () => passwordDialogHint.update());
  $(id).addEventListener("input", () => passwordDialogHint.update());
}

for (const kind of ["skin", "cape"]) {
  const input = $(`${kind}-file`);
  $(`${kind}-upload`).addEventListener("click", () => input.click());
  $(`${kind}-reset`).addEventListener("click", () => texture(kind, null, true));
  input.addEventListener("change", () => {
    const file = input.files?.[0];
    input.value = "";
    if (file) texture(kind, file);
  });
}

document.addEventListener("visibilitychange", () => syncStatsPolling(!document.hidden));
setInterval(() => {
  if (isObject(state.profile) && state.screen === "profile" && !document.hidden) accountCooldowns();
}, 1000);


// ---- events ------------------------------------------------------------------------

function onWindowVisibility(payload) {
  const visible = payload === true;
  if (visible === nativeVisible) return;
  nativeVisible = visible;
  syncStatsPolling(visible);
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
$("folder-open").addEventListener("click", () => folder());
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
