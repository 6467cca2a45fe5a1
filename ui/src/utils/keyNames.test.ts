import { describe, expect, it } from "vitest";

import i18n, { languages } from "../i18n";
import { BUILD_OS, KEY_NAMES, keyNames } from "./keyNames";

describe("key names", () => {
  it("names the keys as the build's desktop does", () => {
    expect(keyNames("linux")).toEqual({ screenshotShortcut: "Ctrl+Shift+A", paste: "Ctrl+V" });
    expect(keyNames("macos")).toEqual({ screenshotShortcut: "⌘⇧A", paste: "Cmd+V" });
    // The tests run on the Linux build.
    expect(BUILD_OS).toBe("linux");
    expect(KEY_NAMES).toEqual(keyNames("linux"));
  });

  it("puts the paste keys into the screenshot toast in every language", () => {
    const desc = (language: string, os: "linux" | "macos") =>
      i18n.getFixedT(language)("toast.screenshotDesc", { pasteKeys: keyNames(os).paste });
    expect(desc("en", "macos")).toBe("Use Cmd+V to paste in Claude");
    expect(desc("en", "linux")).toBe("Use Ctrl+V to paste in Claude");
    expect(desc("zh", "linux")).toBe("按 Ctrl+V 粘贴到 Claude 中");
    for (const language of languages) {
      expect(desc(language, "linux"), language).toContain("Ctrl+V");
      expect(desc(language, "linux"), language).not.toMatch(/Cmd|\{\{/);
      expect(desc(language, "macos"), language).toContain("Cmd+V");
    }
  });
});
