import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

// The service origins (and the hosted service's public key) come from the application description, the
// one place that names them. A CMake build passes its own copy (with any origins set at configure time).
const descriptionPath = process.env.ZDV_DESCRIPTION || resolve(import.meta.dirname, "../app/description.json");
const description = JSON.parse(readFileSync(descriptionPath, "utf8"));
const services = {
  serviceApi: String(description.services.service_api),
  hostedAuth: String(description.services.hosted_auth),
  hostedAuthKey: String(description.service_keys.hosted_auth),
};

// Three pages, one per kind of window; the native side serves the output from its embedded table
// under zandorvine://localhost/, so every reference is an absolute path from the root.
export default defineConfig({
  plugins: [react()],
  define: { __ZDV_SERVICES__: JSON.stringify(services) },
  base: "/",
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // fonts and icons stay files: the content policy serves them from 'self'
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        overlay: resolve(import.meta.dirname, "overlay.html"),
        copilot: resolve(import.meta.dirname, "copilot.html"),
      },
    },
  },
});
