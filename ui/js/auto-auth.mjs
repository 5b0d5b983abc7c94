// The login check behind the sign-in form: look the login up and, for an
// existing account, fetch its public look. Only the latest run may report.
import { LOGIN_PATTERN, resolveLogin } from "./auth-flow.mjs";

const CHECK_FAILED = "Не удалось проверить логин.";

export const emptyReport = () => ({ status: "idle", step: "identify", login: "", appearance: null, error: "" });

export function createLoginCheck(invoke, update) {
  let generation = 0;

  async function run(value) {
    const ticket = ++generation;
    const current = () => ticket === generation;
    const login = String(value ?? "").trim();
    if (!LOGIN_PATTERN.test(login)) {
      update(emptyReport());
      return;
    }
    update({ ...emptyReport(), status: "checking", login });
    let resolved;
    try {
      resolved = await resolveLogin(login, invoke);
    } catch (error) {
      if (!current()) return;
      // A refusal of the core is a plain text: it shows as the fixed text.
      const text = error !== null && typeof error === "object" && typeof error.message === "string"
        ? error.message : CHECK_FAILED;
      update({ ...emptyReport(), status: "error", login, error: text });
      return;
    }
    if (!current()) return;
    const ready = { ...emptyReport(), status: "ready", step: resolved.step, login: resolved.login };
    update(ready);
    if (resolved.step !== "login") return;
    try {
      const appearance = await invoke("qv_public_appearance", { login: resolved.login });
      if (current()) update({ ...ready, appearance });
    } catch {
      // Without the public look the form still works.
    }
  }

  function cancel(notify = true) {
    generation += 1;
    if (notify) update(emptyReport());
  }

  return { run, cancel };
}
