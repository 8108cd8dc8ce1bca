import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";

// One HTML page, one script module and one style sheet: the shell embeds
// exactly these three files, and its policy allows no inline script.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: {
    alias: { "@config": fileURLToPath(new URL("../config", import.meta.url)) },
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true, fs: { allow: [".."] } },
  build: {
    target: "safari14",
    outDir: "dist",
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/index.js",
        assetFileNames: "assets/[name][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
    globals: true,
  },
});
