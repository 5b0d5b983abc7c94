// The home screen: the server status line, the pack with its check and
// repair, Play and the game's exit, and signing out.
import { packControls } from "../pack-controls.mjs";
import { createPackMenu } from "../pack-menu.mjs";
import { createLaunchLifecycle } from "../game-lifecycle.mjs";
import { setAvatarPaused } from "../vendor/avatar.js";
import { $, isObject, shared, state, text } from "../state.mjs";

const GAME_FAILED = "Игра завершилась с ошибкой. Откройте багрепорт и журнал запуска.";

// A count from the status: a finite number, never below zero.
const count = (value) => (typeof value === "number" && Number.isFinite(value) ? Math.max(0, value) : 0);

function setIcon(selector, name) {
  $("pack-action").querySelector(`${selector} use`).setAttribute("href", `#i-${name}`);
}

// `page` gives the bridge, the toast and what the other screens offer.
export function createHome(page) {
  const { invoke, message, toast } = page;
  const lifecycle = createLaunchLifecycle();
  const packMenu = createPackMenu($("pack-select"), $("pack-menu"));
  const counts = new Intl.NumberFormat("ru-RU");
  let packTimer = null;
  let packRequest = false;

  async function logout() {
    if (state.playing) {
      toast("Сначала завершите игру.");
      return;
    }
    if (shared.profileBusy) {
      toast("Дождитесь сохранения внешности.");
      return;
    }
    try {
      await invoke("qv_logout");
      page.resetAuth();
    } catch (error) {
      toast(message(error));
    }
  }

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
      page.followInvitationRule(previous);
    }
    renderPack(shared.packState);
  }

  function renderPack(value) {
    if (isObject(value)) shared.packState = value;
    const pack = shared.packState;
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
    if (shared.packState.active === true) packTimer = setTimeout(pollPack, 250);
  }

  async function startPack(repair) {
    if (repair && !(isObject(state.profile) && state.profile.needsNickname !== true)) return;
    if (packRequest || shared.packState.active === true) return;
    clearTimeout(packTimer);
    packTimer = null;
    packRequest = true;
    renderPack(shared.packState);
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
    const packState = shared.packState;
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
    if (shared.packState.ready !== true) {
      await startPack(true);
      return;
    }
    if (shared.profileBusy) {
      toast("Дождитесь сохранения изменений аккаунта.");
      return;
    }
    const ticket = lifecycle.begin();
    state.playing = true;
    page.accountCooldowns();
    renderPack(shared.packState);
    const button = $("play");
    button.disabled = true;
    button.textContent = "Проверяем сборку…";
    $("launch-error").textContent = "";
    try {
      await invoke("launch_minecraft", { config: { ram_gb: state.settings.ram } });
    } catch (error) {
      state.playing = false;
      page.accountCooldowns();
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
    page.accountCooldowns();
    renderPack(shared.packState);
    if (exit.success !== true) {
      $("launch-error").textContent = exit.message === null || exit.message === undefined
        ? GAME_FAILED
        : text(exit.message);
    }
    refreshServer();
  }

  $("pack-action").addEventListener("click", () => packAction());
  $("play").addEventListener("click", () => play());

  return { logout, refreshServer, renderPack, startPack, folder, onGameExit };
}
