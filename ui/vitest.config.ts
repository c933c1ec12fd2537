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
      // a worker on every core: left to itself vitest keeps one core for its own main thread, which
      // waits, so on two cores the files ran one at a time
      maxWorkers: "100%",
    },
  }),
);
