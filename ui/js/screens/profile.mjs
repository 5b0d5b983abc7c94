// The profile screen: the account's figures and play time, the nickname
// change and the password dialog, with their waiting periods.
import { passwordChangeReady } from "../password-readiness.mjs";
import { renderProfileStats, splitPlaytime } from "../profile-stats.mjs";
import { createPasswordHint } from "../password-hint.mjs";
import { nicknamePreview } from "../nickname-preview.mjs";
import { $, currentUuid, isObject, sameAccount, shared, state, text } from "../state.mjs";
import { WAIT_APPEARANCE } from "./appearance.mjs";

const PROFILE_NOTICE = "Ваш скин и плащ хранятся в аккаунте Quorvale.";
const PASSWORD_LINE = "Смена пароля завершит сессию · раз в 30 минут";
const FINISH_GAME = "Сначала завершите игру.";
const NICKNAME_EDITOR = ["nickname-inline", "nickname-inline-save", "nickname-inline-cancel"];

const remaining = (availableAt) => (Number.isFinite(availableAt) ? availableAt : 0) - Date.now();
const nextChange = (availableAt) => `Следующая смена: ${new Date(availableAt).toLocaleString("ru-RU")}.`;
const nicknameEditing = () => !$("nickname-inline").hidden;

// The nickname stays on one line: a long one is drawn smaller rather than
// broken in the middle of the name.
function fitProfileName() {
  const name = $("profile-name");
  name.style.fontSize = "";
  if (name.clientWidth === 0 || name.scrollWidth <= name.clientWidth) return;
  let size = Math.floor((parseFloat(getComputedStyle(name).fontSize) * name.clientWidth) / name.scrollWidth);
  name.style.fontSize = `${size}px`;
  // Glyph widths do not shrink exactly with the size: step down until it fits.
  while (size > 12 && name.scrollWidth > name.clientWidth) name.style.fontSize = `${--size}px`;
}

// `page` gives the bridge, the toast, the navigation and the appearance load.
export function createProfile(page) {
  const { invoke, message, toast } = page;
  let statsRenderKey = "";
  let statsRequest = false;
  let statsTimer = null;
  let statsRefreshPending = false;

  async function profile() {
    if (!isObject(state.profile) || state.profile.needsNickname === true) {
      page.home();
      return;
    }
    const epoch = shared.accountEpoch;
    let reply;
    try {
      reply = await invoke("qv_profile");
    } catch (error) {
      if (epoch === shared.accountEpoch) toast(message(error));
      return;
    }
    if (epoch !== shared.accountEpoch || !isObject(reply) || reply.uuid !== currentUuid()) return;
    state.profile = reply;
    $("profile-name").textContent = text(reply.nickname);
    $("profile-uuid").textContent = text(reply.uuid);
    renderStats();
    $("profile-notice").textContent = PROFILE_NOTICE;
    cancelNicknameEdit();
    page.show("profile");
    try {
      await page.appearance();
    } catch (error) {
      if (epoch === shared.accountEpoch) toast(message(error));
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

  const statsInView = () => shared.nativeVisible && !document.hidden && state.screen === "profile"
    && isObject(state.profile);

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
    const epoch = shared.accountEpoch;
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

  new MutationObserver(fitProfileName).observe($("profile-name"), { childList: true, characterData: true, subtree: true });
  new ResizeObserver(fitProfileName).observe($("profile-name").parentElement);

  // A notice below the fold of a long profile is brought into sight when it
  // changes, so the result of a change is seen where it is written. The
  // resting notice written on opening is no result: the profile opens at its top.
  new MutationObserver(() => {
    const notice = $("profile-notice");
    if (state.screen !== "profile" || notice.textContent === PROFILE_NOTICE) return;
    const box = notice.closest(".profile-content");
    const r = notice.getBoundingClientRect();
    const c = box.getBoundingClientRect();
    if (r.bottom > c.bottom) box.scrollTop += r.bottom - c.bottom;
  }).observe($("profile-notice"), { childList: true, characterData: true, subtree: true });

  function accountCooldowns() {
    const current = isObject(state.profile) ? state.profile : {};
    const nickname = remaining(current.nicknameChangeAvailableAt);
    const password = remaining(current.passwordChangeAvailableAt);
    $("nickname-dialog-open").disabled = nickname > 0 || state.playing || shared.profileBusy;
    $("password-dialog-open").disabled = password > 0 || state.playing || shared.profileBusy;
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
    $("nickname-inline-save").disabled = !nicknamePreview(value).valid || value.toLowerCase() === current.toLowerCase();
  }

  function openNicknameEdit() {
    if (shared.profileBusy || state.playing) return;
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
    if (shared.profileBusy || state.playing || $("nickname-inline-save").disabled) return;
    const epoch = shared.accountEpoch;
    const uuid = currentUuid();
    shared.profileBusy = true;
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
      if (epoch === shared.accountEpoch) {
        $("profile-notice").textContent = message(error);
        toast(message(error));
      }
    } finally {
      shared.profileBusy = false;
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
    $("password-save").disabled = shared.profileBusy || state.playing || !passwordChangeReady(...passwordValues());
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
    if (shared.profileBusy) {
      toast("Дождитесь сохранения изменений аккаунта.");
      return;
    }
    if (!passwordChangeReady(...passwordValues())) return;
    const epoch = shared.accountEpoch;
    const [currentPassword, newPassword] = passwordValues();
    passwordDialogHint.clear();
    shared.profileBusy = true;
    passwordReadiness();
    $("password-error").textContent = "";
    try {
      await invoke("qv_password", { currentPassword, newPassword });
      if (epoch === shared.accountEpoch) {
        passwordDialog.close();
        page.resetAuth();
        toast("Пароль изменён. Войдите снова.");
      }
    } catch (error) {
      if (epoch === shared.accountEpoch && passwordDialog.open) $("password-error").textContent = message(error);
    } finally {
      shared.profileBusy = false;
      passwordReadiness();
      accountCooldowns();
    }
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
    if (shared.profileBusy) {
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

  document.addEventListener("visibilitychange", () => syncStatsPolling(!document.hidden));
  setInterval(() => {
    if (isObject(state.profile) && state.screen === "profile" && !document.hidden) accountCooldowns();
  }, 1000);

  return { profile, syncStatsPolling, accountCooldowns };
}
