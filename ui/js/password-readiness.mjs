// Whether the password dialog may send a change.
export function passwordChangeReady(current, next, repeat) {
  const now = typeof current === "string" ? current : "";
  const fresh = typeof next === "string" ? next : "";
  return now !== "" && fresh.length >= 6 && fresh === repeat && fresh !== now;
}
