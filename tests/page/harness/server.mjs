// Serves ui/ the way the launcher's app scheme does: the same lookup with its
// fallback to index.html, the same content types, and the page's security
// policy with the script hashes computed from the files.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";

export const UI_DIR = fileURLToPath(new URL("../../../ui/", import.meta.url));
export const IPC_ORIGIN = "quorvale://ipc.localhost";

const TYPES = [
  [".png", "image/png"],
  [".ico", "image/vnd.microsoft.icon"],
  [".js", "text/javascript"],
  [".mjs", "text/javascript"],
  [".css", "text/css"],
  [".html", "text/html"],
  [".svg", "image/svg+xml"],
  [".txt", "text/plain"],
  [".json", "application/json"],
  [".md", "text/markdown; charset=utf-8"],
];

export function contentTypeFor(path) {
  const name = path.slice(path.lastIndexOf("/") + 1).toLowerCase();
  for (const [ext, type] of TYPES) {
    // A bare ".png" is a hidden file without an extension.
    if (name.length > ext.length && name.endsWith(ext)) return type;
  }
  return "application/octet-stream";
}

function walk(dir) {
  const files = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) files.push(...walk(full));
    else if (entry.isFile()) files.push(full);
  }
  return files;
}

const hashSource = (bytes) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// Inline scripts of a page (the page itself has none; kept so a stray one is
// noticed rather than silently blocked).
function inlineScripts(html) {
  const found = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\bsrc\s*=/i.test(match[1])) found.push(hashSource(Buffer.from(match[2])));
  }
  return found;
}

export function loadAssets(dir = UI_DIR) {
  const entries = new Map();
  for (const file of walk(dir)) {
    const key = "/" + relative(dir, file).split(sep).join("/");
    entries.set(key, readFileSync(file));
  }
  const scripts = [...entries]
    .filter(([key]) => /\.(m?js)$/i.test(key))
    .map(([, bytes]) => hashSource(bytes))
    .sort(byteOrder);
  const inline = new Map();
  for (const [key, bytes] of entries) {
    if (/\.html$/i.test(key)) inline.set(key, inlineScripts(bytes.toString("utf8")));
  }
  const byBytes = new Map([...entries.keys()].map((key) => [Buffer.from(key).toString("latin1"), key]));
  return { entries, byBytes, scripts, inline };
}

export function contentSecurityPolicy(scriptSources, ipcOrigin = IPC_ORIGIN) {
  return [
    "default-src 'self'",
    ["script-src 'self'", ...scriptSources].join(" "),
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    `connect-src ipc: ${ipcOrigin}`,
    "object-src 'none'",
    "base-uri 'self'",
  ].join("; ");
}

// Percent escapes decoded to bytes (kept as a latin1 string, one char per
// byte); null when an escape is malformed or yields NUL.
function percentDecode(path) {
  const bytes = [];
  const raw = Buffer.from(path, "utf8");
  for (let i = 0; i < raw.length; i++) {
    if (raw[i] === 0x25) {
      const hex = raw.subarray(i + 1, i + 3).toString("latin1");
      if (!/^[0-9a-fA-F]{2}$/.test(hex)) return null;
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(raw[i]);
    }
  }
  if (bytes.includes(0)) return null;
  return Buffer.from(bytes).toString("latin1");
}

// The key that answers a request path, as the app scheme picks it.
export function resolve(assets, requestPath) {
  const decoded = percentDecode(requestPath);
  if (decoded !== null) {
    let p = decoded;
    if (p.startsWith("/")) p = p.slice(1);
    if (p.endsWith("/")) p = p.slice(0, -1);
    const base = "/" + (p === "" ? "index.html" : p);
    for (const suffix of ["", ".html", "/index.html"]) {
      const key = assets.byBytes.get(base + suffix);
      if (key !== undefined) return key;
    }
  }
  return assets.entries.has("/index.html") ? "/index.html" : null;
}

export function serve(assets, requestPath, ipcOrigin = IPC_ORIGIN) {
  const key = resolve(assets, requestPath);
  if (key === null) return { key: "", body: Buffer.alloc(0), type: contentTypeFor(""), csp: null };
  const type = contentTypeFor(key);
  const csp = type === "text/html"
    ? contentSecurityPolicy([...assets.scripts, ...(assets.inline.get(key) ?? [])], ipcOrigin)
    : null;
  return { key, body: assets.entries.get(key), type, csp };
}

// Starts the server on a free loopback port; files are read once, at start.
export async function startServer({ dir = UI_DIR } = {}) {
  const assets = loadAssets(dir);
  const server = createServer((request, response) => {
    const path = (request.url ?? "/").split("?")[0].split("#")[0];
    const reply = serve(assets, path);
    const headers = { "Content-Type": reply.type, "Cache-Control": "no-store" };
    if (reply.csp) headers["Content-Security-Policy"] = reply.csp;
    response.writeHead(reply.key ? 200 : 404, headers);
    response.end(request.method === "HEAD" ? undefined : reply.body);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    assets,
    close: () => new Promise((done) => server.close(done)),
  };
}
