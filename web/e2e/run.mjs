// Browser tests of the built interface: builds it, checks the three files,
// serves them on a loopback port with the page's content security policy,
// and drives the shell in Debian's Chromium, once as a plain browser preview
// and once with a fake desktop bridge (the same fake core the unit tests use).
// Timers run on Playwright's controlled clock, so nothing depends on speed.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import ts from "typescript";
import { checkCompression } from "./compress.mjs";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
// A build of its own, so a build of the program running meanwhile is not disturbed.
const dist = mkdtempSync(join(tmpdir(), "marrowlake-dist-"));
const artifacts = join(web, "e2e", "artifacts");
const chromiumPath = process.env.CHROMIUM_PATH || "/usr/bin/chromium";

// The policy the desktop shell sends with the page.
const policy =
  "default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost https://asset.localhost; img-src 'self' https: asset: http://asset.localhost https://asset.localhost blob: data:; media-src 'self' https: asset: http://asset.localhost https://asset.localhost blob:; style-src 'self' 'unsafe-inline'";

const results = [];
async function check(name, body) {
  try {
    await body();
    results.push([name, null]);
    console.log("  ok   " + name);
  } catch (error) {
    results.push([name, error]);
    console.log("  FAIL " + name + "\n       " + String(error?.stack ?? error).split("\n").join("\n       "));
  }
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

/** Waits (in real time) until `probe` answers something truthy. */
async function until(probe, what, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what + " (last: " + String(last) + ")");
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

function build() {
  const run = spawnSync(join(web, "node_modules", ".bin", "vite"), ["build", "--logLevel", "warn", "--outDir", dist, "--emptyOutDir"], {
    cwd: web,
    stdio: "inherit",
  });
  if (run.status !== 0) throw new Error("vite build failed");
}

function listFiles(root, folder = root) {
  const out = [];
  for (const entry of readdirSync(folder)) {
    const path = join(folder, entry);
    if (statSync(path).isDirectory()) out.push(...listFiles(root, path));
    else out.push(relative(root, path).split("\\").join("/"));
  }
  return out.sort();
}

function serve() {
  const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
    let file = join(dist, path);
    if (!file.startsWith(dist) || !listFiles(dist).includes(relative(dist, file))) file = join(dist, "index.html");
    const headers = { "content-type": types[extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) headers["content-security-policy"] = policy;
    response.writeHead(200, headers);
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

/** The fake core as a classic script that leaves its exports on the window. */
function fakeCoreScript() {
  const source = readFileSync(join(web, "src", "core", "testing", "fakeCore.ts"), "utf8");
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2020 },
  });
  return "(function(){var exports={};var module={exports:exports};\n" + outputText + "\nwindow.__fakeCoreModule=exports;})();";
}

// Runs in the page before its own script: the bridge the desktop shell would
// put there, backed by the fake core with the given library.
function installFakeBridge(seed) {
  const { FakeCore, makeAsset } = window.__fakeCoreModule;
  const fake = new FakeCore(seed.map((fields) => makeAsset(fields)));
  window.__fake = fake;
  window.__makeAsset = makeAsset;
  window.__MARROWLAKE_IPC__ = fake.bridge();
}

const problems = new WeakMap();
// A 1 x 1 PNG, served for every asset-protocol address when a test asks for covers.
const pixel = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+A8AAQUBAScY42YAAAAASUVORK5CYII=", "base64");

