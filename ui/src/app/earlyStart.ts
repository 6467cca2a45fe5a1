// The entry module's first import: it runs before the translation tables, React and the pages are
// evaluated, so today's request is on its way while they are.
import { requestTodayEarly } from "../pages/home/todayUsage";

// `npm run dev` serves the page to a plain browser, where no native side injects the bridge:
// the fake bridge answers instead. A release build drops this branch and the fake bridge with it.
if (import.meta.env.DEV && !window.__TIDEWICK__) {
  const { installFakeBridge } = await import("../dev/fakeBridge");
  installFakeBridge();
}

// The window opens at "/", which the routes would send on to "/home" only in a second render;
// going there before the first render puts Home itself in the first frame.
if (location.pathname === "/") history.replaceState(history.state, "", `/home${location.search}${location.hash}`);
if (location.pathname === "/home") requestTodayEarly();
