// The page's translation set-up. Importing this module registers the nine compiled-in tables
// and picks the start language, so texts can be looked up synchronously from the first render.

import i18next from "i18next";
import { initReactI18next } from "react-i18next";

import de from "./locales/de";
import en from "./locales/en";
import es from "./locales/es";
import fr from "./locales/fr";
import ja from "./locales/ja";
import ko from "./locales/ko";
import pt from "./locales/pt";
import zh from "./locales/zh";
import zhTW from "./locales/zh-TW";

/** The nine interface languages, in the order the language selector lists them. */
export const languages = ["en", "zh", "zh-TW", "es", "fr", "de", "ja", "pt", "ko"] as const;

export type LanguageCode = (typeof languages)[number];

/** The tables under their codes, in the order of `languages`. */
export const tables = {
  en,
  zh,
  "zh-TW": zhTW,
  es,
  fr,
  de,
  ja,
  pt,
  ko,
} as const satisfies Record<LanguageCode, object>;

/** The language the page starts in when nothing usable is stored. */
export const defaultStartLanguage = "zh";

/**
 * The start language: the `language` field of the stored "appSettings" record, or "zh" when there
 * is no record, the record has no usable `language`, or it is not valid JSON (which is also
 * written to the console).
 */
export function readStartLanguage(storage: Pick<Storage, "getItem"> | null | undefined): string {
  let saved: string | null = null;
  try {
    saved = storage?.getItem("appSettings") ?? null;
  } catch {
    // Storage that cannot be read counts as nothing stored.
    return defaultStartLanguage;
  }
  if (saved === null) return defaultStartLanguage;
  try {
    const record: unknown = JSON.parse(saved);
    const language =
      typeof record === "object" && record !== null
        ? (record as { language?: unknown }).language
        : undefined;
    return typeof language === "string" && language !== "" ? language : defaultStartLanguage;
  } catch (error) {
    console.error("Failed to parse saved language:", error);
    return defaultStartLanguage;
  }
}

function pageStorage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

/**
 * The document's language tag for the language whose table is in use ("zh" is the simplified
 * script of mainland China). The web view picks the fonts of Chinese, Japanese and Korean text by
 * it (the shared characters have their own shapes in each), and a screen reader picks its voice.
 */
function documentLanguage(resolved: string | undefined): string {
  return resolved === "zh" ? "zh-CN" : (resolved ?? "en");
}

const i18n = i18next.createInstance();

// Registered before the set-up, which announces the start language too.
i18n.on("languageChanged", () => {
  if (typeof document !== "undefined") document.documentElement.lang = documentLanguage(i18n.resolvedLanguage);
});

void i18n.use(initReactI18next).init({
  resources: Object.fromEntries(languages.map((code) => [code, { translation: tables[code] }])),
  lng: readStartLanguage(pageStorage()),
  // "zh-TW" is looked up in "zh-TW", then "zh"; every language ends in "en".
  fallbackLng: "en",
  load: "all",
  // Keys are "namespace.name"; a colon has no meaning, so a misspelt key shows whole.
  nsSeparator: false,
  keySeparator: ".",
  // Values are inserted as they are; React shows the result as text, never as markup.
  // A variable that is not passed at all inserts nothing, like one passed as null or undefined.
  interpolation: { escapeValue: false },
  missingInterpolationHandler: () => "",
  initAsync: false,
  react: { useSuspense: false },
});

export { i18n };
export default i18n;
