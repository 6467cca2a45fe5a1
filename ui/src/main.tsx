// The page's entry module. Importing the translation set-up registers the nine tables and picks
// the start language before anything renders; then the root render starts the page.
import "./i18n";
import "./styles/app.css";
import { renderRoot } from "./app/root";

// `npm run dev` serves the page to a plain browser, where no native side injects the bridge:
// the fake bridge answers instead. A release build drops this branch and the fake bridge with it.
if (import.meta.env.DEV && !window.__TIDEWICK__) {
  const { installFakeBridge } = await import("./dev/fakeBridge");
  installFakeBridge();
}

renderRoot();
