// The keyboard in the real window: key presses through WebDriver actions (the driver types them
// into the web view as a user would), and what has the focus after each.
import { By, Key } from "selenium-webdriver";

import { inPage } from "./app.mjs";

export { Key };

// Every element that can take the focus with Tab, as the page is built: links, buttons, form
// fields and anything with a tabindex of its own, enabled and laid out (a switch's transparent
// checkbox counts: it is laid out over its slider).
const CANDIDATES = `a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])`;

// In-page helpers: the accessible name (enough for this page's forms of naming), the role, the
// position in the document (scrolled boxes added back), and whether keyboard focus shows a ring.
const DESCRIBE = `
  const nameOf = (el) => {
    const ids = el.getAttribute("aria-labelledby");
    if (ids) return ids.split(/\\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ").trim();
    if (el.getAttribute("aria-label")) return el.getAttribute("aria-label");
    if (el.labels && el.labels.length) return el.labels[0].textContent.trim();
    return (el.textContent ?? "").trim();
  };
  const roleOf = (el) => {
    const tag = el.tagName.toLowerCase();
    if (el.getAttribute("role")) return el.getAttribute("role");
    if (tag === "a") return "link";
    if (tag === "select") return "combobox";
    if (tag === "textarea" || (tag === "input" && ["text", "password"].includes(el.type))) return "textbox";
    return tag === "input" ? el.type : tag;
  };
  const box = (el) => {
    const r = el.getBoundingClientRect();
    let dx = window.scrollX, dy = window.scrollY;
    for (let p = el.parentElement; p; p = p.parentElement) { dx += p.scrollLeft; dy += p.scrollTop; }
    return { x: r.left + dx, y: r.top + dy, w: r.width, h: r.height };
  };
  // What shows the focus: the slider's ring for a switch, the control's own outline, or (text
  // fields) its border in the accent colour.
  const ring = async (el) => {
    const shown = el.classList.contains("toggle-input") ? el.nextElementSibling : el;
    // Most controls ease into their focused look ("transition: all"): read it once that has run.
    await Promise.all(shown.getAnimations().map((a) => a.finished.catch(() => {})));
    const style = getComputedStyle(shown);
    if (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2) return "outline " + style.outlineWidth + " " + style.outlineColor;
    if (["input", "textarea"].includes(el.tagName.toLowerCase()) && style.borderTopColor === "rgb(59, 130, 246)") return "border";
    return "none";
  };
  const describe = (el) => ({ role: roleOf(el), name: nameOf(el), region: el.closest("aside.sidebar") ? "sidebar" : "content", ...box(el) });
`;

/** Every control that Tab should reach on the current page, in document order, described. */
export async function controls(driver) {
  const result = await inPage(driver, `${DESCRIBE}
    return [...document.querySelectorAll(args[0])]
      .filter((el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden")
      .map(describe);`, CANDIDATES);
  return result.value;
}

/** The focused element, described, with whether it matches :focus-visible and how it shows it; null for none. */
export async function focused(driver) {
  const result = await inPage(driver, `${DESCRIBE}
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return null;
    return { ...describe(el), focusVisible: el.matches(":focus-visible"), ring: await ring(el) };`);
  return result.value;
}

/** Presses a key (down and up) through the driver's actions. */
export async function press(driver, key) {
  await driver.actions().sendKeys(key).perform();
}

/**
 * Puts the start of Tab's walk at the top of the window: a click on the sidebar's heading, which
 * takes no focus itself, as a user's click on an empty spot of the page would.
 */
export async function fromTop(driver) {
  await driver.findElement(By.css("aside.sidebar .sidebar-header h2")).click();
}

/** Presses Tab from the top until the control of `role` and `name` has the focus. */
export async function tabTo(driver, role, name, limit = 40) {
  await fromTop(driver);
  for (let i = 0; i < limit; i++) {
    await press(driver, Key.TAB);
    const now = await focused(driver);
    if (now && now.role === role && now.name === name) return now;
  }
  throw new Error(`Tab did not reach the ${role} "${name}"`);
}