async function openShell(browser, origin, { seed = null, covers = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: "zh-CN" });
  if (covers) {
    await context.route("http://asset.localhost/**", (route) => route.fulfill({ status: 200, contentType: "image/png", body: pixel }));
  }
  // Time stands still unless a test moves it.
  await context.clock.install({ time: new Date("2025-03-01T08:00:00Z") });
  await context.clock.pauseAt(new Date("2025-03-01T08:00:01Z"));
  if (seed) {
    await context.addInitScript({ content: fakeCoreScript() });
    await context.addInitScript(installFakeBridge, seed);
  }
  const page = await context.newPage();
  const seen = [];
  page.on("pageerror", (error) => seen.push("page error: " + error.message));
  page.on("console", (message) => {
    if (message.type() === "error") seen.push("console error: " + message.text());
  });
  problems.set(page, seen);
  await page.goto(origin + "/");
  await until(() => page.locator(".rail").isVisible(), "the rail");
  if (seed) {
    // The first capture tick waits for the first frame to be on screen: the
    // paused clock is moved a millisecond at a time until it has run, so
    // later ticks fall due exactly one interval from now.
    await until(async () => {
      await page.clock.runFor(1);
      return (await callCount(page, "snapshot")) > 0;
    }, "the first capture tick");
  }
  return page;
}

function assertClean(page) {
  const seen = problems.get(page) ?? [];
  assert(seen.length === 0, "the page reported: " + seen.join("; "));
}

const callCount = (page, op) => page.evaluate((name) => window.__fake.callsOf(name).length, op);
const toastText = (page) => page.evaluate(() => document.querySelector(".toast")?.textContent ?? "");

