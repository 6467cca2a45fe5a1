import { describe, expect, it } from "vitest";

import { languages, tables } from "./index";

// The row list every table follows: namespaces in order, each with its keys in order.
const rows: [string, string][] = [
  ["nav", "home models usage memory notifications settings"],
  ["common", "save cancel edit delete refresh copy launch"],
  [
    "toast",
    "saved error copied autoStartEnabled autoStartDisabled settingsFailed launchSuccess " +
      "launchFailed screenshotSuccess screenshotDesc screenshotFailed checkingUpdate " +
      "alreadyLatestVersion updateFound downloadStarted downloadComplete installingUpdate " +
      "updateCheckFailed updateSuccess",
  ],
  [
    "home",
    "todayUsage dailyActivity inputTokens outputTokens cacheTokens setupModel launchClaude " +
      "launching screenshot screenshotting featureRequest github contact share",
  ],
  [
    "models",
    "title provider apiKey apiKeyPlaceholder baseUrl modelName modelNamePlaceholder currentModel " +
      "selectModel noModels openrouter custom saveConfig useModel usingModel useModelNamed usingModelNamed " +
      "show hide " +
      "ccrInstalled ccrNotInstalled installCcr installing installingCcr installingCcrDesc " +
      "ccrInstallSuccess ccrInstallFailed ccrInstallFailedTitle ccrInstallFailedDesc " +
      "ccrManualStep1 ccrManualStep1Cmd ccrManualStep2 ccrManualStep2Cmd ccrManualStep3 " +
      "ccrManualStep3Cmd copyCommand commandCopied configSaved configSyncedToCcr " +
      "configSyncedToClaude saveFailed modelSwitched reopenClaude saveModelFailed " +
      "useOfficialMode switchedToOfficialMode reopeningClaude reopenFailed " +
      "switchToOfficialModeFailed apiKeyRequired pleaseSetApiKeyFirst",
  ],
  [
    "usage",
    "title timeRange last5hours today last7days thisweek thismonth alltime totalUsage tokens " +
      "date input output cache inputTokens outputTokens cacheTokens heatmapTitle less more " +
      "noActivity chartName chartSummary chartNoSeries seriesInput seriesOutput seriesCacheRead",
  ],
  [
    "memory",
    "title projectMemory personalMemory edit cancel whatClaudeDid howImplemented futureNotes " +
      "userRequirements userPreferences workHabits communicationStyle technicalBackground " +
      "placeholder projectSaved personalSaved jsonError",
  ],
  [
    "notifications",
    "title permissionRequired permissionDesc requestPermission claudeNotificationsTitle " +
      "claudeNotificationsDesc taskCompletionsTitle taskCompletionsDesc permissionGranted " +
      "permissionDenied requestPermissionFailed notificationEnabled notificationDisabled " +
      "configFailed testNotificationBody testTaskCompletionBody",
  ],
  [
    "settings",
    "title autoLaunchTitle autoLaunchDesc themeTitle themeDesc themeLight themeDark themeSystem " +
      "languageTitle languageDesc autoUpdateTitle autoUpdateDesc checkUpdateTitle currentVersion " +
      "newVersionAvailable alreadyLatestVersion updateFound updateCheckFailed noUpdateAvailable " +
      "installFailed installAndRestart installing readOnlyFileSystemError " +
      "moveToApplicationsFolder installToWritablePrefix autoStartTitle autoStartDesc " +
      "languages.en languages.zh languages.zh-TW languages.es languages.fr languages.de " +
      "languages.ja languages.pt languages.ko",
  ],
];

const allKeys = rows.flatMap(([ns, names]) => names.split(" ").map((name) => `${ns}.${name}`));

// The twelve keys only "en" and "zh" hold.
const onlyInFullTables = [
  "ccrInstallFailedTitle",
  "ccrInstallFailedDesc",
  "ccrManualStep1",
  "ccrManualStep1Cmd",
  "ccrManualStep2",
  "ccrManualStep2Cmd",
  "ccrManualStep3",
  "ccrManualStep3Cmd",
  "copyCommand",
  "commandCopied",
  "apiKeyRequired",
  "pleaseSetApiKeyFirst",
].map((name) => `models.${name}`);

