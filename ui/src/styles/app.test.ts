// @vitest-environment node
import { describe, expect, it } from "vitest";

// The stylesheet is read as text from disk, since the test runner hands CSS imports over empty.
// The page's type set has no Node declarations (they would retype the timers for every page
// module), so the one function used is typed here.
const fsModule = "node:fs";
const { readFileSync } = (await import(fsModule)) as {
  readFileSync(path: URL, encoding: "utf8"): string;
};
const css = readFileSync(new URL("./app.css", import.meta.url), "utf8");

// A rule of the stylesheet: its selectors, the at-rule it sits in (if any), its declarations and
// its position, so that tests can check which of two equally specific rules comes later.
interface Rule {
  selectors: string[];
  media: string | null;
  decls: Map<string, string>;
  index: number;
}

// Enough of a CSS reader for our own stylesheet: comments removed, rules and one level of
// @media nesting, declarations split at the first colon. Data URIs hold no braces or semicolons
// outside their quotes, so a quote-aware split is all the values need.
function parse(text: string): Rule[] {
  const src = text.replace(/\/\*[\s\S]*?\*\//g, "");
  const rules: Rule[] = [];
  let pos = 0;

  function splitDecls(body: string): Map<string, string> {
    const decls = new Map<string, string>();
    let quote = "";
    let start = 0;
    const parts: string[] = [];
    for (let i = 0; i < body.length; i++) {
      const c = body[i];
      if (quote) {
        if (c === quote) quote = "";
      } else if (c === '"' || c === "'") {
        quote = c;
      } else if (c === ";") {
        parts.push(body.slice(start, i));
        start = i + 1;
      }
    }
    parts.push(body.slice(start));
    for (const part of parts) {
      const colon = part.indexOf(":");
      if (colon < 0) continue;
      decls.set(part.slice(0, colon).trim(), part.slice(colon + 1).replace(/\s+/g, " ").trim());
    }
    return decls;
  }

  function block(media: string | null, until: number): void {
    while (pos < until) {
      const open = src.indexOf("{", pos);
      if (open < 0 || open >= until) {
        pos = until;
        return;
      }
      const prelude = src.slice(pos, open).replace(/\s+/g, " ").trim();
      if (prelude.startsWith("@media")) {
        const end = matching(open);
        pos = open + 1;
        block(prelude.slice("@media".length).trim(), end);
        pos = end + 1;
      } else if (prelude.startsWith("@keyframes")) {
        pos = matching(open) + 1;
        rules.push({ selectors: [prelude], media, decls: new Map(), index: rules.length });
      } else {
        const close = src.indexOf("}", open);
        rules.push({
          selectors: prelude.split(",").map((s) => s.trim()),
          media,
          decls: splitDecls(src.slice(open + 1, close)),
          index: rules.length,
        });
        pos = close + 1;
      }
    }
  }

  function matching(open: number): number {
    let depth = 0;
    for (let i = open; i < src.length; i++) {
      if (src[i] === "{") depth++;
      else if (src[i] === "}" && --depth === 0) return i;
    }
    throw new Error("unbalanced braces");
  }

  block(null, src.length);
  return rules;
}

const rules = parse(css);

function find(selector: string, media: string | null = null): Rule[] {
  return rules.filter((r) => r.media === media && r.selectors.includes(selector));
}

function one(selector: string, media: string | null = null): Rule {
  const found = find(selector, media);
  expect(found, `rules for ${selector}${media ? ` in @media ${media}` : ""}`).toHaveLength(1);
  return found[0];
}

const light: Record<string, string> = {
  "--bg-primary": "#fff",
  "--bg-secondary": "#f9fafb",
  "--bg-tertiary": "#f3f4f6",
  "--text-primary": "#111827",
  "--text-secondary": "#6b7280",
  "--text-tertiary": "#9ca3af",
  "--border-color": "#e5e7eb",
  "--accent-blue": "#3b82f6",
  "--accent-green": "#10b981",
  "--accent-orange": "#f59e0b",
  "--shadow": "0 1px 3px 0 #0000001a",
};

const dark: Record<string, string> = {
  ...light,
  "--bg-primary": "#111827",
  "--bg-secondary": "#1f2937",
  "--bg-tertiary": "#374151",
  "--text-primary": "#f9fafb",
  "--text-secondary": "#d1d5db",
  "--border-color": "#374151",
  "--shadow": "0 1px 3px 0 #0000004d",
};

const SYSTEM_DARK = "(prefers-color-scheme: dark)";

// The tokens as one colour scheme sees them: light-dark(a, b) is a in the light scheme, b in the dark.
function tokens(rule: Rule, scheme: "light" | "dark"): Record<string, string> {
  const pick = (value: string) =>
    value.replace(/light-dark\(\s*([^,()]+?)\s*,\s*([^,()]+?)\s*\)/g, (_, l: string, d: string) => (scheme === "light" ? l : d));
  return Object.fromEntries(
    [...rule.decls].filter(([k]) => k.startsWith("--")).map(([k, v]) => [k, pick(v).toLowerCase()]),
  );
}

describe("colour tokens", () => {
  it.each([
    ["light set on the root", "light", light],
    ["dark set on the root", "dark", dark],
  ] as const)("%s", (_name, scheme, expected) => {
    expect(tokens(one(":root"), scheme)).toEqual(expected);
  });

  // The dark set by the system unless the light theme is chosen, and by the attribute.
  it.each([
    ["the system's preference without a theme", ":root", "light dark"],
    ["the light theme", '[data-theme="light"]', "light"],
    ["the dark theme", '[data-theme="dark"]', "dark"],
  ] as const)("takes the colour scheme of %s", (_name, selector, scheme) => {
    expect(one(selector).decls.get("color-scheme")).toBe(scheme);
  });

  it("lets a chosen theme override the base, which has the same specificity", () => {
    expect(one('[data-theme="light"]').index).toBeGreaterThan(one(":root").index);
    expect(one('[data-theme="dark"]').index).toBeGreaterThan(one(":root").index);
  });

  // Other custom properties may serve one component's rules (the soft shadows' stops and sizes).
  it("sets tokens and the colour scheme nowhere else", () => {
    const root = one(":root").decls;
    const elsewhere = rules.filter(
      (r) => !(r.selectors.length === 1 && [":root", '[data-theme="light"]', '[data-theme="dark"]'].includes(r.selectors[0])) &&
        [...r.decls.keys()].some((k) => root.has(k) || k === "color-scheme"),
    );
    expect(elsewhere.map((r) => r.selectors.join(", "))).toEqual([]);
  });

  it("keeps raw surface and text colours out of the rules, so the theme switch reaches them all", () => {
    // Colours that only the token sets may write; #fff and #111827 also serve as fixed text
    // colours on accent backgrounds and on the dark tooltip, so they are not listed. The chart's
    // tooltip keeps fixed colours in both themes, as the chart itself does.
    const tokenOnly = ["#f9fafb", "#f3f4f6", "#6b7280", "#9ca3af", "#e5e7eb", "#1f2937", "#374151", "#d1d5db"];
    const offenders: string[] = [];
    for (const rule of rules) {
      if (rule.selectors.some((s) => s === ":root" || s.includes("data-theme=\"light\"") || s === '[data-theme="dark"]'))
        continue;
      if (rule.selectors.every((s) => s.startsWith(".chart-tooltip"))) continue;
      for (const [prop, value] of rule.decls) {
        const plain = value.replace(/url\([^)]*\)/g, "").toLowerCase();
        for (const colour of tokenOnly) {
          if (new RegExp(`${colour}(?![0-9a-f])`).test(plain)) offenders.push(`${rule.selectors.join(", ")} { ${prop} }`);
        }
      }
    }
    expect(offenders).toEqual([]);
  });
});

