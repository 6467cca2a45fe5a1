// The root render: the router, the application state, the App root and the toaster, rendered in
// strict mode into the page document's one element with the id "root".
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { Toaster } from "sonner";

import { startDailyReport } from "../analytics/dailyReport";
import { AppProvider } from "../state/AppProvider";
import { App } from "./App";

/** Everything below the router: the state, the App root and the toaster beside it. */
export function AppTree() {
  return (
    <AppProvider>
      <App />
      {/* Rich colours: success green, error red, info blue; the library's 4,000 ms and three visible toasts. */}
      <Toaster position="top-center" richColors />
    </AppProvider>
  );
}

export function renderRoot(doc: Document = document): Root {
  const element = doc.getElementById("root");
  if (!element) throw new Error("Root element not found");
  void startDailyReport();
  const root = createRoot(element);
  // The first render runs now, inside the entry module, rather than in a task of its own after
  // it: the browser would otherwise draw a frame of the empty document first and the shell one
  // frame later.
  flushSync(() =>
    root.render(
      <StrictMode>
        <BrowserRouter>
          <AppTree />
        </BrowserRouter>
      </StrictMode>,
    ),
  );
  return root;
}
