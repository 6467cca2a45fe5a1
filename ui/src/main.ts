// A first page that exercises the native bridge: it shows the application's version and today's
// token totals. The full interface replaces it.
import "./style.css";
import { app, invoke } from "./platform";

interface Totals {
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
}

function row(label: string): HTMLElement {
  const item = document.createElement("p");
  const name = document.createElement("span");
  name.className = "label";
  name.textContent = `${label}: `;
  const value = document.createElement("span");
  value.className = "value";
  value.textContent = "…";
  item.append(name, value);
  return item;
}

function show(item: HTMLElement, text: string, failed = false): void {
  const value = item.querySelector(".value");
  if (value) value.textContent = text;
  item.classList.toggle("error", failed);
}

const root = document.getElementById("root");
if (!root) throw new Error("Root element not found");

const heading = document.createElement("h1");
heading.textContent = "Tidewick";
const version = row("Version");
const usage = row("Today");
root.append(heading, version, usage);

app.getVersion().then(
  (v) => show(version, v),
  (error: string) => show(version, error, true),
);

invoke<{ totals: Totals }>("get_usage_stats", { range: "today", granularity: null }).then(
  ({ totals }) =>
    show(
      usage,
      `input ${totals.inputTokens}, output ${totals.outputTokens}, cache read ${totals.cacheReadTokens}`,
    ),
  (error: string) => {
    console.error("Failed to fetch usage stats:", error);
    show(usage, error, true);
  },
);
