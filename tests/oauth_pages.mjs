// Headless Chromium for the loopback pages' tests (tests/google/oauth_loopback_test.cpp, tests/google/oauth_page_test.cpp).
//
//   node tests/oauth_pages.mjs landing URL
//     opens URL (a catcher's /cb with its query), waits until the landing script has changed the page or
//     2 s have passed (dark appearance), and prints {"tag","title","msg","tagColor","documentTitle"} as one JSON line
//   node tests/oauth_pages.mjs consent URL [Allow|Deny] [SHOT] [HOLD]
//     opens URL (an authorize address that leads to a consent page), chooses "Allow" (or the button
//     named), and goes on as "landing" does with the page the browser is sent to; with SHOT, screenshots
//     of the consent page and of that page go to SHOT-consent.png and SHOT-landing.png. With HOLD, the
//     browser is a window on the display (maximised, as a user's would be) and, before choosing, writes
//     where its "Allow" and "Deny" buttons are on the screen to HOLD-buttons.json
//     ({"buttons":[{"name","left","top","right","bottom"}],"window":{…}}, screen pixels) and waits
//     (60 s at most) until the file HOLD-go exists
//   node tests/oauth_pages.mjs frame URL
//     a page of another origin that frames URL (as a forger would frame a catcher's /cb) and waits until
//     the network is idle; prints {"done":true}
//   node tests/oauth_pages.mjs render DIR
//     opens every DIR/*.html in the light and the dark appearance, screenshots each to
//     DIR/<name>-<light|dark>.png and prints one JSON line per page and appearance:
//     {"page","scheme","sans","serif","background","ink","headingFont"}
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { launchChromium } from "../ui/e2e/chromium.mjs";

const [mode, target, decision = "Allow", shot, hold] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), "zdv-oauth-pages-"));
const { context, close } = await launchChromium(profile, {
  headless: !hold,
  viewport: hold ? null : { width: 720, height: 560 },
  args: hold ? ["--start-maximized"] : [],
});
try {
  if (mode === "landing" || mode === "consent") {
    const page = await context.newPage();
    await page.emulateMedia({ colorScheme: "dark" });
    await page.goto(target);
    if (mode === "consent") {
      if (shot) await page.screenshot({ path: `${shot}-consent.png` });
      if (hold) {
        // the page's box on the screen: the window's place plus its frame and toolbars, all above the page
        const where = await page.evaluate(() => {
          const left = window.screenX + (window.outerWidth - window.innerWidth);
          const top = window.screenY + (window.outerHeight - window.innerHeight);
          const buttons = [...document.querySelectorAll("button")].map((b) => {
            const r = b.getBoundingClientRect();
            return { name: b.textContent, left: left + r.left, top: top + r.top, right: left + r.right, bottom: top + r.bottom };
          });
          return { buttons, window: { x: window.screenX, y: window.screenY, outerWidth: window.outerWidth,
                                      outerHeight: window.outerHeight, innerWidth: window.innerWidth,
                                      innerHeight: window.innerHeight } };
        });
        writeFileSync(`${hold}-buttons.json`, JSON.stringify(where));
        for (let i = 0; i < 600 && !existsSync(`${hold}-go`); i++) await new Promise((r) => setTimeout(r, 100));
      }
      await page.getByRole("button", { name: decision }).click();
      await page.waitForSelector("#title", { timeout: 5000 });
    }
    await page.waitForFunction(() => document.getElementById("title").textContent !== "Connecting to Zandorvine…",
                               null, { timeout: 2000 }).catch(() => {});
    // the failure display comes before its post: let the post reach the catcher before the browser closes
    await page.waitForLoadState("networkidle", { timeout: 3000 }).catch(() => {});
    if (shot) await page.screenshot({ path: `${shot}-landing.png` });
    const out = await page.evaluate(() => ({
      tag: document.getElementById("tag").textContent,
      title: document.getElementById("title").textContent,
      msg: document.getElementById("msg").textContent,
      tagColor: getComputedStyle(document.getElementById("tag")).color,
      documentTitle: document.title,
      address: window.location.href,
      markup: document.getElementById("msg").innerHTML,
    }));
    console.log(JSON.stringify(out));
  } else if (mode === "frame") {
    const page = await context.newPage();
    await page.route("http://forger.test/", (route) =>
      route.fulfill({ contentType: "text/html", body: `<iframe src="${target}"></iframe>` }));
    await page.goto("http://forger.test/");
    await page.waitForLoadState("networkidle", { timeout: 3000 }).catch(() => {});
    console.log(JSON.stringify({ done: true }));
  } else if (mode === "render") {
    for (const name of readdirSync(target).filter((f) => f.endsWith(".html")).sort()) {
      for (const scheme of ["light", "dark"]) {
        const page = await context.newPage();
        await page.emulateMedia({ colorScheme: scheme });
        // offline: anything but the page itself would fail
        await page.route((url) => !url.toString().startsWith("file:") && !url.toString().startsWith("data:"),
                         (route) => route.abort());
        await page.goto(pathToFileURL(join(target, name)).toString());
        await page.evaluate(() => document.fonts.ready);
        const out = await page.evaluate(() => ({
          sans: document.fonts.check('16px "IBM Plex Sans"') &&
                [...document.fonts].some((f) => f.family.includes("IBM Plex Sans") && f.status === "loaded"),
          serif: [...document.fonts].some((f) => f.family.includes("IBM Plex Serif") && f.status === "loaded"),
          background: getComputedStyle(document.body).backgroundColor,
          ink: getComputedStyle(document.body).color,
          headingFont: getComputedStyle(document.getElementById("title")).fontFamily,
        }));
        await page.screenshot({ path: join(target, `${name.replace(/\.html$/, "")}-${scheme}.png`) });
        console.log(JSON.stringify({ page: name, scheme, ...out }));
        await page.close();
      }
    }
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
} finally {
  await close();
  rmSync(profile, { recursive: true, force: true });
}
