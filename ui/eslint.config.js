// The UI's lint (run by tests/ui.sh and `npx eslint .`): TypeScript's recommended rules and React's rules
// of hooks. Findings are errors, so the check fails on any.
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default defineConfig(
  // the build's output, and the page contract the build writes (app/page_contract.cpp)
  { ignores: ["dist/", "src/lib/commands.gen.ts"] },
  tseslint.configs.recommended,
  {
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // as the type check has it (noUnusedParameters): a leading underscore marks a name kept on purpose
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
);