// Keys that no page shows; they are part of every table all the same.
const notShown = [
  "nav.memory",
  ...["cancel", "edit", "delete", "refresh", "copy", "launch"].map((k) => `common.${k}`),
  ...[
    "saved",
    "error",
    "copied",
    "screenshotFailed",
    "checkingUpdate",
    "alreadyLatestVersion",
    "updateFound",
    "downloadStarted",
    "downloadComplete",
    "installingUpdate",
    "updateCheckFailed",
  ].map((k) => `toast.${k}`),
  ...[
    "currentModel",
    "selectModel",
    "noModels",
    "custom",
    "saveConfig",
    "ccrInstallFailed",
    "configSaved",
    "configSyncedToCcr",
    "configSyncedToClaude",
    "saveFailed",
    "reopenClaude",
  ].map((k) => `models.${k}`),
  ...["totalUsage", "tokens", "date", "input", "output", "cache"].map((k) => `usage.${k}`),
  ...[
    "whatClaudeDid",
    "howImplemented",
    "futureNotes",
    "userRequirements",
    "userPreferences",
    "workHabits",
    "communicationStyle",
    "technicalBackground",
    "placeholder",
  ].map((k) => `memory.${k}`),
  "settings.updateFound",
  "settings.updateCheckFailed",
];

// The variable each text carries; every other text carries none.
const variables: Record<string, string | string[]> = {
  "toast.settingsFailed": "error",
  "toast.launchFailed": "error",
  "models.saveModelFailed": "error",
  "models.reopenFailed": "error",
  "models.switchToOfficialModeFailed": "error",
  "notifications.requestPermissionFailed": "error",
  "notifications.configFailed": "error",
  "settings.installFailed": "error",
  "toast.updateSuccess": "version",
  "settings.newVersionAvailable": "version",
  "models.modelSwitched": "name",
  "models.useModelNamed": "name",
  "models.usingModelNamed": "name",
  "toast.screenshotFailed": "error",
  "toast.screenshotDesc": "pasteKeys",
  "usage.chartSummary": ["range", "totals"],
  "toast.updateCheckFailed": "error",
  "toast.updateFound": "version",
  "toast.downloadStarted": "size",
  "models.saveFailed": "error",
  "settings.updateFound": "version",
  "settings.updateCheckFailed": "error",
};

/** Every text of a table under its full key, in table order. */
function flatten(table: object, prefix = ""): [string, unknown][] {
  return Object.entries(table).flatMap(([name, value]) =>
    typeof value === "object" && value !== null
      ? flatten(value, `${prefix}${name}.`)
      : [[`${prefix}${name}`, value] as [string, unknown]],
  );
}

const flat = Object.fromEntries(
  languages.map((code) => [code, Object.fromEntries(flatten(tables[code]))]),
) as Record<(typeof languages)[number], Record<string, string>>;

const full = ["en", "zh"] as const;
const reduced = ["zh-TW", "es", "fr", "de", "ja", "pt", "ko"] as const;

