import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config.ts";

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: "jsdom",
      include: ["src/**/*.test.{ts,tsx}"],
      restoreMocks: true,
      // a hung test still fails, in bounded time; a slow machine does not (see src/test/setup.ts)
      testTimeout: 60_000,
      setupFiles: ["src/test/setup.ts"],
    },
  }),
);
