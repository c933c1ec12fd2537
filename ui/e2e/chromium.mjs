// Debian's Chromium for the page check (check.mjs) and the sign-in pages' tests (tests/oauth_pages.mjs),
// started as a child of this process and driven by Playwright over its DevTools port.
//
// Playwright's own launch starts the browser as the leader of a new session. With the kernel's automatic
// group scheduling each session is a scheduling group of its own, and on two busy cores a new group was
// seen to get no processor time at all for over a minute: the browser's start-up script sat runnable at
// `uname -m` with 0 ms run while the test's other processes went on, until the test's limit ended it.
// Started as our child, the browser stays in the caller's session and group and is scheduled as the rest
// of the test is.
//
//   const { context, close } = await launchChromium(profile, { headless, viewport, args })
//     profile: an empty folder of the caller's; viewport: {width, height} of every page context.newPage()
//     opens (else the window's); context: the browser's one context (its first page is about:blank);
//     close(): closes the browser and waits for it to exit (killed if it does not).
import { spawn } from "node:child_process";
import { chromium } from "playwright-core";

// Playwright's own launch switches that matter to the checks: no background throttling of pages that are
// not in front, one colour profile, no first-run, sync or update traffic, nothing that holds a paint back
const SWITCHES = [
  "--disable-field-trial-config",
  "--disable-background-networking",
  "--disable-background-timer-throttling",
  "--disable-backgrounding-occluded-windows",
  "--disable-renderer-backgrounding",
  "--disable-back-forward-cache",
  "--disable-breakpad",
  "--disable-component-extensions-with-background-pages",
  "--disable-component-update",
  "--disable-default-apps",
  "--disable-dev-shm-usage",
  "--disable-extensions",
  "--disable-features=AvoidUnnecessaryBeforeUnloadCheckSync,DestroyProfileOnBrowserClose,HttpsUpgrades," +
    "HttpsFirstBalancedModeAutoEnable,LensOverlay,MediaRouter,PaintHolding,ThirdPartyStoragePartitioning," +
    "OptimizationHints,NetworkTimeServiceQuerying,PreconnectToSearch",
  "--enable-features=CDPScreenshotNewSurface",
  "--allow-pre-commit-input",
  "--disable-hang-monitor",
  "--disable-ipc-flooding-protection",
  "--disable-popup-blocking",
  "--disable-prompt-on-repost",
  "--force-color-profile=srgb",
  "--metrics-recording-only",
  "--no-default-browser-check",
  "--no-first-run",
  "--no-service-autorun",
  "--password-store=basic",
  "--use-mock-keychain",
  "--disable-search-engine-choice-screen",
  "--disable-sync",
  "--disable-infobars",
  "--no-sandbox",
  "--disable-gpu",
];
const HEADLESS = [
  "--headless",
  "--hide-scrollbars",
  "--mute-audio",
  "--blink-settings=primaryHoverType=2,availableHoverTypes=2,primaryPointerType=4,availablePointerTypes=4",
];
// a generous bound for a start-up on a loaded machine (Playwright's own launch waits 180 s too)
const START_LIMIT_MS = 180_000;
const EXIT_LIMIT_MS = 30_000;

function exited(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((done) => {
    const timer = setTimeout(() => done(false), ms);
    child.once("exit", () => {
      clearTimeout(timer);
      done(true);
    });
  });
}

/** The browser's DevTools address from its standard error, or an error naming what it printed. */
function devtoolsAddress(child) {
  return new Promise((found, failed) => {
    let seen = "";
    const timer = setTimeout(() => end(new Error(`Chromium printed no DevTools address within ${START_LIMIT_MS / 1000} s`)), START_LIMIT_MS);
    const onData = (chunk) => {
      seen = (seen + chunk).slice(-20_000);
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(seen);
      if (m) end(null, m[1]);
    };
    const onExit = (code, signal) => end(new Error(`Chromium ended (${signal ?? `status ${code}`}) before it listened`));
    function end(error, address) {
      clearTimeout(timer);
      child.stderr.off("data", onData);
      child.off("exit", onExit);
      // the rest of its output is of no use here, but a full pipe would stall it
      child.stderr.resume();
      if (error) failed(new Error(`${error.message}; it printed:\n${seen.split("\n").slice(-15).join("\n")}`));
      else found(address);
    }
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", onData);
    child.once("exit", onExit);
  });
}

export async function launchChromium(profile, { headless = true, viewport = null, args = [] } = {}) {
  const child = spawn(
    process.env.ZDV_CHROMIUM ?? "/usr/bin/chromium",
    [...SWITCHES, ...(headless ? HEADLESS : []), ...args, `--user-data-dir=${profile}`,
     "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "about:blank"],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  // a caller that ends without close() (an uncaught error) leaves no browser behind
  const orphan = () => child.kill("SIGKILL");
  process.once("exit", orphan);
  child.once("exit", () => process.off("exit", orphan));
  const kill = async () => {
    child.kill("SIGKILL");
    await exited(child, EXIT_LIMIT_MS);
  };
  let browser;
  try {
    browser = await chromium.connectOverCDP(await devtoolsAddress(child), { timeout: START_LIMIT_MS });
  } catch (e) {
    await kill();
    throw e;
  }
  const close = async () => {
    // a browser Playwright connected to stays up when Playwright lets go of it: ask it to end
    try {
      const session = await browser.newBrowserCDPSession();
      await session.send("Browser.close");
    } catch {
      // it may end before it answers
    }
    if (!(await exited(child, EXIT_LIMIT_MS))) await kill();
    await browser.close().catch(() => {});
  };
  const context = browser.contexts()[0];
  if (viewport) {
    // what Playwright's own launch does for a viewport: the same emulation, on each page it opens
    const newPage = context.newPage.bind(context);
    context.newPage = async () => {
      const page = await newPage();
      await page.setViewportSize(viewport);
      return page;
    };
  }
  return { context, close };
}
