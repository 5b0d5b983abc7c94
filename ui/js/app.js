// The page's controller: the only code that talks to the core.
const bridge = globalThis.__quorvale;

export const invoke = (name, args = {}) =>
  bridge ? bridge.invoke(name, args) : Promise.reject(new Error("Запустите приложение Quorvale."));

const detail = document.getElementById("update-detail");
if (detail) detail.textContent = bridge ? "Проверяем версию лаунчера…" : "Запустите приложение Quorvale.";
document.documentElement.dataset.boot = "started";
