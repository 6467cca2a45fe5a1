// The page's entry module. Importing the translation set-up registers the nine tables and picks
// the start language before anything renders; then today's figures are asked for and the root
// render starts the page.
import "./i18n";
import "./styles/app.css";
import { renderRoot } from "./app/root";
import { requestTodayEarly } from "./pages/home/todayUsage";
import { BUILD_OS } from "./utils/keyNames";

// `npm run dev` serves the page to a plain browser, where no native side injects the bridge:
// the fake bridge answers instead. A release build drops this branch and the fake bridge with it.
if (import.meta.env.DEV && !window.__TIDEWICK__) {
  const { installFakeBridge } = await import("./dev/fakeBridge");
  installFakeBridge();
}

// The stylesheet picks the font names of the build's system by this attribute.
document.documentElement.dataset.os = BUILD_OS;

// The window opens at "/", which the routes would send on to "/home" only in a second render;
// going there before the first render puts Home itself in the first frame. Today's figures are
// asked for before that render, so that the answer is on its way while the page renders and
// paints, and Home shows it in its first frames.
if (location.pathname === "/") history.replaceState(history.state, "", `/home${location.search}${location.hash}`);
if (location.pathname === "/home") requestTodayEarly();
renderRoot();
