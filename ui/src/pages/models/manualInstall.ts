// The manual install steps offered when the automatic router install fails: shown in the failure
// toast, and copied as shell comments with the commands below them.
import type { TFunction } from "i18next";

function steps(t: TFunction): [label: string, command: string][] {
  return [
    [t("models.ccrManualStep1"), t("models.ccrManualStep1Cmd")],
    [t("models.ccrManualStep2"), t("models.ccrManualStep2Cmd")],
    [t("models.ccrManualStep3"), t("models.ccrManualStep3Cmd")],
  ];
}

/** The toast's description: the lead line, then per step an empty line, the label and the indented command. */
export function manualStepsDescription(t: TFunction): string {
  const lines = [t("models.ccrInstallFailedDesc")];
  for (const [label, command] of steps(t)) lines.push("", label, `  ${command}`);
  return lines.join("\n");
}

/** What the copy action puts on the clipboard: one "# label" line and the command per step, blocks apart by an empty line. */
export function manualStepsScript(t: TFunction): string {
  return steps(t)
    .map(([label, command]) => `# ${label}\n${command}`)
    .join("\n\n");
}
