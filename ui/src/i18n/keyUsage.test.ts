import { describe, expect, it } from "vitest";

import en from "./locales/en";

// Every key a component looks up must exist in the English table, the last one in every lookup
// order; otherwise the page would show the key itself. The page's sources are read as text, so
// pages added later are checked without changes here.

interface KeyUse {
  key: string;
  line: number;
  /** True when the key is the fixed start of a template (`settings.languages.${code}`). */
  prefix: boolean;
}

const stringBody = String.raw`((?:\\.|(?!\1)[^\\\r\n])*)`;
// t("key"), t('key'), t(`key`), also as i18n.t(...) — not split(...) or format(...).
const lookupCall = new RegExp(String.raw`(?<![\w$])t\(\s*(["'\x60])` + stringBody + String.raw`\1`, "g");
// labelKey: "nav.home", titleKey="notifications.title", i18nKey={"x.y"} and the like.
const keyField = new RegExp(
  String.raw`(?<![\w$])\w*Key["']?\s*[:=]\s*\{?\s*(["'\x60])` + stringBody + String.raw`\1`,
  "g",
);

const namespaces = new Set(Object.keys(en));
const dotted = /^[A-Za-z][\w-]*(\.[\w-]+)+$/;

function findKeyUses(source: string): KeyUse[] {
  const uses: KeyUse[] = [];
  const lineAt = (index: number) => source.slice(0, index).split("\n").length;
  const add = (raw: string, index: number, quote: string) => {
    const template = quote === "`" ? raw.indexOf("${") : -1;
    uses.push({
      key: template >= 0 ? raw.slice(0, template) : raw,
      line: lineAt(index),
      prefix: template >= 0,
    });
  };
  for (const m of source.matchAll(lookupCall)) add(m[2], m.index, m[1]);
  for (const m of source.matchAll(keyField)) {
    // Other fields named "...Key" hold API keys, storage keys and such: only a value that reads
    // as a translation key (a known namespace, a full stop, a name) is one.
    const value = m[2];
    const head = value.split(".")[0];
    const candidate = value.includes("${") ? value.slice(0, value.indexOf("${")) : value;
    if (namespaces.has(head) && (dotted.test(candidate) || candidate.endsWith("."))) {
      add(value, m.index, m[1]);
    }
  }
  return uses.sort((a, b) => a.line - b.line);
}

function englishKeys(table: object, prefix = ""): string[] {
  return Object.entries(table).flatMap(([name, value]) =>
    typeof value === "object" ? englishKeys(value, `${prefix}${name}.`) : [`${prefix}${name}`],
  );
}

// The page's own sources: everything under src except tests, test helpers and the tables.
const sources = import.meta.glob<string>(
  [
    "../**/*.{ts,tsx,js,jsx}",
    "!../**/*.d.ts",
    "!../**/*.{test,spec}.{ts,tsx,js,jsx}",
    "!../**/{test,tests,__tests__}/**",
    "!./**",
  ],
  { query: "?raw", import: "default", eager: true },
);

describe("keys the page looks up", () => {
  it("finds literal keys in the forms components use", () => {
    const source = [
      `const { t } = useTranslation();`,
      `toast.success(t("toast.screenshotSuccess"), { description: t('toast.screenshotDesc') });`,
      `i18n.t("models.modelSwitched", { name: model.name });`,
      `const items = [{ path: "/home", icon: "🏠", labelKey: "nav.home" }];`,
      `<h3 titleKey="notifications.claudeNotificationsTitle" />`,
      `{languages.map((c) => <option key={c}>{t(\`settings.languages.\${c}\`)}</option>)}`,
      `const apiKey = "sk-or-v1.abc"; const storageKey = "appSettings";`,
      `path.split("a.b"); format("x.y"); t(label); t(\`usage.title\`);`,
      `const { descKey } = row; const k = { descKey: "settings.autoStartDesc" };`,
    ].join("\n");
    expect(findKeyUses(source)).toEqual([
      { key: "toast.screenshotSuccess", line: 2, prefix: false },
      { key: "toast.screenshotDesc", line: 2, prefix: false },
      { key: "models.modelSwitched", line: 3, prefix: false },
      { key: "nav.home", line: 4, prefix: false },
      { key: "notifications.claudeNotificationsTitle", line: 5, prefix: false },
      { key: "settings.languages.", line: 6, prefix: true },
      { key: "usage.title", line: 8, prefix: false },
      { key: "settings.autoStartDesc", line: 9, prefix: false },
    ]);
  });

  it("scans the page's sources, not its tests or tables", () => {
    const files = Object.keys(sources);
    expect(files.length).toBeGreaterThan(0);
    expect(files.filter((f) => /\.test\.|\/i18n\//.test(f.replace(/^\.\.\//, "src/")))).toEqual([]);
  });

  it("finds every looked-up key in the English table", () => {
    const known = englishKeys(en);
    const missing: string[] = [];
    for (const [file, source] of Object.entries(sources)) {
      for (const use of findKeyUses(source)) {
        const found = use.prefix
          ? known.some((key) => key.startsWith(use.key))
          : known.includes(use.key);
        if (!found) missing.push(`${file.replace(/^\.\.\//, "src/")}:${use.line}: ${use.key}${use.prefix ? "…" : ""}`);
      }
    }
    expect(missing).toEqual([]);
  });
});
