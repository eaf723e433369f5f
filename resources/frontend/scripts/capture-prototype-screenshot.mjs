// Screenshots of a prototype page for its reference package, taken with Playwright's
// Chromium (the package `playwright` of the front end, with its browser installed).
//
//   node capture-prototype-screenshot.mjs <prototype file> <output folder> [--multi]
//
// Writes <output folder>/screenshots/01-main.png (the whole page as loaded, 1440 px wide) and
// prints {"screenshots": [...]} as its last line; exits with 0 on success, else prints the
// reason on standard error and exits with 1. `--multi` is accepted; the main state is the
// only one taken so far.
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [source, outDir] = process.argv.slice(2);
if (!source || !outDir) {
  console.error("usage: capture-prototype-screenshot.mjs <prototype file> <output folder> [--multi]");
  process.exit(1);
}

let chromium;
try {
  ({ chromium } = await import("playwright"));
} catch {
  console.error("Playwright 未安装：在 frontend 目录执行 npm install playwright && npx playwright install chromium");
  process.exit(1);
}

const shotsDir = join(outDir, "screenshots");
mkdirSync(shotsDir, { recursive: true });
let browser;
try {
  browser = await chromium.launch();
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(pathToFileURL(resolve(source)).href, { waitUntil: "load", timeout: 30000 });
  // Let scripts and web fonts settle.
  await page.waitForTimeout(500);
  await page.screenshot({ path: join(shotsDir, "01-main.png"), fullPage: true });
  console.log(JSON.stringify({
    screenshots: [{ file: "screenshots/01-main.png", state: "main", description: "默认主页面", trigger: "initial_load" }],
  }));
} catch (error) {
  console.error(String(error?.message || error));
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
}