describe("table structure", () => {
  it("registers the nine languages in the selector's order", () => {
    expect(languages).toEqual(["en", "zh", "zh-TW", "es", "fr", "de", "ja", "pt", "ko"]);
    expect(Object.keys(tables)).toEqual(languages);
  });

  it("holds the row list, 193 keys in 'en' and 'zh' and 181 in the seven others", () => {
    expect(allKeys).toHaveLength(193);
    const reducedKeys = allKeys.filter((key) => !onlyInFullTables.includes(key));
    expect(reducedKeys).toHaveLength(181);
    for (const code of full) {
      expect(flatten(tables[code]).map(([key]) => key), code).toEqual(allKeys);
    }
    for (const code of reduced) {
      expect(flatten(tables[code]).map(([key]) => key), code).toEqual(reducedKeys);
    }
  });

  it("keeps the namespaces in order with the Part's count per namespace", () => {
    const counts = { nav: 6, common: 7, toast: 19, home: 14, models: 51, usage: 27, memory: 17, notifications: 16, settings: 36 };
    for (const code of languages) {
      expect(Object.keys(tables[code]), code).toEqual(Object.keys(counts));
      for (const [ns, count] of Object.entries(counts)) {
        const n = allKeys.filter((k) => k.startsWith(`${ns}.`)).length;
        expect(n, ns).toBe(count);
        const inTable = Object.keys(flat[code]).filter((k) => k.startsWith(`${ns}.`)).length;
        expect(inTable, `${code} ${ns}`).toBe(ns === "models" && code !== "en" && code !== "zh" ? 39 : count);
      }
    }
  });

  it("keeps the 46 keys that no page shows in every table", () => {
    expect(notShown).toHaveLength(46);
    for (const code of languages) {
      for (const key of notShown) expect(flat[code], code).toHaveProperty([key]);
    }
  });

  it("holds plain one-line texts under well-formed keys", () => {
    const bad: string[] = [];
    for (const code of languages) {
      for (const [key, text] of Object.entries(flat[code])) {
        const plain =
          typeof text === "string" &&
          text !== "" &&
          text.trim() === text &&
          !/[\r\n\\<>]|&[a-z]+;|\$t\(/.test(text);
        const wellFormed = /^[a-z][A-Za-z0-9]*\.(languages\.[a-z]{2}(-[A-Z]{2})?|[a-z][A-Za-z0-9]*)$/.test(key);
        if (!plain || !wellFormed) bad.push(`${code} ${key}: ${String(text)}`);
      }
    }
    expect(bad).toEqual([]);
  });
});

describe("texts the translations must keep", () => {
  it("carries exactly the Part's variables in every table", () => {
    for (const code of languages) {
      for (const [key, text] of Object.entries(flat[code])) {
        const found = [...text.matchAll(/\{\{\s*([^}]*?)\s*\}\}/g)].map((m) => m[1]);
        expect(found, `${code} ${key}`).toEqual(variables[key] ? [variables[key]].flat() : []);
      }
    }
  });

  it("puts a 'v' before every version", () => {
    for (const code of languages) {
      for (const [key, text] of Object.entries(flat[code])) {
        if (text.includes("{{version}}")) expect(text, `${code} ${key}`).toContain("v{{version}}");
      }
    }
  });

  it("writes each language's separator before the error", () => {
    const separator: Record<string, string> = { zh: ": ", "zh-TW": "：", ja: "：", fr: " : " };
    for (const code of languages) {
      for (const [key, text] of Object.entries(flat[code])) {
        const at = text.indexOf("{{error}}");
        if (at < 0) continue;
        const sep = separator[code] ?? ": ";
        expect(text.slice(0, at).endsWith(sep), `${code} ${key}: ${text}`).toBe(true);
        if (sep !== " : ") expect(text.slice(0, at).endsWith(` ${sep}`), `${code} ${key}`).toBe(false);
      }
    }
  });

  it.each([
    ["zh", "启动 Tidewick 时自动打开 Claude Code", "系统启动时自动运行 Tidewick"],
    ["zh-TW", "啟動 Tidewick 時自動開啟 Claude Code", "系統啟動時自動執行 Tidewick"],
    ["es", "Abrir automáticamente Claude Code al iniciar Tidewick", "Ejecutar automáticamente Tidewick cuando se inicie el sistema"],
    ["fr", "Ouvrir automatiquement Claude Code lors du lancement de Tidewick", "Exécuter automatiquement Tidewick au démarrage du système"],
    ["de", "Claude Code automatisch öffnen beim Start von Tidewick", "Tidewick automatisch beim Systemstart ausführen"],
    ["ja", "Tidewick の起動時に Claude Code を自動的に開く", "システム起動時に Tidewick を自動的に実行"],
    ["pt", "Abrir automaticamente Claude Code ao iniciar Tidewick", "Executar automaticamente Tidewick quando o sistema iniciar"],
    ["ko", "Tidewick 실행 시 자동으로 Claude Code 열기", "시스템 시작 시 Tidewick를 자동으로 실행"],
  ] as const)("names the application in the two settings texts of %s", (code, autoLaunch, autoStart) => {
    expect(flat[code]["settings.autoLaunchDesc"]).toBe(autoLaunch);
    expect(flat[code]["settings.autoStartDesc"]).toBe(autoStart);
  });

  it.each([
    ["ja", "models.modelSwitched", "{{name}} に切り替えました"],
    ["ko", "models.modelSwitched", "{{name}}(으)로 전환됨"],
    ["de", "toast.updateSuccess", "Erfolgreich auf v{{version}} aktualisiert"],
    ["ja", "toast.updateSuccess", "v{{version}} に正常に更新されました"],
    ["ko", "toast.updateSuccess", "v{{version}}(으)로 성공적으로 업데이트되었습니다"],
    ["zh", "toast.settingsFailed", "设置失败: {{error}}"],
    ["zh-TW", "toast.settingsFailed", "設定失敗：{{error}}"],
    ["ja", "toast.settingsFailed", "設定に失敗しました：{{error}}"],
    ["fr", "toast.launchFailed", "Échec du lancement : {{error}}"],
  ] as const)("keeps the given %s text of %s", (code, key, text) => {
    expect(flat[code][key]).toBe(text);
  });

  it("keeps the visible word of a model's Use button in the name that adds the model", () => {
    const pairs = [
      ["models.useModelNamed", "models.useModel"],
      ["models.usingModelNamed", "models.usingModel"],
    ] as const;
    for (const code of languages) {
      for (const [named, visible] of pairs) {
        expect(flat[code][named].toLowerCase(), `${code} ${named}`).toContain(flat[code][visible].toLowerCase());
      }
    }
  });

  it("names the nine languages alike in every table", () => {
    const names = {
      en: "English",
      zh: "简体中文",
      "zh-TW": "繁體中文",
      es: "Español",
      fr: "Français",
      de: "Deutsch",
      ja: "日本語",
      pt: "Português",
      ko: "한국어",
    };
    for (const code of languages) expect(tables[code].settings.languages, code).toEqual(names);
  });

  it("leaves product names, commands and paths as they are", () => {
    for (const code of languages) {
      expect(flat[code]["home.github"]).toBe("GitHub");
      expect(flat[code]["models.openrouter"]).toBe("OpenRouter");
    }
    for (const code of ["zh", "zh-TW", "es"] as const) expect(flat[code]["models.apiKey"]).toBe("API Key");
    for (const code of ["zh", "zh-TW"] as const) {
      expect(flat[code]["models.baseUrl"]).toBe("Base URL");
      expect(flat[code]["models.modelName"]).toBe("Model Name");
    }
    for (const n of [1, 2, 3]) {
      expect(flat.zh[`models.ccrManualStep${n}Cmd`]).toBe(flat.en[`models.ccrManualStep${n}Cmd`]);
    }
    // A name in an English text stands unchanged in every translation of that text.
    const names = ["Claude Code", "Claude", "CCR", "{{pasteKeys}}", "JSON", "~/.claude/settings.json", "/Applications/", "⚠️", "Tidewick", "npm", "make install PREFIX=~/.local"];
    for (const code of languages) {
      for (const [key, text] of Object.entries(flat[code])) {
        for (const name of names) {
          if (flat.en[key].includes(name)) expect(text, `${code} ${key}`).toContain(name);
        }
      }
    }
  });

  it("translates the seven other languages rather than copying the English", () => {
    for (const code of reduced) {
      const same = Object.entries(flat[code]).filter(
        ([key, text]) => text === flat.en[key] && !key.startsWith("settings.languages."),
      );
      // Names and short technical words may read alike; whole sentences may not.
      expect(same.filter(([, text]) => text.split(" ").length > 2), code).toEqual([]);
    }
  });
});
