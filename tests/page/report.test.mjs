// The report dialog and the settings screen against the mock bridge.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { CONFIG, PROFILE, calls, screenOf, sharedBrowser, textOf, until } from "./harness/browser.mjs";
import { displayPath } from "../../ui/js/diagnostic-report.mjs";

const open = sharedBrowser();
const SIGNED_IN = { qv_boot: { value: { ...CONFIG, profile: PROFILE } } };
const WINDOWS_PATH = "\\\\?\\C:\\Users\\player\\AppData\\Roaming\\.quorvale\\client-embercrest\\instance\\diagnostics\\Quorvale-14.1218.07.zip";

async function started(options = {}) {
  const opened = await open({ reducedMotion: true, ...options, replies: { ...SIGNED_IN, ...options.replies } });
  await until(opened.page, () => window.__mock.calls("qv_pack_status").length > 0);
  return opened;
}

async function openDialog(options) {
  const opened = await started(options);
  await opened.page.click("#support-open");
  return opened;
}

const dialogView = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const switches = [...document.querySelectorAll("[data-diagnostic]")];
  return {
    open: $("support-dialog").open,
    form: !$("support-form-screen").hidden,
    success: !$("support-success").hidden,
    checked: switches.filter((s) => s.checked).map((s) => s.dataset.diagnostic),
    disabled: switches.every((s) => s.disabled) && $("support-comment").disabled && $("support-verify").disabled,
    comment: $("support-comment").value,
    saveText: $("support-export").textContent.trim(),
    saveDisabled: $("support-export").disabled,
    error: $("support-error").textContent,
    sections: $("support-section-count").textContent,
    characters: $("support-comment-count").textContent,
  };
});

const ALL = ["system", "logs", "network", "crashes", "hardware", "minecraft", "java", "configs", "pack"];

const untick = (page, keys) => page.evaluate((list) => {
  for (const key of list) document.querySelector(`[data-diagnostic="${key}"]`).click();
}, keys);

// The toast is what the player sees at its centre: nothing (the dialog, its
// backdrop) lies over it.
const toastOnTop = (page) => page.evaluate(() => {
  const toast = document.getElementById("toast");
  const r = toast.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return r.width > 0 && toast.contains(hit);
});

describe("display path", () => {
  it("drops the long-path prefixes and leaves other paths alone", () => {
    const rows = [
      ["\\\\?\\C:\\a\\b.zip", "C:\\a\\b.zip"],
      ["\\\\?\\UNC\\server\\share\\b.zip", "\\\\server\\share\\b.zip"],
      ["\\\\server\\share\\b.zip", "\\\\server\\share\\b.zip"],
      ["/home/p/.local/share/.quorvale/client-embercrest/instance/diagnostics/Quorvale-1.zip",
        "/home/p/.local/share/.quorvale/client-embercrest/instance/diagnostics/Quorvale-1.zip"],
      ["C:\\\\?\\x", "C:\\\\?\\x"],
    ];
    for (const [input, output] of rows) assert.equal(displayPath(input), output, input);
  });
});

