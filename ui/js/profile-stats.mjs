// The profile's registration date and play time cards.

const positiveMs = (value) => (Number.isSafeInteger(value) && value > 0 ? value : 0);

export function splitPlaytime(milliseconds) {
  const minutes = Math.floor(positiveMs(milliseconds) / 60000);
  return { hours: Math.floor(minutes / 60), minutes: minutes % 60 };
}

const DATE_FORMAT = new Intl.DateTimeFormat("ru-RU", { day: "2-digit", month: "2-digit", year: "numeric" });

export function registrationLabel(timestamp) {
  if (positiveMs(timestamp) === 0) return "";
  return `Регистрация: ${DATE_FORMAT.format(new Date(timestamp))}`;
}

const text = (value) => (typeof value === "string" || typeof value === "number" ? String(value) : "");

function cell(doc, value, unit) {
  const box = doc.createElement("span");
  box.className = "playtime-cell";
  box.setAttribute("aria-hidden", "true");
  const number = doc.createElement("b");
  number.textContent = String(value);
  const small = doc.createElement("small");
  small.textContent = unit;
  box.append(number, small);
  return box;
}

function card(doc, entry) {
  const { hours, minutes } = splitPlaytime(entry?.milliseconds);
  const root = doc.createElement("div");
  root.className = "playtime-card";
  const identity = doc.createElement("div");
  identity.className = "playtime-identity";
  const caption = doc.createElement("span");
  caption.className = "playtime-caption";
  caption.setAttribute("aria-hidden", "true");
  caption.textContent = "Время на сервере";
  const server = doc.createElement("span");
  server.className = "playtime-server";
  server.textContent = text(entry?.serverName);
  server.title = server.textContent;
  identity.append(caption, server);
  const values = doc.createElement("div");
  values.className = "playtime-values";
  values.setAttribute("aria-label", `${hours} ч ${minutes} мин`);
  values.append(cell(doc, hours, "ч"), cell(doc, minutes, "м"));
  root.append(identity, values);
  return root;
}

// Fills the date line and the card list; the play time section (the list's
// parent) is hidden when there are no cards.
export function renderProfileStats(profile, { date, list }, doc = globalThis.document) {
  const label = registrationLabel(profile?.registeredAt);
  date.textContent = label;
  date.hidden = label === "";
  const entries = Array.isArray(profile?.playtime) ? profile.playtime : [];
  list.replaceChildren(...entries.map((entry) => card(doc, entry)));
  const section = list.parentElement;
  if (section) section.hidden = entries.length === 0;
}
