// The build the page check runs against: the app's own configuration with the hosted sign-in service
// pointed at the loopback stand-in that tests/ui.sh started (ZDV_CHECK_HOSTED_AUTH, its origin).
import { mergeConfig } from "vite";
import { resolve } from "node:path";
import baseConfig from "../vite.config.ts";

const standIn = process.env.ZDV_CHECK_HOSTED_AUTH;
if (!standIn) throw new Error("ZDV_CHECK_HOSTED_AUTH: the hosted sign-in stand-in's origin is not set");

const services = JSON.parse(String(baseConfig.define?.__ZDV_SERVICES__));

export default mergeConfig(baseConfig, {
  define: { __ZDV_SERVICES__: JSON.stringify({ ...services, hostedAuth: standIn }) },
  root: resolve(import.meta.dirname, ".."),
});
