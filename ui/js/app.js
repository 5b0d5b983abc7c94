// The page's controller: the only code that talks to the core. It owns the
// shared state, start-up, the screen switch and the window buttons.
import { installBrowserControls } from "./browser-controls.mjs";
import { bindDialogDismiss } from "./dialog-dismiss.mjs";
import { createScreenTransition, shouldHoldLandingControls } from "./screen-transition.mjs";
import { createAvatarVisibility } from "./avatar-visibility.mjs";
import { createSettingsNavigation } from "./settings-navigation.mjs";
import { createAppearanceLoader } from "./appearance-flow.mjs";
import { createModelMenu } from "./model-menu.mjs";
import { createPasswordHint } from "./password-hint.mjs";
import { passwordChangeReady } from "./password-readiness.mjs";
import { renderProfileStats, splitPlaytime } from "./profile-stats.mjs";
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

// ---- signed-out and signed-in screens ------------------------------------------------

function resetAuth() {
  accountEpoch += 1;
  appearanceLoader.invalidate();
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
const passwordHint = createPasswordHint(
  () => passwordDialog.open && $("new-password").value.length < 6,
  (visible) => { $("new-password-help").hidden = !visible || $("password-error").textContent !== ""; },
);

function passwordReadiness() {
  $("password-save").disabled = profileBusy || state.playing || !passwordChangeReady(...passwordValues());
}

function resetPasswordForm() {
  passwordHint.clear();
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
  passwordHint.clear();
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
  passwordHint.update();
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
  $(id).addEventListener("focus", () => passwordHint.update());
  $(id).addEventListener("input", () => passwordHint.update());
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