describe("report dialog", () => {
  it("opens as a fresh modal form with every section and the focus in the comment", async () => {
    const { page, close } = await openDialog();
    try {
      assert.deepEqual(await dialogView(page), {
        open: true, form: true, success: false, checked: ALL, disabled: false, comment: "", saveText: "Сохранить ZIP",
        saveDisabled: false, error: "", sections: "9 разделов", characters: "0",
      });
      assert.equal(await page.evaluate(() => document.getElementById("support-contents").open), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), "support-comment");
    } finally {
      await close();
    }
  });

  it("counts sections with the right word and comment characters in UTF-16 units", async () => {
    const { page, close } = await openDialog();
    try {
      const rows = [[["system", "logs", "network", "crashes"], "5 разделов"], [["hardware", "minecraft"], "3 раздела"],
        [["java", "configs"], "1 раздел"], [["pack"], "0 разделов"]];
      for (const [keys, expected] of rows) {
        await untick(page, keys);
        assert.equal(await textOf(page, "support-section-count"), expected);
      }
      await page.fill("#support-comment", "Игра 😀");
      assert.equal(await textOf(page, "support-comment-count"), "7");
    } finally {
      await close();
    }
  });

  it("saves with all nine keys, shows the success view and passes the display path on", async () => {
    const { page, close } = await openDialog({ replies: { qv_diagnostics: { defer: true }, qv_show_report: { value: null } } });
    try {
      await untick(page, ALL);
      await page.fill("#support-comment", "Окно закрывается");
      await page.click("#support-export");
      const saving = await dialogView(page);
      assert.equal(saving.saveText, "Собираем архив…");
      assert.equal(saving.saveDisabled, true);
      assert.equal(saving.disabled, true);
      const [request] = await calls(page, "qv_diagnostics");
      assert.deepEqual(request.args, {
        selection: Object.fromEntries(ALL.map((key) => [key, false])),
        comment: "Окно закрывается",
      });
      // A second press while saving sends nothing.
      await page.evaluate(() => document.getElementById("support-export").click());
      assert.equal((await calls(page, "qv_diagnostics")).length, 1);

      await page.evaluate((path) => window.__mock.resolve("qv_diagnostics", path), WINDOWS_PATH);
      await until(page, () => !document.getElementById("support-success").hidden);
      assert.equal(await textOf(page, "support-archive-name"), "Quorvale-14.1218.07.zip");
      assert.equal(await textOf(page, "support-archive-caption"), "0 разделов диагностики · с описанием проблемы");
      assert.equal(await page.evaluate(() => document.activeElement.id), "support-success-heading");
      assert.equal((await dialogView(page)).saveDisabled, false);

      await page.click("#support-show-file");
      await until(page, () => window.__mock.calls("qv_show_report").length === 1);
      assert.deepEqual((await calls(page, "qv_show_report"))[0].args,
        { path: "C:\\Users\\player\\AppData\\Roaming\\.quorvale\\client-embercrest\\instance\\diagnostics\\Quorvale-14.1218.07.zip" });

      // Back keeps the choices and the comment.
      await page.click("#support-back");
      const back = await dialogView(page);
      assert.equal(back.form, true);
      assert.deepEqual(back.checked, []);
      assert.equal(back.comment, "Окно закрывается");
      assert.equal(await page.evaluate(() => document.activeElement.id), "support-comment");
    } finally {
      await close();
    }
  });

  it("a blank comment adds no description note; a Linux path is shown as it is", async () => {
    const path = "/home/p/.local/share/.quorvale/client-embercrest/instance/diagnostics/Quorvale-14.1218.07-2.zip";
    const { page, close } = await openDialog({ replies: { qv_diagnostics: { value: path }, qv_show_report: { error: "Не удалось показать файл" } } });
    try {
      await untick(page, ["pack", "java"]);
      await page.fill("#support-comment", "   \n ");
      await page.click("#support-export");
      await until(page, () => !document.getElementById("support-success").hidden);
      assert.equal(await textOf(page, "support-archive-name"), "Quorvale-14.1218.07-2.zip");
      assert.equal(await textOf(page, "support-archive-caption"), "7 разделов диагностики");
      await page.click("#support-show-file");
      await until(page, () => !document.getElementById("toast").hidden);
      assert.equal(await textOf(page, "toast"), "Не удалось показать файл");
      assert.equal(await toastOnTop(page), true, "the message shows over the dialog");
      assert.deepEqual((await calls(page, "qv_show_report"))[0].args, { path });
    } finally {
      await close();
    }
  });

  it("a refusal shows its text and keeps the form as it was", async () => {
    const { page, close } = await openDialog({ replies: { qv_diagnostics: { error: "Слишком много архивов за эту минуту" } } });
    try {
      await untick(page, ["logs"]);
      await page.fill("#support-comment", "текст");
      await page.click("#support-export");
      await until(page, () => document.getElementById("support-error").textContent !== "");
      const view = await dialogView(page);
      assert.equal(view.error, "Слишком много архивов за эту минуту");
      assert.equal(view.form, true);
      assert.deepEqual(view.checked, ALL.filter((key) => key !== "logs"));
      assert.equal(view.comment, "текст");
      assert.equal(view.saveDisabled, false);
      assert.equal(view.disabled, false);
      assert.equal(view.sections, "8 разделов");
    } finally {
      await close();
    }
  });

  it("closing while saving drops the late answer and reopening gives a fresh form", async () => {
    for (const how of ["close-button", "escape"]) {
      const { page, close } = await openDialog({ replies: { qv_diagnostics: { defer: true } } });
      try {
        await untick(page, ["system"]);
        await page.fill("#support-comment", "x");
        await page.click("#support-export");
        if (how === "escape") await page.keyboard.press("Escape");
        else await page.click("#support-close");
        assert.equal((await dialogView(page)).open, false, how);
        await page.evaluate(() => window.__mock.resolve("qv_diagnostics", "\\\\?\\C:\\late.zip"));
        await page.click("#support-open");
        assert.deepEqual(await dialogView(page), {
          open: true, form: true, success: false, checked: ALL, disabled: false, comment: "", saveText: "Сохранить ZIP",
          saveDisabled: false, error: "", sections: "9 разделов", characters: "0",
        }, how);
      } finally {
        await close();
      }
    }
  });

  it("copies the contact or shows it when the clipboard refuses", async () => {
    for (const [works, expected] of [[true, "Контакт скопирован"], [false, "Контакт для отправки: @quorvale_support"]]) {
      const { page, close } = await openDialog({ replies: { qv_diagnostics: { value: "/x/Quorvale-1.zip" } } });
      try {
        await page.evaluate((ok) => {
          window.__copied = [];
          Object.defineProperty(navigator, "clipboard", {
            value: { writeText: (t) => (ok ? (window.__copied.push(t), Promise.resolve()) : Promise.reject(new Error("denied"))) },
          });
        }, works);
        await page.click("#support-export");
        await until(page, () => !document.getElementById("support-success").hidden);
        await page.click("#support-copy-contact");
        await until(page, () => !document.getElementById("toast").hidden);
        assert.equal(await textOf(page, "toast"), expected);
        assert.equal(await toastOnTop(page), true, "the message shows over the dialog");
        assert.deepEqual(await page.evaluate(() => window.__copied), works ? ["@quorvale_support"] : []);
      } finally {
        await close();
      }
    }
  });

  it("the pack check closes the dialog and starts a check; the folder button opens the game folder", async () => {
    const { page, close } = await openDialog({ replies: { open_game_folder: { error: "Не удалось открыть папку: нет" } } });
    try {
      const before = (await calls(page, "qv_pack_start")).length;
      await page.click("#support-verify");
      assert.equal((await dialogView(page)).open, false);
      await until(page, (n) => window.__mock.calls("qv_pack_start").length > n, before);
      assert.deepEqual((await calls(page, "qv_pack_start")).at(-1).args, { repair: false });

      await page.click("#support-open");
      await page.click("#support-folder");
      await until(page, () => !document.getElementById("toast").hidden);
      assert.equal(await textOf(page, "toast"), "Не удалось открыть папку: нет");
      assert.equal(await toastOnTop(page), true, "the message shows over the dialog");
      assert.equal((await calls(page, "open_game_folder")).length, 1);
      await page.keyboard.press("Escape");
      assert.equal((await dialogView(page)).open, false);
      await until(page, () => document.getElementById("toast").parentElement === document.body);
      assert.equal(await toastOnTop(page), true, "the message outlives the closed dialog");

      // A message still showing when a dialog opens moves over that dialog.
      await page.click("#support-open");
      assert.equal((await dialogView(page)).open, true);
      await until(page, () => document.getElementById("toast").parentElement.id === "support-dialog");
      assert.equal(await toastOnTop(page), true, "the message shows over the dialog opened after it");
    } finally {
      await close();
    }
  });
});

describe("settings screen", () => {
  it("returns to the screen it was opened from, the nickname screen included", async () => {
    const needsNickname = { qv_boot: { value: { ...CONFIG, profile: { ...PROFILE, needsNickname: true } } } };
    for (const [replies, origin] of [[{}, "home"], [needsNickname, "setup"], [{ qv_boot: { value: CONFIG } }, "auth"]]) {
      const { page, close } = await started({ replies });
      try {
        assert.equal(await screenOf(page), origin);
        await page.click("#settings-open");
        assert.equal(await screenOf(page), "settings");
        await page.click("#settings [data-home]");
        assert.equal(await screenOf(page), origin);
        await page.click("#settings-open");
        await page.click("#save-settings");
        assert.equal(await screenOf(page), origin);
      } finally {
        await close();
      }
    }
  });

  it("does nothing before start-up has brought the configuration", async () => {
    const { page, close } = await open({ replies: { qv_boot: { defer: true } } });
    try {
      await until(page, () => window.__mock.calls("qv_boot").length === 1);
      await page.evaluate(() => document.getElementById("settings-open").click());
      assert.equal(await screenOf(page), "updater");
    } finally {
      await close();
    }
  });
});
