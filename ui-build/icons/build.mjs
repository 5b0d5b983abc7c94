// Builds the page's icon files, their licence texts and the icon sprite inside
// ui/index.html from the pinned icon sets in node_modules.
//
//   npm ci && node build.mjs           writes the files
//   node build.mjs --check             exits 1 when a committed file differs
//
// The sprite's own drawings (the package, the warning triangle, the report
// dialog's pictures, ...) are kept in the table below; every other symbol is
// the inner drawing of an icon file, so the sprite and the files never drift.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const here = (path) => fileURLToPath(new URL(path, import.meta.url));
const UI = here("../../ui/");
const LUCIDE = here("node_modules/lucide-static/");
const SIMPLE = here("node_modules/simple-icons/");

// File in ui/assets/icons -> drawing in the icon set.
const LUCIDE_FILES = {
  back: "arrow-left",
  bug: "bug",
  check: "check",
  chevron: "chevron-down",
  folder: "folder",
  grid: "grid-3x3",
  pencil: "pencil",
  rotate: "rotate-cw",
  settings: "settings",
  stop: "circle-stop",
  trash: "trash-2",
  upload: "upload",
  x: "x",
};
const SIMPLE_FILES = { discord: "discord", telegram: "telegram" };

const CUBE = '<path d="m12 3 9 5v8l-9 5-9-5V8Z"/><path d="m3 8 9 5 9-5m-9 5v8M7.5 5.5l9 5"/>';
const CROSS = '<path d="m7 7 10 10M17 7 7 17"/>';

// Symbol id -> its drawing: an icon file ({ file }), or markup of our own.
const SYMBOLS = [
  ["i-back", { file: "back" }],
  ["i-upload", { file: "upload" }],
  ["i-package", CUBE],
  ["i-trash", { file: "trash" }],
  ["i-rotate", { file: "rotate" }],
  ["i-grid", { file: "grid", dropFrame: true, extra: CROSS }],
  ["i-folder", { file: "folder" }],
  ["i-settings", { file: "settings" }],
  ["i-bug", { file: "bug" }],
  ["i-check", { file: "check" }],
  ["i-stop", CROSS],
  ["i-warning", '<path class="ink-fill" d="M12 3 2 21h20L12 3Z"/><path class="ink-cut" d="M12 9v5m0 3h.01"/>'],
  ["i-package-check", '<path d="m10 2.5 8 4.5v9l-8 4.5L2 16V7Z"/><path d="m2 7 8 4.5L18 7m-8 4.5v9M6 4.75l8 4.5"/>'
    + '<circle class="ink-hole" cx="18" cy="18" r="4.75"/><path d="m15.75 18 1.5 1.5 3-3"/>'],
  ["i-chevron", { file: "chevron" }],
  ["i-discord", { file: "discord", filled: true }],
  ["i-telegram", { file: "telegram", filled: true }],
  ["i-pencil", { file: "pencil" }],
  ["i-close", { file: "x" }],
  ["i-report-bug", { file: "bug" }],
  ["i-report-close", { file: "x" }],
  ["i-report-chevron", { file: "chevron" }],
  ["i-report-archive", '<rect x="3" y="3" width="18" height="4" rx="1"/><path d="M5 7v14h14V7M10 11h4M10 14h4m-3 3 1 1 1-1"/>'],
  ["i-report-folder", { file: "folder" }],
  ["i-report-check", '<path d="m5 12 4 4 10-10"/>'],
  ["i-report-package", CUBE],
  ["i-report-icon-save", '<path d="M12 3v12m-4-4 4 4 4-4M5 17v4h14v-4"/>'],
  ["i-report-lock", '<rect x="5" y="10" width="14" height="11" rx="2"/><path d="M8 10V6a4 4 0 0 1 8 0v4M12 14v3"/>'],
  ["i-report-copy", '<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V4H4v12h4"/>'],
];

const SPRITE_OPEN = '<svg class="symbols" aria-hidden="true" focusable="false">';

function iconFiles() {
  const files = new Map();
  for (const [name, source] of Object.entries(LUCIDE_FILES)) {
    files.set(`${name}.svg`, readFileSync(`${LUCIDE}icons/${source}.svg`));
  }
  for (const [name, source] of Object.entries(SIMPLE_FILES)) {
    files.set(`${name}.svg`, readFileSync(`${SIMPLE}icons/${source}.svg`));
  }
  files.set("LICENSE-lucide.txt", readFileSync(`${LUCIDE}LICENSE`));
  files.set("LICENSE-simple-icons.txt", readFileSync(`${SIMPLE}LICENSE.md`));
  return files;
}

// The shapes inside an icon file's root element, one line, self-closed.
function innerShapes(svgText) {
  const body = svgText.replace(/<!--[\s\S]*?-->/g, "").match(/<svg\b[^>]*>([\s\S]*)<\/svg>/);
  if (!body) throw new Error("not an SVG drawing");
  const shapes = body[1].replace(/<title>[\s\S]*?<\/title>/g, "").match(/<(path|rect|circle|line|polyline|polygon|ellipse)\b[^>]*?\/?>/g);
  if (!shapes) throw new Error("no shapes in drawing");
  return shapes.map((shape) => shape.replace(/\s*\/?>$/, "/>").replace(/\s+/g, " "));
}

function symbolMarkup(id, drawing, files) {
  let inner;
  if (typeof drawing === "string") {
    inner = drawing;
  } else {
    let shapes = innerShapes(files.get(`${drawing.file}.svg`).toString("utf8"));
    if (drawing.dropFrame) shapes = shapes.filter((shape) => !shape.startsWith("<rect"));
    if (drawing.filled) shapes = shapes.map((shape) => shape.replace(/^<(\w+)/, '<$1 class="ink-fill"'));
    inner = shapes.join("") + (drawing.extra ?? "");
  }
  return `    <symbol id="${id}" viewBox="0 0 24 24">${inner}</symbol>`;
}

function withSprite(html, files) {
  const start = html.indexOf(SPRITE_OPEN);
  if (start < 0) throw new Error("index.html has no icon sprite element");
  const end = html.indexOf("</svg>", start);
  const symbols = SYMBOLS.map(([id, drawing]) => symbolMarkup(id, drawing, files)).join("\n");
  return `${html.slice(0, start)}${SPRITE_OPEN}\n${symbols}\n  ${html.slice(end)}`;
}

const check = process.argv.includes("--check");
if (check && !existsSync(LUCIDE)) {
  // ctest reads 77 as skipped: the icon sets are not installed here.
  console.log("icon sets not installed: run npm ci in ui-build/icons");
  process.exit(77);
}
const files = iconFiles();
const outputs = new Map([...files].map(([name, bytes]) => [`${UI}assets/icons/${name}`, bytes]));
const indexPath = `${UI}index.html`;
outputs.set(indexPath, Buffer.from(withSprite(readFileSync(indexPath, "utf8"), files)));

let stale = 0;
for (const [path, bytes] of outputs) {
  let current = null;
  try {
    current = readFileSync(path);
  } catch {
    // missing: written below, or reported as stale
  }
  if (current !== null && current.equals(bytes)) continue;
  if (check) {
    console.error(`out of date: ${path}`);
    stale += 1;
  } else {
    writeFileSync(path, bytes);
    console.log(`wrote ${path}`);
  }
}
process.exitCode = stale ? 1 : 0;
