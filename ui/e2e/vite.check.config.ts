// The build the page check runs against: the app's own configuration with the hosted-session module
// replaced by e2e/checkSession.ts, so a signed-in workspace can be shown without the hosted service.
import { mergeConfig, type Plugin } from "vite";
import { dirname, resolve } from "node:path";
import baseConfig from "../vite.config.ts";

const sessionModule = resolve(import.meta.dirname, "../src/auth/session.ts");
const standIn = resolve(import.meta.dirname, "checkSession.ts");

const swapSession: Plugin = {
  name: "zdv-check-session",
  enforce: "pre",
  resolveId(source, importer) {
    if (!importer || !source.startsWith(".") || importer === standIn) return null;
    const target = resolve(dirname(importer), source);
    return target === sessionModule || `${target}.ts` === sessionModule ? standIn : null;
  },
};

export default mergeConfig(baseConfig, {
  plugins: [swapSession],
  root: resolve(import.meta.dirname, ".."),
});
