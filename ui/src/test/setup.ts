// Limits of the tests' waits, reached only when a test fails: a machine busy with a build may take
// seconds to run what takes milliseconds at rest, and a test must fail on what the page did, not on that.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 15_000 });
