// What the screens of the page share: the page state, the values several
// screens read and change, and the small helpers every screen uses.

export const state = {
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

// Fields of one object rather than exported variables: a module cannot
// assign to a binding it imports.
export const shared = {
  accountEpoch: 0,
  profileBusy: false,
  nativeVisible: true,
  actorOrigin: "auth",
  packState: { active: false, ready: false, missing: 0, cancelled: false },
};

export const APPEARANCE_FAILED = "Не удалось загрузить внешний вид. Откройте профиль для повтора.";

export const $ = (id) => document.getElementById(id);

// Values from the core or the service go into the page as text only.
export function text(value) {
  return typeof value === "string" || typeof value === "number" ? String(value) : "";
}

export const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

// The signed-in account a reply is for: a reply is applied only while the
// account generation and its `uuid` are the ones the request started with.
export const currentUuid = () => (isObject(state.profile) ? state.profile.uuid : undefined);
export const sameAccount = (epoch, uuid) => epoch === shared.accountEpoch && uuid === currentUuid();