describe("base rules", () => {
  it("resets every element and sets the body's colours and font", () => {
    const all = one("*").decls;
    expect([all.get("box-sizing"), all.get("margin"), all.get("padding")]).toEqual(["border-box", "0", "0"]);
    const body = one("body").decls;
    expect(body.get("background")).toBe("var(--bg-secondary)");
    expect(body.get("color")).toBe("var(--text-primary)");
    expect(body.get("line-height")).toBe("1.5");
    // Linux names by default; a macOS build (data-os="macos") names its own.
    expect(body.get("font-family")).toBe("Arial, sans-serif");
    expect(one(':root[data-os="macos"] body').decls.get("font-family")?.replace(/"/g, "")).toBe(
      "-apple-system, BlinkMacSystemFont, Segoe UI, Roboto, Helvetica Neue, Arial, sans-serif",
    );
  });
});

// Every selector of the class tables, with the states they name.
const selectors = [
  // shell
  ".app", ".sidebar", ".sidebar-header", ".sidebar-header h2", ".sidebar-nav", ".nav-item",
  ".nav-item:hover", ".nav-item.active", ".nav-icon", ".nav-label", ".content", ".page", ".page h1",
  ".section-title",
  // totals cards
  ".today-stats", ".stats-grid", ".stat-card", ".stat-icon", ".card-input .stat-icon",
  ".card-output .stat-icon", ".card-cache .stat-icon", ".stat-content", ".stat-label", ".stat-value",
  // heatmap
  ".home-heatmap", ".heatmap-section", ".heatmap-container", ".heatmap-months", ".heatmap-months span", ".heatmap-main",
  ".heatmap-days-label", ".heatmap-grid", ".heatmap-week", ".heatmap-cell", ".heatmap-cell.level-0",
  ".heatmap-cell.level-1", ".heatmap-cell.level-2", ".heatmap-cell.level-3", ".heatmap-cell.level-4",
  ".heatmap-legend", ".legend-squares", ".heatmap-tooltip", ".heatmap-tooltip-content",
  '[data-theme="dark"] .heatmap-tooltip-content', "@keyframes tooltip-fade-in",
  // home actions
  ".core-features", ".feature-btn", ".feature-btn.primary", ".feature-btn.primary:hover",
  ".feature-btn.secondary", ".feature-btn.secondary:hover", ".feature-btn.screenshot",
  ".feature-btn.screenshot:hover", ".shortcut", ".core-features > .feature-btn", ".action-buttons", ".action-btn", ".action-btn:hover",
  // selects and setting buttons
  ".provider-dropdown", ".filter-select", ".setting-select", ".provider-dropdown:hover",
  ".filter-select:hover", ".setting-select:hover", ".provider-dropdown:focus", ".filter-select:focus",
  ".setting-select:focus", ".setting-button", ".setting-button:hover:not(:disabled)",
  ".setting-button:active:not(:disabled)", ".setting-button:disabled",
  // models page
  ".provider-selector", ".api-config", ".input-group", ".input-label", ".api-input", ".api-input:focus",
  ".password-input-wrapper", ".password-input-wrapper .api-input", ".toggle-password-btn",
  ".toggle-password-btn:hover", ".models-list", ".model-item", ".model-info", ".model-name",
  ".model-desc", ".model-use-btn", ".model-use-btn:hover", ".model-use-btn.active", ".save-btn",
  ".save-btn:hover", ".config-actions", ".official-mode-btn", ".official-mode-btn.active", ".ccr-status",
  ".ccr-status.installed", ".ccr-status.not-installed", ".install-ccr-btn",
  ".install-ccr-btn:hover:not(:disabled)", ".install-ccr-btn:disabled",
  // usage page
  ".filters", ".filter-group", ".chart-container", ".chart",
  // memory page
  ".memory-grid", ".memory-section", ".memory-header", ".edit-memory-btn", ".edit-memory-btn:hover",
  ".memory-json", ".memory-textarea", ".memory-textarea:focus",
  // notification and setting rows
  ".notification-settings", ".settings-list", ".notification-item", ".setting-item",
  ".notification-icon", ".setting-icon", ".notification-info", ".setting-info", ".notification-title",
  ".setting-title", ".notification-desc", ".setting-desc",
  // toggle switch
  ".toggle-switch", ".toggle-input", ".toggle-slider", ".toggle-slider::before",
  ".toggle-input:checked + .toggle-slider", ".toggle-input:checked + .toggle-slider::before",
  ".toggle-input:focus-visible + .toggle-slider",
  // keyboard focus, the chart's legend buttons and text for assistive technology
  "button:focus-visible", "select:focus-visible", "a:focus-visible", ".chart-legend-button", ".visually-hidden",
  // usage chart tooltip
  ".chart-tooltip", ".chart-tooltip-label", ".chart-tooltip-row", ".chart-tooltip-row + .chart-tooltip-row",
  ".chart-tooltip-marker", ".chart-tooltip-name", ".chart-tooltip-value",
];

describe("class rules", () => {
  it("has a rule, with declarations, for every selector the pages rely on", () => {
    const missing = selectors.filter((s) => {
      const found = find(s);
      return found.length === 0 || (!s.startsWith("@") && found.every((r) => r.decls.size === 0));
    });
    expect(missing).toEqual([]);
  });

  it("keeps the switch's checkbox in the page, transparent over the slider, so it takes focus and clicks", () => {
    const input = one(".toggle-input").decls;
    expect(input.get("display")).toBeUndefined();
    expect(input.get("visibility")).toBeUndefined();
    expect([input.get("opacity"), input.get("position"), input.get("inset")]).toEqual(["0", "absolute", "0"]);
    expect(one(".toggle-input:focus-visible + .toggle-slider").decls.get("outline")).toBe("2px solid var(--accent-blue)");
  });

  it.each([
    ["an active sidebar item stays blue under the pointer", ".nav-item:hover", ".nav-item.active"],
    ["the model in use stays blue under the pointer", ".model-use-btn:hover", ".model-use-btn.active"],
    ["a focused select keeps the focus colour under the pointer", ".setting-select:hover", ".setting-select:focus"],
  ])("%s", (_name, earlier, later) => {
    expect(one(later).index).toBeGreaterThan(one(earlier).index);
  });

  it("inverts the heatmap tooltip only for the explicit dark theme, not for the system's preference", () => {
    const inverted = one('[data-theme="dark"] .heatmap-tooltip-content').decls;
    expect([inverted.get("color"), inverted.get("background")]).toEqual(["#111827", "#fffffff2"]);
    const underSystemDark = rules.filter(
      (r) => r.media === SYSTEM_DARK && r.selectors.some((s) => s.includes("heatmap")),
    );
    expect(underSystemDark).toEqual([]);
  });

  it("keeps two memory columns at the window's width and one only at 1024px and below", () => {
    expect(one(".memory-grid").decls.get("grid-template-columns")).toBe("repeat(2, 1fr)");
    expect(one(".memory-grid", "(max-width: 1024px)").decls.get("grid-template-columns")).toBe("1fr");
  });

  it("leaves a disabled setting button unchanged under the pointer and when pressed", () => {
    for (const state of [".setting-button:hover", ".setting-button:active"]) expect(find(state)).toEqual([]);
  });
});
