// The report dialog: the section switches and comment, the saved archive
// with its actions, and the contact to send it to.
import { createDiagnosticReport } from "../diagnostic-report.mjs";
import { $, shared, state } from "../state.mjs";

const REPORT_CONTACT = "@quorvale_support";

function reportCount(count) {
  if (count === 1) return `${count} раздел`;
  if (count >= 2 && count <= 4) return `${count} раздела`;
  return `${count} разделов`;
}

// `page` gives the bridge, the toast, the window commands and the pack check.
export function createReportDialog(page) {
  const { invoke, message, toast } = page;
  const reportSwitches = [...document.querySelectorAll("#support-dialog [data-diagnostic]")];
  let reportPath = "";

  function updateReportCount() {
    $("support-section-count").textContent = reportCount(reportSwitches.filter((input) => input.checked).length);
    $("support-comment-count").textContent = String($("support-comment").value.length);
  }

  function onReportState({ phase, path, sections, hasComment }) {
    $("support-success").hidden = phase !== "success";
    $("support-form-screen").hidden = phase === "success";
    $("support-export").querySelector("span").textContent = phase === "saving" ? "Собираем архив…" : "Сохранить ZIP";
    const saving = phase === "saving";
    for (const input of reportSwitches) input.disabled = saving;
    $("support-comment").disabled = saving;
    $("support-verify").disabled = saving;
    if (phase === "success") {
      reportPath = path;
      $("support-archive-name").textContent = path.split(/[\\/]/).pop();
      $("support-archive-caption").textContent = `${reportCount(sections)} диагностики${hasComment ? " · с описанием проблемы" : ""}`;
      $("support-success-heading").focus({ preventScroll: true });
    } else if (phase === "form") {
      reportPath = "";
      updateReportCount();
    }
  }

  const report = createDiagnosticReport({
    dialog: $("support-dialog"),
    switches: reportSwitches,
    comment: $("support-comment"),
    status: $("support-error"),
    save: $("support-export"),
    exportReport: (args) => invoke("qv_diagnostics", args),
    formatError: message,
    onState: onReportState,
  });

  $("support-open").addEventListener("click", () => {
    report.open();
    $("support-contents").open = false;
    $("support-comment").focus({ preventScroll: true });
  });
  for (const button of document.querySelectorAll("#support-dialog [data-report-close]")) {
    button.addEventListener("click", () => $("support-dialog").close());
  }
  for (const input of reportSwitches) input.addEventListener("change", updateReportCount);
  $("support-comment").addEventListener("input", updateReportCount);
  $("support-export").addEventListener("click", () => report.export());
  $("support-back").addEventListener("click", () => report.back());
  $("support-show-file").addEventListener("click", () => {
    if (reportPath === "") return;
    invoke("qv_show_report", { path: reportPath }).catch((error) => toast(message(error)));
  });
  $("support-copy-contact").addEventListener("click", () => {
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(REPORT_CONTACT))
      .then(() => toast("Контакт скопирован"), () => toast(`Контакт для отправки: ${REPORT_CONTACT}`));
  });
  $("support-verify").addEventListener("click", () => {
    $("support-dialog").close();
    if (shared.packState.active !== true && !state.playing) page.startPack(false);
  });
  $("support-folder").addEventListener("click", page.windowCommand("open_game_folder"));
}
