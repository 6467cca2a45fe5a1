// Runs before every test file (vite.config.ts, test.setupFiles): every file starts with the
// interface in English, and after each test the page a test rendered is taken down the same way
// everywhere. A test that runs on fake timers first lets the toasts it left close (they live in
// the toast library's own store, beyond the toaster) and their exit animations end, so the next
// test starts without any.
import { act, cleanup } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeAll, vi } from "vitest";

import i18n from "../i18n";

beforeAll(async () => {
  await i18n.changeLanguage("en");
});

afterEach(async () => {
  if (vi.isFakeTimers()) {
    act(() => {
      toast.dismiss();
    });
    await act(() => vi.advanceTimersByTimeAsync(1_000));
  }
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});
