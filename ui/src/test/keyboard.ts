// Walks the page with the Tab key as a keyboard user would (user-event's key presses), and names
// each control that takes focus by its role and its accessible name.
import userEvent, { type UserEvent } from "@testing-library/user-event";
import { vi } from "vitest";

/**
 * A keyboard for a test that runs with the test runner's fake timers. The testing library lets its
 * own pauses pass through the `jest` global when it finds the timers faked; this runner has no such
 * global, so it is stood in for the test (vi.unstubAllGlobals() removes it).
 */
export function fakeTimerKeyboard(): UserEvent {
  vi.stubGlobal("jest", { advanceTimersByTime: (ms: number) => vi.advanceTimersByTime(ms) });
  return userEvent.setup({ advanceTimers: (ms) => vi.advanceTimersByTime(ms) });
}

function nameOf(element: Element): string {
  const labelledBy = element.getAttribute("aria-labelledby");
  if (labelledBy) {
    return labelledBy
      .split(/\s+/)
      .map((id) => document.getElementById(id)?.textContent ?? "")
      .join(" ")
      .trim();
  }
  const label = element.getAttribute("aria-label");
  if (label) return label;
  if (element.id) {
    const forLabel = document.querySelector(`label[for="${element.id}"]`);
    if (forLabel) return forLabel.textContent?.trim() ?? "";
  }
  return element.textContent?.trim() ?? "";
}

function roleOf(element: Element): string {
  const role = element.getAttribute("role");
  if (role) return role;
  const tag = element.tagName.toLowerCase();
  if (tag === "a") return "link";
  if (tag === "select") return "combobox";
  if (tag === "textarea" || (tag === "input" && ["text", "password"].includes((element as HTMLInputElement).type))) return "textbox";
  if (tag === "input") return (element as HTMLInputElement).type;
  return tag;
}

/** "role name" of every element that Tab reaches from the document's start, once round. */
export async function tabWalk(user: UserEvent, limit = 60): Promise<string[]> {
  (document.activeElement as HTMLElement | null)?.blur();
  const reached: string[] = [];
  const seen = new Set<Element>();
  for (let i = 0; i < limit; i++) {
    await user.tab();
    const focused = document.activeElement;
    if (!focused || focused === document.body || seen.has(focused)) break;
    seen.add(focused);
    reached.push(`${roleOf(focused)} ${nameOf(focused)}`);
  }
  return reached;
}

export const SIDEBAR_LINKS = ["link 🏠Home", "link 🤖Models", "link 📊Usage", "link 🔔Notifications", "link 🔧Settings"];
