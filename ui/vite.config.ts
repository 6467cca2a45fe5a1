/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// The page is served from the application's compiled-in asset table at the root of its own
// origin, so every file is addressed from "/". The native build writes into a directory of its
// own build tree (TIDEWICK_UI_OUT_DIR) so that several build trees never share one output.
// The system the program is built for, which fixes the key names the page shows: the build
// machine's own unless TIDEWICK_TARGET_OS names another ("macos" or "linux").
const targetOs = process.env.TIDEWICK_TARGET_OS || (process.platform === "darwin" ? "macos" : "linux");
if (targetOs !== "macos" && targetOs !== "linux") throw new Error(`TIDEWICK_TARGET_OS is not "macos" or "linux": ${targetOs}`);

export default defineConfig(({ command }) => ({
  base: "/",
  define: { __TIDEWICK_OS__: JSON.stringify(targetOs) },
  clearScreen: false,
  plugins: [react()],
  resolve: {
    // react-router's package exports name only its development build (with its warnings and
    // checks) for every condition; the page's build takes the production build it also ships.
    // The tests and the dev server keep the development build and its warnings.
    alias:
      command === "build"
        ? [
            {
              find: /^react-router$/,
              replacement: fileURLToPath(
                new URL("./node_modules/react-router/dist/production/index.mjs", import.meta.url),
              ),
            },
          ]
        : [],
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: process.env.TIDEWICK_UI_OUT_DIR || "dist",
    emptyOutDir: true,
    rolldownOptions: {
      output: {
        // The page-side platform API is a chunk of its own, loaded beside the entry module.
        codeSplitting: {
          groups: [{ name: "platform", test: /[\\/]src[\\/]platform[\\/]/ }],
        },
      },
    },
  },
  test: {
    environment: "happy-dom",
    // What every test file shares: the interface in English, and the teardown after each test.
    setupFiles: ["./src/testing/setup.ts"],
    // A test's own waits run on fake timers; the limit only catches a test that hangs. The
    // runner's 5 s default was reached by a first whole-page render on a loaded machine, and a
    // test cut off in the middle of a render leaves the rest of its file without a page.
    testTimeout: 30_000,
  },
}));
