import { afterEach, describe, expect, it } from "vitest";

import { FakeBridge } from "../dev/fakeBridge";
import { installBridge } from "../testing/page";
import { copyToClipboard } from "./clipboard";

afterEach(() => installBridge(new FakeBridge()));

describe("copyToClipboard", () => {
  it("asks the clipboard service to write the text, with the label only when given", async () => {
    const bridge = new FakeBridge();
    installBridge(bridge);
    await copyToClipboard("npm install -g @musistudio/claude-code-router");
    await copyToClipboard("x", { label: "Command" });
    expect(bridge.callsOf("clipboard|write_text")).toEqual([
      { text: "npm install -g @musistudio/claude-code-router" },
      { text: "x", label: "Command" },
    ]);
  });

  it("rejects with the service's error text", async () => {
    const bridge = new FakeBridge();
    bridge.override("clipboard|write_text", () => {
      throw "failed to write the clipboard: no display";
    });
    installBridge(bridge);
    await expect(copyToClipboard("x")).rejects.toBe("failed to write the clipboard: no display");
  });
});