async function main() {
  build();
  mkdirSync(artifacts, { recursive: true });

  await check("the build gives one page, one script module and one style sheet", async () => {
    const files = listFiles(dist);
    assert(JSON.stringify(files) === JSON.stringify(["assets/index.js", "assets/style.css", "index.html"]), "files: " + files.join(", "));
    const html = readFileSync(join(dist, "index.html"), "utf8");
    assert(html.includes('<html lang="zh-CN">'), "lang");
    assert(html.includes("<title>Marrowlake · Marrowlake</title>"), "title");
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert(scripts.length === 1, "one script element");
    assert(/type="module"/.test(scripts[0][1]) && /src="\/assets\/index\.js"/.test(scripts[0][1]), "the module script");
    assert(scripts[0][2].trim() === "", "no inline script");
    assert(!/<style\b|\son[a-z]+=/i.test(html), "no inline style element or handler");
    const js = readFileSync(join(dist, "assets", "index.js"), "utf8");
    assert(!/\beval\(|new Function\(/.test(js), "no string evaluation");
    assert(!/\bimport\(/.test(js), "no further chunks loaded at run time");
    // Regular-expression look-behind does not parse in macOS 11's WebKit.
    assert(!/\(\?<[=!]/.test(js), "no look-behind assertions in the script");
  });

  const server = await serve();
  const origin = "http://127.0.0.1:" + server.address().port;
  const userData = mkdtempSync(join(tmpdir(), "marrowlake-e2e-"));
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--lang=zh-CN",
    ],
    env: { ...process.env, HOME: userData },
  });

  try {
    await check("in a plain browser the page is a preview that calls nothing", async () => {
      const page = await openShell(browser, origin);
      const strip = page.locator(".error-strip");
      await until(() => strip.isVisible(), "the preview strip");
      assert((await strip.textContent()) === "浏览器预览。请在桌面应用中打开以访问本机工作区。", "strip text");
      assert((await strip.locator("button").count()) === 0, "no retry button");
      await page.screenshot({ path: join(artifacts, "shell-preview.png") });
      await page.getByRole("button", { name: "拉片精修台" }).click();
      await page.getByRole("button", { name: "导入素材" }).click();
      await until(async () => (await toastText(page)) === "请在桌面应用中使用此操作", "the desktop-only notice");
      assertClean(page);
      await page.context().close();
    });

    await check("the shell at 1280 x 820: rail, top bar and an empty board", async () => {
      const page = await openShell(browser, origin, { seed: [] });
      await until(() => page.getByRole("heading", { name: "2 步极速上手" }).isVisible(), "the quick start");
      const crumb = await page.locator(".crumb").textContent();
      assert(crumb === "Marrowlake / 爆款选品台", "crumb: " + crumb);
      const nav = await page.locator("nav[aria-label='Marrowlake视图'] button").allTextContents();
      assert(nav.join("|") === "爆款选品台|拉片精修台|对标资产库|发布与账号", "rail: " + nav.join("|"));
      assert((await page.locator(".rail-status [aria-label='扩展未配对']").count()) === 1, "pairing chip");
      assert((await page.locator(".error-strip").count()) === 0, "no error strip inside the shell");
      const box = await page.locator(".rail").boundingBox();
      assert(box && box.width === 200 && box.height === 820, "rail box " + JSON.stringify(box));
      await page.screenshot({ path: join(artifacts, "shell-board.png") });
      assertClean(page);
      await page.context().close();
    });

    await check("the first snapshot is not announced, a later one with new works is", async () => {
      const page = await openShell(browser, origin, { seed: [{ id: "old", title: "已有作品" }] });
      await until(() => page.getByRole("button", { name: "已有作品", exact: true }).isVisible(), "the first snapshot");
      assert((await callCount(page, "snapshot")) === 1, "one snapshot at start");
      assert((await toastText(page)) === "", "nothing announced at start");
      await page.evaluate(() => {
        const fake = window.__fake;
        fake.put(window.__makeAsset({ id: "n1", title: "新作品一", platform: "xiaohongshu" }));
        fake.put(window.__makeAsset({ id: "n2", title: "新作品二" }));
        fake.put(window.__makeAsset({ id: "l1", title: "本地文件", platform: "local" }));
      });
      await page.clock.runFor(2_499);
      assert((await callCount(page, "snapshot")) === 1, "no tick before 2,500 ms");
      await page.clock.runFor(1);
      await until(async () => (await toastText(page)) === "已从浏览器入库 2 条素材", "the announcement");
      assert((await callCount(page, "snapshot")) === 2, "one snapshot per tick");
      await until(() => page.getByRole("button", { name: "新作品二", exact: true }).isVisible(), "the new cards");
      assertClean(page);
      await page.context().close();
    });

    await check("Ctrl+K searches 160 ms after the last keystroke", async () => {
      const page = await openShell(browser, origin, {
        seed: [{ id: "hit", title: "爆款文案拆解" }, { id: "other", title: "日常记录" }],
      });
      await until(() => page.getByRole("button", { name: "爆款文案拆解", exact: true }).isVisible(), "the library");
      await page.keyboard.press("Control+K");
      const dialog = page.locator("dialog.modal[open]");
      await until(() => dialog.isVisible(), "the search dialog");
      assert((await dialog.locator("h2").textContent()) === "全局搜索", "dialog title");
      assert(await page.evaluate(() => document.activeElement?.getAttribute("placeholder") === "输入标题、文稿或画面文字"), "input focused");
      await page.keyboard.type("爆款");
      await page.clock.runFor(100);
      await page.keyboard.type("文");
      await page.clock.runFor(159);
      assert((await callCount(page, "search")) === 0, "no request within 160 ms of a keystroke");
      assert((await dialog.locator(".search-results").textContent()) === "正在检索…", "loading text");
      await page.clock.runFor(1);
      await until(async () => (await dialog.locator(".search-results mark").count()) === 2, "the highlighted hit");
      const calls = await page.evaluate(() => window.__fake.callsOf("search").map((c) => c.args.query));
      assert(JSON.stringify(calls) === JSON.stringify(["爆款文"]), "one request: " + JSON.stringify(calls));
      assert((await dialog.locator(".search-results strong mark").textContent()) === "爆款文", "marked title");
      await page.screenshot({ path: join(artifacts, "shell-search.png") });
      await page.keyboard.press("Enter");
      await until(async () => (await page.locator(".crumb strong").textContent()) === "拉片精修台", "the editor");
      assert((await page.locator("dialog[open]").count()) === 0, "search closed");

      await page.keyboard.press("Control+k");
      await until(() => dialog.isVisible(), "the search dialog again");
      await page.keyboard.type("   ");
      await page.clock.runFor(500);
      assert((await dialog.locator(".search-results").textContent()) === "没有找到匹配的素材。", "blank query text");
      assert((await callCount(page, "search")) === 1, "a blank query sends nothing");
      await page.keyboard.press("Escape");
      await until(async () => (await page.locator("dialog").count()) === 0, "Escape closes through the owner");
      assertClean(page);
      await page.context().close();
    });

    await check("the board: cards with badges, the batch bar and a batch download", async () => {
      const candidate = [{ index: 0, url: "https://v26-web.douyinvod.com/a.mp4" }];
      const page = await openShell(browser, origin, {
        seed: [
          { id: "b1", title: "山里的早晨", mediaCandidates: candidate, metrics: { likes: 1200, comments: 5, collects: 700, shares: 3, authorFans: 200, likeToFansRatio: 6, collectToLikeRatio: 0.58 } },
          { id: "b2", title: "湖边的黄昏", platform: "xiaohongshu", contentType: "image_note", mediaCandidates: candidate },
          { id: "b3", title: "本地素材", platform: "local", contentType: "audio", mediaLocalPath: "/media/a.mp3", durationMs: 65_000 },
        ],
        covers: true,
      });
      await until(() => page.getByRole("button", { name: "山里的早晨", exact: true }).isVisible(), "the cards");
      const badges = await page.locator(".metadata-badge").allTextContents();
      assert(JSON.stringify(badges) === JSON.stringify(["待下载原片", "待下载原片"]), "badges: " + badges);
      assert((await page.locator(".media-type").allTextContents()).join("|") === "01:05|1 张|视频", "type labels (newest first)");
      assert((await page.getByRole("button", { name: "缺原片 (2)" }).count()) === 1, "capture-state count");
      await page.getByRole("checkbox", { name: "选择 山里的早晨" }).check();
      await page.getByRole("checkbox", { name: "选择 本地素材" }).check();
      assert((await page.locator(".batch-bar b").textContent()) === "已选 2 项", "batch bar count");
      await page.screenshot({ path: join(artifacts, "board-batch.png") });
      await page.evaluate(() => {
        window.__fake.on("ensureOriginal", ({ assetId }) => ({ ...window.__fake.assets.find((a) => a.id === assetId), mediaLocalPath: "/media/b1.mp4" }));
      });
      await page.getByRole("button", { name: "下载原片" }).click();
      await until(async () => (await toastText(page)) === "已处理 2 项", "the batch summary");
      const calls = await page.evaluate(() => window.__fake.callsOf("ensureOriginal").map((c) => c.args.assetId));
      assert(JSON.stringify(calls) === JSON.stringify(["b1"]), "downloads: " + JSON.stringify(calls));
      assert((await page.locator(".batch-bar").count()) === 0, "the selection is empty");
      assertClean(page);
      await page.context().close();
    });

    await check("the look: tabular figures, left-aligned export labels, the library's pills, room for select arrows", async () => {
      const metrics = { likes: 12_000, comments: 50, collects: 700, shares: 30, authorFans: 2_000, likeToFansRatio: 6, collectToLikeRatio: 0.58 };
      const page = await openShell(browser, origin, {
        seed: [
          { id: "t1", title: "十一点的早市", metrics, durationMs: 111_000, contentType: "audio", platform: "local", mediaLocalPath: "/media/t1.mp3" },
          { id: "t2", title: "一百一十一次", metrics },
        ],
      });
      await until(() => page.getByRole("button", { name: "十一点的早市", exact: true }).isVisible(), "the cards");
      // Every look is checked; the check fails with all that differ.
      const faults = [];
      const look = (good, fault) => good || faults.push(fault);
      // The font shorthand resets the figures to proportional ones: every
      // place that shows figures keeps the tabular ones of the root.
      const figures = await page.evaluate(() =>
        [":root", "main", ".crumb", ".quick-search kbd", ".media-type", ".card-meta", ".ratio", ".ratio b", ".counter", ".filters select"].map((selector) => [
          selector,
          document.querySelector(selector) ? getComputedStyle(document.querySelector(selector)).fontVariantNumeric : "missing",
        ]),
      );
      const proportional = figures.filter(([, value]) => value !== "tabular-nums");
      look(proportional.length === 0, "figures not tabular: " + JSON.stringify(proportional));

      // The sort's choice ends before its arrow (12 px drawn 10 px from the right).
      const sort = await page.evaluate(() => {
        const select = document.querySelector(".sort select");
        const style = getComputedStyle(select);
        return { padding: parseFloat(style.paddingRight), arrow: style.backgroundPosition };
      });
      look(sort.padding >= 22, "the sort's text runs under its arrow: " + JSON.stringify(sort));

      // The export formats: icon and two-line label start at the left.
      await page.getByRole("checkbox", { name: "选择 十一点的早市" }).check();
      await page.locator(".batch-bar").getByRole("button", { name: "批量导出" }).click();
      const formats = await page.evaluate(() =>
        [...document.querySelectorAll("dialog[open] .format-list button")].map((button) => {
          const style = getComputedStyle(button);
          const range = document.createRange();
          range.selectNodeContents(button);
          const lines = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
          const box = button.getBoundingClientRect();
          return { text: button.textContent, align: style.textAlign, justify: style.justifyContent, inset: Math.round(Math.min(...lines.map((r) => r.left)) - box.left) };
        }),
      );
      assert(formats.length >= 3, "the format buttons: " + JSON.stringify(formats));
      const centred = formats.filter((f) => f.align !== "left" || f.justify !== "flex-start" || f.inset > 11);
      look(centred.length === 0, "export labels not left-aligned: " + JSON.stringify(centred));
      await page.screenshot({ path: join(artifacts, "look-export-formats.png") });
      await page.keyboard.press("Escape");
      await until(async () => (await page.locator("dialog[open]").count()) === 0, "the dialog to close");

      // The library's mode pills are pills, 15 px above the aside's heading.
      await page.getByRole("button", { name: "对标资产库" }).click();
      const pills = await page.evaluate(() => {
        const group = document.querySelector(".library aside .pills");
        const heading = document.querySelector(".library aside h3");
        return {
          buttons: [...group.querySelectorAll("button")].map((button) => {
            const style = getComputedStyle(button);
            return [button.textContent, button.getAttribute("aria-pressed"), style.padding, style.borderTopColor, style.backgroundColor, style.fontSize];
          }),
          gap: Math.round(heading.getBoundingClientRect().top - group.getBoundingClientRect().bottom),
        };
      });
      const [collections, creators] = pills.buttons;
      const hairline = "rgba(15, 23, 42, 0.06)";
      look(
        JSON.stringify(collections) === JSON.stringify(["项目集", "true", "5px 12px", hairline, "rgb(255, 255, 255)", "12px"]) &&
          JSON.stringify(creators) === JSON.stringify(["对标博主", "false", "5px 12px", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "12px"]),
        "the pills: " + JSON.stringify(pills.buttons),
      );
      look(pills.gap === 15, "the heading stands " + pills.gap + " px under the pills");
      const entry = await page.evaluate(() => getComputedStyle(document.querySelector(".library aside > button")).padding);
      look(entry === "8px", "the side list's entries: padding " + entry);
      await page.screenshot({ path: join(artifacts, "look-library-pills.png") });
      assert(faults.length === 0, faults.join("; "));
      assertClean(page);
      await page.context().close();
    });

    await check("the look: upright library counts, mode pills inside the side list at every width, an account name without a handle", async () => {
      const page = await openShell(browser, origin, { seed: [{ id: "c1", title: "一条素材" }] });
      await until(() => page.getByRole("button", { name: "一条素材", exact: true }).isVisible(), "the card");
      const faults = [];
      const look = (good, fault) => good || faults.push(fault);

      await page.getByRole("button", { name: "对标资产库" }).click();
      await until(() => page.locator(".library aside em").first().isVisible(), "the library's counts");
      const count = await page.evaluate(() => {
        const style = getComputedStyle(document.querySelector(".library aside em"));
        return { style: style.fontStyle, size: style.fontSize, figures: style.fontVariantNumeric };
      });
      look(JSON.stringify(count) === JSON.stringify({ style: "normal", size: "11px", figures: "tabular-nums" }), "the library's count: " + JSON.stringify(count));

      // Each pill, its text whole, stands inside the list's padding: the side
      // list is 180 px wide above 1120 px and 145 px up to it.
      for (const width of [1280, 1120, 960, 900]) {
        await page.setViewportSize({ width, height: 820 });
        const { list, pills } = await page.evaluate(() => {
          const aside = document.querySelector(".library > aside");
          const style = getComputedStyle(aside);
          const box = aside.getBoundingClientRect();
          const inner = {
            left: box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft),
            right: box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight),
          };
          return {
            list: { width: box.width, ...inner },
            pills: [...aside.querySelectorAll(".pills button")].map((button) => {
              const pill = button.getBoundingClientRect();
              return { text: button.textContent, left: pill.left, right: pill.right, clipped: button.scrollWidth > button.clientWidth, padding: getComputedStyle(button).padding };
            }),
          };
        });
        const outside = pills.filter((p) => p.left < list.left - 0.5 || p.right > list.right + 0.5 || p.clipped || p.padding !== "5px 12px");
        look(pills.length === 2 && outside.length === 0, `at ${width} px the mode pills leave the ${list.width} px list: ${JSON.stringify({ list, pills })}`);
        await page.screenshot({ path: join(artifacts, `look-library-pills-${width}.png`), clip: await page.locator(".library").boundingBox() });
      }
      await page.setViewportSize({ width: 1280, height: 820 });

      // A bound account's name is the same with and without a handle under it.
      await page.evaluate(() => {
        const fake = window.__fake;
        const account = (id, nickname, handle) => ({ id, platform: "douyin", nickname, handle, avatarUrl: "", updatedAt: "2025-03-01T08:00:00Z" });
        fake.on("snapshot", () => ({ ...fake.snapshot(), creatorAccounts: [account("a1", "有号的账号", "@with_handle"), account("a2", "没号的账号", "")] }));
      });
      await page.getByRole("button", { name: "发布与账号" }).click();
      await page.clock.runFor(2_500);
      await until(() => page.getByText("没号的账号").isVisible(), "the accounts");
      const names = await page.evaluate(() =>
        [...document.querySelectorAll(".account-id")].map((id) =>
          [...id.children].map((part) => [part.textContent, getComputedStyle(part).fontSize, getComputedStyle(part).fontWeight]),
        ),
      );
      look(
        JSON.stringify(names) ===
          JSON.stringify([[["有号的账号", "13px", "700"], ["@with_handle", "11px", "400"]], [["没号的账号", "13px", "700"]]]),
        "the accounts' names and handles: " + JSON.stringify(names),
      );
      await page.screenshot({ path: join(artifacts, "look-accounts.png"), clip: await page.locator(".account-list").boundingBox() });
      assert(faults.length === 0, faults.join("; "));
      assertClean(page);
      await page.context().close();
    });

    await check("a notice taller than a quarter of the window scrolls from its first line to its last", async () => {
      // Works with no original and no address to fetch one: a batch download
      // fails on each, and its summary lists them all.
      const titles = Array.from({ length: 24 }, (_, i) => `第${i + 1}条标题足够长的作品用来撑长批量结果`);
      const page = await openShell(browser, origin, { seed: titles.map((title, i) => ({ id: "n" + i, title })) });
      await until(() => page.getByRole("button", { name: titles[0], exact: true }).isVisible(), "the cards");
      await page.evaluate(() => document.querySelectorAll(".card-check input").forEach((box) => box.click()));
      await until(async () => (await page.locator(".batch-bar b").textContent()) === "已选 24 项", "the selection");
      await page.getByRole("button", { name: "下载原片" }).click();
      await until(async () => (await toastText(page)).startsWith("已处理 0 项 / "), "the batch summary");
      const notice = page.locator(".toast");
      // The first and last line of the text against the notice's inner box.
      const lines = () =>
        page.evaluate(() => {
          const toast = document.querySelector(".toast");
          const style = getComputedStyle(toast);
          const box = toast.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(toast.querySelector("span"));
          const rects = [...range.getClientRects()].filter((r) => r.height > 0);
          const close = toast.querySelector("button").getBoundingClientRect();
          return {
            top: box.top + parseFloat(style.borderTopWidth) + parseFloat(style.paddingTop),
            bottom: box.bottom - parseFloat(style.borderBottomWidth) - parseFloat(style.paddingBottom),
            first: rects[0].top,
            last: rects[rects.length - 1].bottom,
            scroll: toast.scrollTop,
            tall: toast.scrollHeight > toast.clientHeight && box.height <= innerHeight / 4 + 0.5,
            close: [close.width, close.height],
          };
        });
      const start = await lines();
      await page.screenshot({ path: join(artifacts, "notice-long-start.png") });
      assert(start.tall, "the notice is not a scrolling quarter of the window: " + JSON.stringify(start));
      assert(start.scroll === 0 && start.first >= start.top - 0.5, "the first line is out of reach: " + JSON.stringify(start));
      assert(JSON.stringify(start.close) === "[30,30]", "the close button: " + JSON.stringify(start.close));
      await notice.hover();
      for (let turn = 0; turn < 40 && (await lines()).last > start.bottom + 0.5; turn++) await page.mouse.wheel(0, 120);
      const end = await lines();
      await page.screenshot({ path: join(artifacts, "notice-long-end.png") });
      assert(end.last <= end.bottom + 0.5 && end.scroll > 0, "the wheel does not reach the last line: " + JSON.stringify(end));
      assertClean(page);
      await page.context().close();
    });

    await check("a second user operation is dropped while one runs", async () => {
      // The import opens the editor, whose player asks the asset address for the new file.
      const page = await openShell(browser, origin, { seed: [], covers: true });
      await until(() => page.getByRole("heading", { name: "2 步极速上手" }).isVisible(), "the quick start");
      await page.evaluate(() => {
        window.__releaseImport = window.__fake.hold("import");
      });
      await page.getByRole("button", { name: "拉片精修台" }).click();
      const importButton = page.getByRole("button", { name: "导入素材" });
      await importButton.click();
      await until(async () => (await toastText(page)) === "正在导入", "the busy label");
      await importButton.click();
      assert((await callCount(page, "import")) === 1, "only the first import reached the core");
      await page.evaluate(() => window.__releaseImport());
      await until(async () => (await toastText(page)) === "素材已导入", "the import notice");
      assert((await callCount(page, "import")) === 1, "still one import");
      assert((await callCount(page, "snapshot")) === 2, "the snapshot was reloaded after the import");
      assertClean(page);
      await page.context().close();
    });

    await checkCompression({ browser, web, check, assert });
  } finally {
    await browser.close();
    server.close();
    rmSync(userData, { recursive: true, force: true });
  }
}

main()
  .catch((error) => {
    results.push(["runner", error]);
    console.log("  FAIL runner\n       " + String(error?.stack ?? error));
  })
  .finally(() => {
    rmSync(dist, { recursive: true, force: true });
    const failed = results.filter(([, error]) => error).length;
    console.log(results.length - failed + " passed, " + failed + " failed");
    process.exit(failed > 0 ? 1 : 0);
  });
