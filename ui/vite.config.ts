import { defineConfig, type Plugin } from "vite";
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

// The faces the main window's first screen draws (the sign-in screen, or Home): the main page asks for
// them before its script runs, so they are decoded by the time the first layout needs them. Without
// that, the first layout waits on them with the fallback faces, which WebKit then opens and keeps
// (about 1.5 MB of the shared web process at rest), and the first frame shows the fallback.
const FIRST_SCREEN_FACES = /^assets\/ibm-plex-(?:sans-latin-(?:400|500|600)|serif-latin-500)-normal-[^./]+\.woff2$/;
const FIRST_SCREEN_FACE_COUNT = 4;

function preloadFirstScreenFaces(): Plugin {
  return {
    name: "zdv-preload-first-screen-faces",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith("/index.html")) return html;
        const faces = Object.keys(ctx.bundle).filter((f) => FIRST_SCREEN_FACES.test(f)).sort();
        if (faces.length !== FIRST_SCREEN_FACE_COUNT)
          throw new Error(`first-screen faces: expected ${FIRST_SCREEN_FACE_COUNT}, found ${faces.join(", ") || "none"}`);
        return faces.map((f) => ({
          tag: "link",
          attrs: { rel: "preload", as: "font", type: "font/woff2", crossorigin: "", href: `/${f}` },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// Three pages, one per kind of window; the native side serves the output from its embedded table
// under zandorvine://localhost/, so every reference is an absolute path from the root.
export default defineConfig({
  plugins: [react(), preloadFirstScreenFaces()],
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
