// Shared set-up of the avatar tests: one page server, a browser with
// software WebGL and one without, and readers of the avatar stage.
import { after, before } from "node:test";
import { CONFIG, PROFILE, launchBrowser, openPage, startServer, until } from "./browser.mjs";
import { dataUrl, testCape, testSkin } from "./png.mjs";

export const OWN_LOOK = { model: "slim", skinData: dataUrl(testSkin()), capeData: dataUrl(testCape()) };
export const WITH_SKIN = { ...PROFILE, skinUrl: "https://textures.quorvale.test/skin.png", capeUrl: "https://textures.quorvale.test/cape.png" };

let server;
const browsers = {};
before(async () => {
  server = await startServer();
  browsers.webgl = await launchBrowser({ webgl: true });
  browsers.plain = await launchBrowser();
});
after(async () => {
  await browsers.webgl?.close();
  await browsers.plain?.close();
  await server?.close();
});

export async function signedIn(kind, options = {}) {
  const profile = options.profile ?? WITH_SKIN;
  const opened = await openPage(browsers[kind].browser, server, {
    ...options,
    replies: {
      qv_boot: { value: { ...CONFIG, profile } },
      qv_profile: { value: profile },
      qv_appearance: { value: options.look ?? OWN_LOOK },
      ...options.replies,
    },
  });
  await until(opened.page, () => window.__mock.calls("qv_pack_status").length > 0);
  return opened;
}

export const stageState = (page) => page.evaluate(() => {
  const stage = document.getElementById("avatar-stage");
  const button = (id) => {
    const el = document.getElementById(id);
    return `${el.getAttribute("aria-label")}|${el.getAttribute("aria-pressed")}|${el.disabled ? "off" : "on"}`;
  };
  return {
    shown: !stage.hidden && stage.classList.contains("avatar-visible"),
    note: document.getElementById("skin-note").textContent,
    walk: button("avatar-animation"),
    spin: button("avatar-spin"),
  };
});

// The RGBA bytes of a screenshot, decoded by the page itself.
export const shotPixels = (page, shot) => page.evaluate(async (b64) => {
  const image = new Image();
  image.src = `data:image/png;base64,${b64}`;
  await image.decode();
  const canvas = document.createElement("canvas");
  canvas.width = image.width;
  canvas.height = image.height;
  const context = canvas.getContext("2d");
  context.drawImage(image, 0, 0);
  return Array.from(context.getImageData(0, 0, image.width, image.height).data);
}, shot.toString("base64"));

// Pixels of the stage that differ from its emptiest corner: the figure.
export async function figurePixels(page) {
  const data = await shotPixels(page, await page.locator("#avatar-stage").screenshot());
  const [r, g, b] = data;
  let count = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b) > 40) count += 1;
  }
  return { count, hash: data.reduce((h, v) => (h * 31 + v) >>> 0, 7) };
}

export const openProfile = async (page) => {
  await page.evaluate(() => document.getElementById("profile-open").click());
  await until(page, () => document.body.dataset.screen === "profile");
};
