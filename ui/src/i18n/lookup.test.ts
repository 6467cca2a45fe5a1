import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { I18nextProvider, useTranslation } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import i18n, { languages, readStartLanguage, tables } from "./index";

// The table's own text for a full key, or undefined when the table lacks it.
function textIn(table: object, key: string): string | undefined {
  let node: unknown = table;
  for (const part of key.replace(/^settings\.languages\./, "settings.languages\u0000").split(/[.\u0000]/)) {
    node = typeof node === "object" && node !== null ? (node as Record<string, unknown>)[part] : undefined;
  }
  return typeof node === "string" ? node : undefined;
}

function allKeys(table: object, prefix = ""): string[] {
  return Object.entries(table).flatMap(([name, value]) =>
    typeof value === "object" ? allKeys(value, `${prefix}${name}.`) : [`${prefix}${name}`],
  );
}

const lookupOrder: Record<string, string[]> = {
  en: ["en"],
  zh: ["zh", "en"],
  "zh-TW": ["zh-TW", "zh", "en"],
  es: ["es", "en"],
  fr: ["fr", "en"],
  de: ["de", "en"],
  ja: ["ja", "en"],
  pt: ["pt", "en"],
  ko: ["ko", "en"],
  xx: ["en"],
};

const values = { error: "E", version: "1.2.3", name: "GPT-5", size: "4.00", pasteKeys: "Ctrl+V", range: "R", totals: "T" };
const fill = (text: string) =>
  text.replace(/\{\{(\w+)\}\}/g, (_, name: keyof typeof values) => values[name]);

describe("lookup", () => {
  afterEach(() => i18n.changeLanguage("en"));

  it("is ready from import, without waiting", () => {
    expect(i18n.isInitialized).toBe(true);
    expect(i18n.options.fallbackLng).toEqual(["en"]);
  });

  it.each(Object.keys(lookupOrder))("finds every key in the lookup order of %s", (code) => {
    i18n.changeLanguage(code);
    expect(i18n.language).toBe(code);
    for (const key of allKeys(tables.en)) {
      const from = lookupOrder[code].find((c) => textIn(tables[c as (typeof languages)[number]], key));
      const expected = fill(textIn(tables[from as (typeof languages)[number]], key)!);
      expect(i18n.t(key, values), `${code} ${key}`).toBe(expected);
    }
  });

  it("takes the twelve keys 'zh-TW' lacks from 'zh', and from 'en' in the other languages", () => {
    i18n.changeLanguage("zh-TW");
    expect(i18n.t("models.apiKeyRequired")).toBe(tables.zh.models.apiKeyRequired);
    expect(i18n.t("models.ccrInstallFailedTitle")).toBe("自动安装失败");
    expect(i18n.t("models.apiKey")).toBe("API Key");
    for (const code of ["es", "fr", "de", "ja", "pt", "ko"]) {
      i18n.changeLanguage(code);
      expect(i18n.t("models.apiKeyRequired"), code).toBe("API Key Required");
      expect(i18n.t("models.copyCommand"), code).toBe("Copy Command");
    }
  });

  it("shows the language names alike whatever the language", () => {
    for (const code of languages) {
      i18n.changeLanguage(code);
      expect(i18n.t("settings.languages.ko"), code).toBe("한국어");
      expect(i18n.t("settings.languages.zh-TW"), code).toBe("繁體中文");
    }
  });

  it.each(["en", "zh-TW", "ja"])("shows a key that no table holds as the key itself (%s)", (code) => {
    i18n.changeLanguage(code);
    expect(i18n.t("home.todayUsgae")).toBe("home.todayUsgae");
    expect(i18n.t("nowhere.at.all")).toBe("nowhere.at.all");
    expect(i18n.t("models:title")).toBe("models:title");
    // A group is not a text.
    expect(i18n.t("settings.languages")).not.toMatch(/English/);
  });
});

