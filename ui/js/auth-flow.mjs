// The sign-in form's two requests: the login look-up that decides between
// signing in and registering, and the sign-in or registration itself.
export const LOGIN_PATTERN = /^[A-Za-z0-9_]{3,32}$/;
export const INVITATION_PATTERN = /^quor_[A-Za-z0-9_-]{43}$/;
export const NICKNAME_PATTERN = /^[A-Za-z0-9_]{3,16}$/;

const LOGIN_RULE = "Логин: 3–32 латинские буквы, цифры или подчёркивания.";
const BAD_REPLY = "Сервис вернул некорректный ответ.";

// Resolves { step: "login" | "register", login }. An existing account signs
// in under the service's own spelling of the login.
export async function resolveLogin(value, invoke) {
  const login = String(value ?? "").trim();
  if (!LOGIN_PATTERN.test(login)) throw new Error(LOGIN_RULE);
  const reply = await invoke("qv_lookup", { login });
  if (reply !== null && typeof reply === "object") {
    if (reply.exists === true && typeof reply.canonicalLogin === "string") {
      return { step: "login", login: reply.canonicalLogin };
    }
    if (reply.exists === false) return { step: "register", login };
  }
  throw new Error(BAD_REPLY);
}

// request: { step, login, password, confirmation, invitationCode }; the code
// counts as given unless it is undefined or null.
export function authorize(request, invoke) {
  const { step, login, password, confirmation, invitationCode } = request;
  const register = step === "register";
  const refuse = (text) => Promise.reject(new Error(text));
  if (step !== "login" && !register) return refuse("Сначала проверьте логин.");
  const secret = typeof password === "string" ? password : "";
  if (register && secret.length < 6) return refuse("Пароль должен содержать минимум 6 символов.");
  if (register && confirmation !== password) return refuse("Пароли не совпадают.");
  if (secret === "") return refuse("Введите пароль.");
  const args = { login, password: secret, register };
  if (invitationCode !== undefined && invitationCode !== null) {
    if (!register || typeof invitationCode !== "string" || !INVITATION_PATTERN.test(invitationCode.trim())) {
      return refuse("Проверьте код персонажа.");
    }
    args.invitationCode = invitationCode.trim();
  }
  return invoke("qv_auth", args);
}
