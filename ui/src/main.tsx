// The page's entry module. Its first import asks for today's figures (in a development build,
// after installing the fake bridge); importing the translation set-up registers the nine tables
// and picks the start language before anything renders; then the root render starts the page.
import "./app/earlyStart";
import "./i18n";
import "./styles/app.css";
import { renderRoot } from "./app/root";
import { earlyTodayAnswered } from "./pages/home/todayUsage";
import { BUILD_OS } from "./utils/keyNames";

// The stylesheet picks the font names of the build's system by this attribute.
document.documentElement.dataset.os = BUILD_OS;

// The answer to today's request is usually in by now, but it is handled only once this module
// yields: a short wait lets Home's first render show the figures instead of committing them
// again in a frame of their own, after a frame without them may already have been painted.
await earlyTodayAnswered();
renderRoot();
