/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The page is served from the application's compiled-in asset table at the root of its own
// origin, so every file is addressed from "/". The native build writes into a directory of its
// own build tree (TIDEWICK_UI_OUT_DIR) so that several build trees never share one output.
export default defineConfig({
  base: "/",
  clearScreen: false,
  plugins: [react()],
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
  },
});
