// The application state shared by every page: the theme, the API record, the notification
// switches, the application settings and the memory notes. The theme and the two records live in
// local storage and are written after every change (and once at start, so a first start leaves
// the defaults stored); the API key lives only in the protected key store.
import {
  createContext,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type Dispatch,
  type ReactNode,
  type SetStateAction,
} from "react";
import { useTranslation } from "react-i18next";

import { keyStore } from "../platform";
import {
  DEFAULT_API_CONFIG,
  DEFAULT_APP_SETTINGS,
  DEFAULT_NOTIFICATION_SETTINGS,
  DEFAULT_THEME,
  demoMemoryData,
  type ApiConfig,
  type AppSettings,
  type MemoryData,
  type NotificationSettings,
} from "./defaults";
import { readObject, readText, writeText } from "./storage";

export interface AppContextValue {
  /** "light", "dark" or "system"; a stored text is taken as it is. */
  theme: string;
  setTheme: Dispatch<SetStateAction<string>>;
  apiConfig: ApiConfig;
  setApiConfig: Dispatch<SetStateAction<ApiConfig>>;
  notificationSettings: NotificationSettings;
  setNotificationSettings: Dispatch<SetStateAction<NotificationSettings>>;
  appSettings: AppSettings;
  setAppSettings: Dispatch<SetStateAction<AppSettings>>;
  memoryData: MemoryData;
  setMemoryData: Dispatch<SetStateAction<MemoryData>>;
}

const AppContext = createContext<AppContextValue | null>(null);

export function useAppContext(): AppContextValue {
  const value = useContext(AppContext);
  if (value === null) throw new Error("useAppContext must be used within AppProvider");
  return value;
}

// A stored record replaces the default whole: fields it lacks are not taken from the default.
function initialAppSettings(): AppSettings {
  return (readObject("appSettings") as AppSettings | undefined) ?? { ...DEFAULT_APP_SETTINGS };
}

// The API key never comes from local storage, except from a record written before the key moved
// to the key store: that key is taken over here and moved to the store by the first save.
function initialApiConfig(): ApiConfig {
  const stored = readObject("apiConfig");
  if (stored === undefined) return { ...DEFAULT_API_CONFIG };
  const { apiKey: legacyKey, ...rest } = stored;
  return { ...rest, apiKey: typeof legacyKey === "string" ? legacyKey : "" } as ApiConfig;
}

function applyThemeAttribute(theme: string): void {
  const root = document.documentElement;
  if (theme === "light" || theme === "dark") root.setAttribute("data-theme", theme);
  else root.removeAttribute("data-theme");
}

export function AppProvider({ children }: { children: ReactNode }) {
  const { i18n } = useTranslation();
  const [theme, setTheme] = useState<string>(() => readText("theme") ?? DEFAULT_THEME);
  const [apiConfig, setApiConfig] = useState<ApiConfig>(initialApiConfig);
  const [notificationSettings, setNotificationSettings] = useState<NotificationSettings>(() => ({
    ...DEFAULT_NOTIFICATION_SETTINGS,
  }));
  const [appSettings, setAppSettings] = useState<AppSettings>(initialAppSettings);
  const [memoryData, setMemoryData] = useState<MemoryData>(demoMemoryData);

  // The key the store holds as far as this page knows, and whether this page has written it.
  const storedKey = useRef("");
  const keyWritten = useRef(false);

  useEffect(() => {
    writeText("theme", theme);
    applyThemeAttribute(theme);
  }, [theme]);

  useEffect(() => {
    const { apiKey, ...withoutKey } = apiConfig;
    writeText("apiConfig", JSON.stringify(withoutKey));
    const key = typeof apiKey === "string" ? apiKey : "";
    if (key === storedKey.current) return;
    // On failure the key stays in memory for this page's life; it is never written elsewhere.
    storedKey.current = key;
    keyWritten.current = true;
    if (key === "") {
      keyStore.delete().catch((error: unknown) => console.error("Failed to delete the API key:", error));
    } else {
      keyStore.set(key).catch((error: unknown) => console.error("Failed to store the API key:", error));
    }
  }, [apiConfig]);

  useEffect(() => {
    // A key this page has already written (typed, or moved from an old record) is newer than
    // whatever the store would answer.
    if (keyWritten.current) return;
    let current = true;
    keyStore.get().then(
      (key) => {
        if (!current || keyWritten.current || typeof key !== "string" || key === "") return;
        storedKey.current = key;
        setApiConfig((config) => ({ ...config, apiKey: key }));
      },
      (error: unknown) => console.error("Failed to read the API key:", error),
    );
    return () => {
      current = false;
    };
  }, []);

  useEffect(() => {
    writeText("appSettings", JSON.stringify(appSettings));
    const language = appSettings.language;
    if (typeof language === "string" && language !== "" && language !== i18n.language) {
      void i18n.changeLanguage(language);
    }
  }, [appSettings, i18n]);

  const value = useMemo<AppContextValue>(
    () => ({
      theme,
      setTheme,
      apiConfig,
      setApiConfig,
      notificationSettings,
      setNotificationSettings,
      appSettings,
      setAppSettings,
      memoryData,
      setMemoryData,
    }),
    [theme, apiConfig, notificationSettings, appSettings, memoryData],
  );

  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}
