// The signed-out screens: sign-in, registration with a character code, and
// the nickname screen of a new account.
import { authorize, LOGIN_PATTERN } from "../auth-flow.mjs";
import { authReady } from "../auth-readiness.mjs";
import { createLoginCheck } from "../auto-auth.mjs";
import { createInvitationCheck, idleInvitation, validInvitationCode } from "../invitation-check.mjs";
import { createPasswordHint } from "../password-hint.mjs";
import { nicknamePreview } from "../nickname-preview.mjs";
import { setAppearance } from "../vendor/avatar.js";
import { $, APPEARANCE_FAILED, isObject, shared, state, text } from "../state.mjs";

const AUTH_FIELDS = ["login", "password", "confirmation", "invitation-code", "restore-toggle"];

// `page` gives the bridge, the toast and the navigation of the controller.
export function createSignIn(page) {
  const { invoke, message, toast } = page;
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
    page.updateActor();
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
    page.updateActor();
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
      page.home();
      try {
        await page.appearance();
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
    shared.accountEpoch += 1;
    clearTimeout(previewTimer);
    previewTimer = null;
    setRestoration(false);
    loginCheck.cancel();
    page.invalidateAppearance();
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
    page.show("auth");
    $("login").focus();
  }

  function enterSetup(profile) {
    $("setup-login").textContent = text(profile.login);
    $("initial-nickname").value = "";
    $("nickname-setup-error").textContent = "";
    $("nickname-setup-submit").disabled = true;
    page.show("setup");
    $("initial-nickname").focus();
  }

  function setupReady() {
    $("nickname-setup-submit").disabled = setupBusy || !nicknamePreview($("initial-nickname").value).valid;
  }

  async function submitNickname() {
    const profile = state.profile;
    if (setupBusy || !isObject(profile) || profile.needsNickname !== true) return;
    if ($("nickname-setup-submit").disabled) return;
    const { uuid } = profile;
    const epoch = shared.accountEpoch;
    const unchanged = () => epoch === shared.accountEpoch && isObject(state.profile) && state.profile.uuid === uuid;
    setupBusy = true;
    setupReady();
    $("initial-nickname").disabled = true;
    $("setup-logout").disabled = true;
    try {
      const reply = await invoke("qv_initial_nickname", { nickname: $("initial-nickname").value });
      if (unchanged()) {
        state.profile = reply;
        page.home();
        try {
          await page.appearance();
        } catch {
          // The nickname screen is gone by now: its error line would not be seen.
          if (epoch === shared.accountEpoch) toast(APPEARANCE_FAILED);
        }
      }
    } catch (error) {
      if (epoch === shared.accountEpoch) $("nickname-setup-error").textContent = message(error);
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

  return {
    resetAuth,
    enterSetup,
    followInvitationRule,
    clearPasswordHint: () => passwordHint.clear(),
  };
}
