import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";

import { demoMemoryData } from "../../state/defaults";
import { startPage } from "../../testing/page";

const SETTLED = { appSettings: '{"autoLaunchClaude":false,"displayMode":"system","language":"en","autoUpdate":true,"autoStart":true}' };

afterEach(cleanup);

const sections = () => Array.from(document.querySelectorAll<HTMLElement>("#page-memory .memory-section"));

// The project section (0) or the personal section (1), with its controls.
function section(index: 0 | 1) {
  const el = sections()[index];
  return {
    el,
    edit: () => fireEvent.click(el.querySelector(".edit-memory-btn")!),
    editLabel: () => el.querySelector(".edit-memory-btn")!.textContent,
    json: () => el.querySelector(".memory-json")?.textContent ?? null,
    textarea: () => el.querySelector<HTMLTextAreaElement>(".memory-textarea"),
    type: (text: string) => fireEvent.change(el.querySelector(".memory-textarea")!, { target: { value: text } }),
    save: () => fireEvent.click(within(el).getByText("Save")),
  };
}

const openMemory = () => startPage({ path: "/memory", storage: SETTLED });

describe("Memory page", () => {
  it("shows both demonstration records as formatted JSON, project first", async () => {
    await openMemory();
    expect(document.querySelector("#page-memory.page.active > h1")?.textContent).toBe("Memory");
    expect(sections().map((s) => s.querySelector("h2.section-title")?.textContent)).toEqual([
      "Project Memory",
      "Personal Memory",
    ]);
    const demo = demoMemoryData();
    expect(section(0).json()).toBe(JSON.stringify(demo.project, null, 2));
    expect(section(1).json()).toBe(JSON.stringify(demo.personal, null, 2));
    expect(Object.keys(demo.project as object)).toEqual(["what_claude_did", "how_implemented", "future_notes", "user_requirements"]);
    expect(section(0).editLabel()).toBe("✏️ Edit");
  });

  it("opens an editor of 15 rows with the formatted record, and refuses text that is not JSON", async () => {
    const page = await openMemory();
    const project = section(0);
    project.edit();
    expect(project.editLabel()).toBe("✏️ Cancel");
    expect(project.json()).toBeNull();
    expect(project.textarea()?.getAttribute("rows")).toBe("15");
    expect(project.textarea()?.value).toBe(JSON.stringify(demoMemoryData().project, null, 2));

    project.type("{ not json");
    project.save();
    await waitFor(() => expect(screen.getByText("JSON format error")).toBeTruthy());
    expect(project.textarea()?.value).toBe("{ not json");
    expect(page.state().memoryData).toEqual(demoMemoryData());
  });

  it.each([
    ["a number", "42", 42, "42"],
    ["a list", '[1, "two"]', [1, "two"], '[\n  1,\n  "two"\n]'],
    ["null", "null", null, "null"],
    ["an object typed without spaces", '{"a":{"b":1}}', { a: { b: 1 } }, '{\n  "a": {\n    "b": 1\n  }\n}'],
  ])("saves %s as the member and shows it formatted", async (_, typed, value, shown) => {
    const page = await openMemory();
    const personal = section(1);
    personal.edit();
    personal.type(typed);
    personal.save();
    await waitFor(() => expect(screen.getByText("Personal memory saved")).toBeTruthy());
    expect(page.state().memoryData).toEqual({ project: demoMemoryData().project, personal: value });
    expect(personal.json()).toBe(shown);
    // Opened again without leaving the page: the text as typed.
    personal.edit();
    expect(personal.textarea()?.value).toBe(typed);
  });

  it("saves the text unchanged with a success toast and an equal record", async () => {
    const page = await openMemory();
    section(0).edit();
    section(0).save();
    await waitFor(() => expect(screen.getByText("Project memory saved")).toBeTruthy());
    expect(page.state().memoryData).toEqual(demoMemoryData());
  });

  it.each([
    ["the Cancel button", false, async () => section(0).edit()],
    ["Escape in the editor", true, async () => {
      const user = userEvent.setup();
      section(0).textarea()!.focus();
      await user.keyboard("{Escape}");
    }],
  ])("keeps the typed text through %s and Edit, changing nothing", async (_way, fromKeyboard, cancel) => {
    const page = await openMemory();
    const project = section(0);
    project.edit();
    project.type('{"draft": true}');
    await cancel();
    expect(project.textarea()).toBeNull();
    expect(project.json()).toBe(JSON.stringify(demoMemoryData().project, null, 2));
    expect(project.editLabel()).toBe("✏️ Edit");
    // The keyboard's focus stays with the section, on its Edit button.
    if (fromKeyboard) expect(document.activeElement).toBe(project.el.querySelector(".edit-memory-btn"));
    project.edit();
    expect(project.textarea()?.value).toBe('{"draft": true}');
    expect(page.state().memoryData).toEqual(demoMemoryData());
  });

  it("saving one section leaves the other section's open editor alone", async () => {
    await openMemory();
    section(1).edit();
    section(1).type("personal draft");
    section(0).edit();
    section(0).type('["p"]');
    section(0).save();
    await waitFor(() => expect(screen.getByText("Project memory saved")).toBeTruthy());
    expect(section(0).json()).toBe('[\n  "p"\n]');
    expect(section(1).textarea()?.value).toBe("personal draft");
  });

  it("after leaving and coming back shows closed editors and the saved records, unsaved text gone", async () => {
    const page = await openMemory();
    section(0).edit();
    section(0).type('{"kept":1}');
    section(0).save();
    section(1).edit();
    section(1).type("unsaved");

    page.go("/home");
    expect(document.querySelector("#page-memory")).toBeNull();
    page.go("/memory");

    expect(section(0).json()).toBe('{\n  "kept": 1\n}');
    expect(section(1).json()).toBe(JSON.stringify(demoMemoryData().personal, null, 2));
    section(0).edit();
    section(1).edit();
    expect(section(0).textarea()?.value).toBe('{\n  "kept": 1\n}');
    expect(section(1).textarea()?.value).toBe(JSON.stringify(demoMemoryData().personal, null, 2));
  });
});
