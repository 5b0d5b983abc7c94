// Whether the sign-in form may be sent with these passwords.
const encoder = new TextEncoder();

export function authReady(step, password, confirmation = "") {
  const secret = typeof password === "string" ? password : "";
  if (step === "login") return secret !== "";
  if (step !== "register") return false;
  // Length in UTF-16 units, size in UTF-8 bytes: the service stores at most 256 bytes.
  return secret.length >= 6 && encoder.encode(secret).length <= 256 && secret === confirmation;
}
