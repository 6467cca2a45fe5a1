// Starts the page in a test as a fresh page load would: local storage as given, the address at
// `path`, the translation set-up's start language taken again from storage, and the fake bridge
// standing in for the native side. The real router, state, App root and toaster are rendered,
// with a probe that hands the test the application state.
import { act, render, type RenderResult } from "@testing-library/react";
import { StrictMode } from "react";
import { BrowserRouter } from "react-router";
import { Toaster, toast } from "sonner";

import { App } from "../app/App";
import { FakeBridge } from "../dev/fakeBridge";
import i18n, { readStartLanguage } from "../i18n";
import { AppProvider, useAppContext, type AppContextValue } from "../state/AppProvider";

export interface PageOptions {
  path?: string;
  storage?: Record<string, string>;
  bridge?: FakeBridge;
  strict?: boolean;
}

export interface Page extends RenderResult {
  bridge: FakeBridge;
  /** The application state as the last render saw it. */
  state: () => AppContextValue;
  /** Goes to another address as the browser's history would (no sidebar link needed). */
  go: (path: string) => void;
}

export function installBridge(bridge: FakeBridge): void {
  Object.defineProperty(window, "__TIDEWICK__", { value: bridge, configurable: true, writable: true });
}

export async function startPage(options: PageOptions = {}): Promise<Page> {
  const bridge = options.bridge ?? new FakeBridge();
  installBridge(bridge);
  localStorage.clear();
  for (const [key, value] of Object.entries(options.storage ?? {})) localStorage.setItem(key, value);
  document.documentElement.removeAttribute("data-theme");
  window.history.replaceState(null, "", options.path ?? "/");
  await i18n.changeLanguage(readStartLanguage(localStorage));
  // The toast library keeps its toasts for the whole test file; a new page starts without any.
  toast.dismiss();

  let state: AppContextValue | undefined;
  function Probe() {
    state = useAppContext();
    return null;
  }
  const tree = (
    <BrowserRouter>
      <AppProvider>
        <App />
        <Toaster position="top-center" richColors />
        <Probe />
      </AppProvider>
    </BrowserRouter>
  );
  const result = render(options.strict ? <StrictMode>{tree}</StrictMode> : tree);
  // Let the answers of the start-up calls arrive.
  await act(async () => {});
  return {
    ...result,
    bridge,
    state: () => {
      if (!state) throw new Error("the page has not rendered");
      return state;
    },
    go: (path: string) =>
      act(() => {
        window.history.pushState(null, "", path);
        window.dispatchEvent(new PopStateEvent("popstate"));
      }),
  };
}

/** Runs a state change the way a page would, and lets its effects and answers settle. */
export async function change(fn: () => void): Promise<void> {
  await act(async () => fn());
}
