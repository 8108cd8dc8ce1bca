// Benchmark of the selection board in Chromium: builds a page that renders
// the board over a 5,000-work library, runs it, and prints each figure with
// its target and the baseline measured in the same run.
//   node bench/board.mjs
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const dist = mkdtempSync(join(tmpdir(), "marrowlake-board-bench-"));
const chromiumPath = process.env.CHROMIUM_PATH || "/usr/bin/chromium";

// A 1 x 1 JPEG for every cover and local picture.
const pixel = Buffer.from(
  "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==",
  "base64",
);

function build() {
  const run = spawnSync(
    join(web, "node_modules", ".bin", "vite"),
    ["build", join(web, "bench", "board"), "--config", join(web, "vite.config.ts"), "--logLevel", "warn", "--outDir", dist, "--emptyOutDir", "--base", "/"],
    { cwd: web, stdio: "inherit" },
  );
  if (run.status !== 0) throw new Error("vite build failed");
}

function serve() {
  const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname));
    const file = join(dist, path === "/" ? "index.html" : path);
    try {
      const body = readFileSync(file);
      response.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const targets = { first: 200, reapply: 16, filter: 50, sort: 50 };
const baselines = { first: "firstBaseline", reapply: "reapplyBaseline" };
const names = {
  first: "first render",
  reapply: "re-apply unchanged snapshot",
  filter: "platform filter change",
  sort: "sort change",
};

build();
const server = await serve();
const userData = mkdtempSync(join(tmpdir(), "marrowlake-board-bench-home-"));
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  env: { ...process.env, HOME: userData },
});
let failed = false;
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.route("http://asset.localhost/**", (route) =>
    /\.(jpe?g)$/i.test(decodeURIComponent(route.request().url()))
      ? route.fulfill({ status: 200, contentType: "image/jpeg", body: pixel })
      : route.fulfill({ status: 404 }),
  );
  await page.route("https://**", (route) => route.abort());
  page.on("pageerror", (error) => {
    failed = true;
    console.log("page error: " + error.message);
  });
  await page.goto("http://127.0.0.1:" + server.address().port + "/");
  await page.waitForFunction(() => typeof window.__runBench === "function");
  const figures = await page.evaluate(() => window.__runBench());
  console.log("selection board, " + figures.cards + " works, median of 7 rounds (ms):");
  for (const key of Object.keys(targets)) {
    const value = figures[key];
    let line = "  " + names[key].padEnd(30) + value.toFixed(1).padStart(8) + "  (target ≤ " + targets[key] + ")";
    if (baselines[key]) {
      const base = figures[baselines[key]];
      line += "  baseline " + base.toFixed(1) + "  ratio " + (value / base).toFixed(2);
    }
    if (value > targets[key]) line += "  ABOVE TARGET";
    console.log(line);
  }
  console.log("  baselines: first = plain React list of the titles; re-apply = the same works as fresh objects (every card renders)");
} finally {
  await browser.close();
  server.close();
  rmSync(dist, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
