// The character-code check: the service names the character a code brings
// back before the code is used at registration.
import { INVITATION_PATTERN, NICKNAME_PATTERN } from "./auth-flow.mjs";

const INCOMPLETE = "Вставьте полный код персонажа.";
const BAD_NICKNAME = "Не удалось проверить персонажа. Повторите проверку.";
const CHECK_FAILED = "Не удалось проверить код. Повторите ввод.";

export const idleInvitation = () => ({ status: "idle", nickname: "", code: "", error: "" });

export function validInvitationCode(value) {
  return typeof value === "string" && INVITATION_PATTERN.test(value.trim());
}

export function createInvitationCheck(invoke, update) {
  let generation = 0;

  async function run(value) {
    const ticket = ++generation;
    const code = typeof value === "string" ? value.trim() : "";
    if (!INVITATION_PATTERN.test(code)) {
      update({ ...idleInvitation(), status: "error", error: INCOMPLETE });
      return;
    }
    update({ ...idleInvitation(), status: "checking", code });
    try {
      const reply = await invoke("qv_invitation_preview", { code });
      if (ticket !== generation) return;
      const nickname = reply !== null && typeof reply === "object" ? reply.nickname : undefined;
      if (typeof nickname !== "string" || !NICKNAME_PATTERN.test(nickname)) throw new Error(BAD_NICKNAME);
      update({ ...idleInvitation(), status: "ready", nickname, code });
    } catch (error) {
      if (ticket !== generation) return;
      let text = CHECK_FAILED;
      if (typeof error === "string") text = error;
      else if (error !== null && typeof error === "object" && error.message !== undefined && error.message !== null) {
        text = String(error.message);
      }
      update({ ...idleInvitation(), status: "error", code, error: text });
    }
  }

  function cancel() {
    generation += 1;
    update(idleInvitation());
  }

  return { run, cancel };
}