describe("inserted values", () => {
  afterEach(() => i18n.changeLanguage("en"));

  it.each([
    ["a command's error text with markup", "Launch failed: <b>\"x\" & 'y'</b>", `<b>"x" & 'y'</b>`],
    ["an error object, in its text form", "Launch failed: Error: no terminal", new Error("no terminal")],
    ["null", "Launch failed: ", null],
    ["undefined", "Launch failed: ", undefined],
    ["text that looks like a variable or a nested lookup", "Launch failed: {{version}} $t(nav.home)", "{{version}} $t(nav.home)"],
  ])("inserts %s unchanged", (_, expected, error) => {
    expect(i18n.t("toast.launchFailed", { error })).toBe(expected);
  });

  it("inserts nothing for a variable that is not passed", () => {
    expect(i18n.t("toast.launchFailed")).toBe("Launch failed: ");
  });

  it.each([
    ["en", "toast.updateSuccess", { version: "0.5.0" }, "Successfully updated to v0.5.0"],
    ["de", "toast.updateSuccess", { version: "0.5.0" }, "Erfolgreich auf v0.5.0 aktualisiert"],
    ["ko", "toast.updateSuccess", { version: "0.5.0" }, "v0.5.0(으)로 성공적으로 업데이트되었습니다"],
    ["ja", "models.modelSwitched", { name: "Kimi-k2" }, "Kimi-k2 に切り替えました"],
    ["zh-TW", "settings.installFailed", { error: "os error 30" }, "安裝失敗：os error 30"],
    ["fr", "notifications.configFailed", { error: "x" }, "Échec de la configuration : x"],
    ["zh", "settings.newVersionAvailable", { version: "1.0.0" }, "发现新版本 v1.0.0"],
  ])("places the value where the %s text has it (%s)", (code, key, options, expected) => {
    i18n.changeLanguage(code);
    expect(i18n.t(key, options)).toBe(expected);
  });

  it("is shown by a component as plain text", () => {
    i18n.changeLanguage("en");
    function Toast() {
      const { t } = useTranslation();
      return createElement("span", null, t("toast.launchFailed", { error: `<img src=x onerror="1">&amp;` }));
    }
    const html = renderToStaticMarkup(createElement(I18nextProvider, { i18n }, createElement(Toast)));
    expect(html).toBe(
      "<span>Launch failed: &lt;img src=x onerror=&quot;1&quot;&gt;&amp;amp;</span>",
    );
  });
});

describe("start language", () => {
  const store = (value: string | null) => ({ getItem: (key: string) => (key === "appSettings" ? value : null) });

  it.each([
    ["nothing stored", null, "zh"],
    ["a stored language", '{"autoLaunchClaude":false,"language":"fr"}', "fr"],
    ["a stored zh-TW", '{"language":"zh-TW"}', "zh-TW"],
    ["a record without language", '{"autoUpdate":true}', "zh"],
    ["an empty language", '{"language":""}', "zh"],
    ["a language that is not text", '{"language":7}', "zh"],
    ["JSON null", "null", "zh"],
    ["a JSON list", '["en"]', "zh"],
    ["a code outside the nine", '{"language":"xx"}', "xx"],
  ])("%s gives %s", (_, stored, expected) => {
    expect(readStartLanguage(store(stored))).toBe(expected);
  });

  it("starts in 'zh' without storage, or with storage that cannot be read", () => {
    expect(readStartLanguage(undefined)).toBe("zh");
    expect(
      readStartLanguage({
        getItem: () => {
          throw new Error("SecurityError");
        },
      }),
    ).toBe("zh");
  });

  it("writes the failure to the console and starts in 'zh' for text that is not JSON", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      expect(readStartLanguage(store("{language: en"))).toBe("zh");
      expect(error).toHaveBeenCalledTimes(1);
      expect(error.mock.calls[0][0]).toBe("Failed to parse saved language:");
      expect(error.mock.calls[0][1]).toBeInstanceOf(SyntaxError);
    } finally {
      error.mockRestore();
    }
  });

  describe("at import", () => {
    beforeEach(() => vi.resetModules());
    afterEach(() => vi.unstubAllGlobals());

    async function startWith(stored: string | null) {
      const items = new Map<string, string>();
      if (stored !== null) items.set("appSettings", stored);
      vi.stubGlobal("localStorage", {
        getItem: (key: string) => items.get(key) ?? null,
        setItem: (key: string, value: string) => items.set(key, value),
        removeItem: (key: string) => items.delete(key),
      });
      return (await import("./index")).default;
    }

    // The document's language is that of the table in use, so the fonts and a screen reader's
    // voice follow the texts.
    it.each([
      [null, "zh", "首页", "zh-CN"],
      ['{"language":"de"}', "de", "Start", "de"],
      ['{"language":"zh-TW"}', "zh-TW", "首頁", "zh-TW"],
      ['{"theme":"dark"}', "zh", "首页", "zh-CN"],
      ['{"language":"xx"}', "xx", "Home", "en"],
    ])("with %s stored starts in %s", async (stored, code, home, documentLang) => {
      document.documentElement.lang = "";
      const fresh = await startWith(stored);
      expect(fresh).not.toBe(i18n);
      expect(fresh.language).toBe(code);
      expect(fresh.t("nav.home")).toBe(home);
      expect(document.documentElement.lang).toBe(documentLang);
      await fresh.changeLanguage("ja");
      expect(document.documentElement.lang).toBe("ja");
    });

    it("starts in 'zh' when the stored settings are not JSON", async () => {
      const error = vi.spyOn(console, "error").mockImplementation(() => {});
      try {
        const fresh = await startWith("not json");
        expect(fresh.language).toBe("zh");
        expect(error).toHaveBeenCalledWith("Failed to parse saved language:", expect.any(SyntaxError));
      } finally {
        error.mockRestore();
      }
    });
  });
});
