// Typing in the real window: how long a key takes from its press to the
// frame that shows it, in the program's text fields beside a bare <input>
// put on the same page and measured in the same run.
//
//   node bench/typing.mjs [--keys N] [--every MS] [--rounds N] BUILD_DIR [BUILD_DIR ...]
//
// Each BUILD_DIR holds shell/marrowlake-automated (configured with
// -DMARROWLAKE_AUTOMATION=ON); several are measured one after the other on
// the same seeded library (40 works, a 60-sentence transcript) and printed
// side by side.
//
// The keys go through the X server (XTEST), as a keyboard's do. What reaches
// the screen is read from the X server too (tests/e2e/window/screen.mjs):
// the DAMAGE extension reports each rectangle the window draws, and each
// frame that draws into the field has the field's pixels read back at once.
// A key's figure is the time from its press to the first frame after it that
// changed the field's pixels (frames redrawing the field unchanged, such as a
// list of hits beside it, do not count); its area ("Mpx") is what that frame
// drew: the engine's repaints of one update, as the window draws their
// bounding box. The keys of a round follow each other every --every ms (40
// by default); a key whose frame came only after the next press is counted
// "late" (its figure is then a lower bound).
//
// For each field the rounds alternate between the field and the bare input,
// so both see the same page, the same machine and the same moment. The ratio
// is the field's median (and p95) over the bare input's.
//
// Lastly the keys typed quickly into the Feishu link field while a click
// lands on the next field (作品主表 ID): how many of them end up there.
import path from "node:path";
import { performance } from "node:perf_hooks";
import { startHarness, sleep, Keys } from "../tests/e2e/window/harness.mjs";
import { connectScreen, frameRecorder, unionArea } from "../tests/e2e/window/screen.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  if (at < 0) return fallback;
  const [, value] = args.splice(at, 2);
  return Number(value);
};
const keysPerRound = option("--keys", 20);
const every = option("--every", 40);
const rounds = option("--rounds", 3);
const builds = args.map((dir) => path.resolve(dir));
if (builds.length === 0) {
  console.error("usage: typing.mjs [--keys N] [--every MS] [--rounds N] BUILD_DIR [BUILD_DIR ...]");
  process.exit(2);
}

// --- Statistics. ---

const quantile = (values, q) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const median = (values) => quantile(values, 0.5);
const fixed = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : "—");

// --- The page. ---

const titles = Array.from({ length: 40 }, (_, i) =>
  i === 7 ? "一条标题很长很长的作品：湖边的黄昏与山里的早晨，风从水面上吹过来，夕阳落在远处的山脊上" : `作品 ${i + 1} 湖边的黄昏`,
);
const sentences = Array.from({ length: 60 }, (_, i) => `第 ${i + 1} 句：今天我们聊聊怎么把短视频的开头做得更抓人`);

const bareId = "__typing_bench_bare";
const insertBare = (h) =>
  h.execute(`let bare = document.getElementById(arguments[0]);
    if (!bare) {
      bare = document.createElement("input");
      bare.id = arguments[0];
      bare.style.cssText = "position:fixed;top:14px;right:80px;width:240px;z-index:2147483000";
      // Under an open dialog the page is out of reach: the bare input goes into the dialog.
      (document.querySelector("dialog[open]") ?? document.body).appendChild(bare);
    }
    bare.value = "";`, bareId);

/** The field's rectangle in the window, once scrolled into view. */
const placeOf = (h, css) =>
  h.execute(`const field = document.querySelector(arguments[0]);
    if (!field) return null;
    const r0 = field.getBoundingClientRect();
    // Whatever scrolls it (the page, or a column of its own in older builds).
    if (r0.top < 80 || r0.bottom > innerHeight - 140) field.scrollIntoView({ block: "center" });
    const r = field.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };`, css);

const fieldValue = (h, css) => h.execute("return document.querySelector(arguments[0])?.value ?? null", css);

/** The first work's editor, its transcript shown. */
async function openEditor(h) {
  await h.click(await h.findText(".rail button", "爆款选品台"));
  await h.click(await h.find(`article.asset-card button[aria-label="打开 ${titles[0]}"]`));
  await h.findText(".editor .segment", sentences[1], 20_000);
}

/** The views and how to reach each field. */
const fields = [
  {
    name: "Feishu 粘贴已有表格链接",
    css: 'input[aria-label="粘贴已有表格链接"]',
    async open(h) {
      await h.click(await h.findText(".rail button", "设置与诊断"));
      await h.waitFor("the link field", () => h.find('input[aria-label="粘贴已有表格链接"]'));
    },
  },
  {
    name: "Feishu App Token",
    css: "details.advanced-persona[open] label.field:nth-of-type(2) input",
    async open(h) {
      await h.execute(`for (const d of document.querySelectorAll("details.advanced-persona"))
        if (d.querySelector("summary").textContent.includes("高级设置")) d.open = true;`);
      await h.waitFor("the App Token field", () =>
        h.execute(`const label = [...document.querySelectorAll("details.advanced-persona[open] label.field")]
          .find((l) => l.textContent.includes("App Token"));
          if (label) label.querySelector("input").setAttribute("data-typing-bench", "app-token");
          return !!label;`),
      );
      this.css = 'input[data-typing-bench="app-token"]';
    },
  },
  {
    name: "search (Ctrl+K)",
    css: ".search-input input",
    async open(h) {
      await h.click(await h.findText(".rail button", "爆款选品台"));
      // The board's stills load first: their decoding is not the keys' cost.
      await h.waitFor("the stills in view", () => h.execute('return document.querySelectorAll("article.asset-card video[src]").length === 0'), 30_000, 250);
      await h.chord(Keys.Control, "k");
      await h.waitFor("the search field", () => h.find(this.css));
    },
  },
  {
    name: "persona name",
    css: '.persona-grid input[placeholder^="如："]',
    async open(h) {
      await openEditor(h);
      await h.click(await h.findText(".script-head button, button", "AI 创作"));
      await h.click(await h.findText("button", "人设二创"));
      await h.waitFor("the persona's name field", () => h.find(this.css));
    },
  },
  {
    name: "sentence editor",
    css: '.editor textarea[aria-label="校订句子"]',
    async open(h) {
      await openEditor(h);
      await h.execute(`document.querySelector('.editor button[aria-label="校订第 3 句"]').click()`);
      await h.waitFor("the revision field", () => h.find(this.css));
    },
    // The textarea holds the sentence: keys go at its end.
    keepText: true,
  },
];

const ctrlA = [0xffe3, 0x61];
const backspace = [0xff08];
const end = [0xff57];

/**
 * One round of keys into the field at `place` (window coordinates): clicks
 * it, clears it (or goes to its end), then presses a key every `every` ms.
 * A key's frame is the first after its press that changed the field's pixels.
 */
async function typeRound(h, x, recorder, place, { keepText }) {
  await x.click(h.origin.x + place.x + Math.min(place.width - 8, 60), h.origin.y + place.y + Math.round(place.height / 2));
  await sleep(120);
  if (keepText) await x.chord(end);
  else {
    await x.chord(ctrlA);
    await x.chord(backspace);
  }
  // The window settles first: after a scroll the page's scroll bar stays a
  // moment, then fades out, and its frames would be counted with the keys'.
  await recorder.watch(place);
  const quietSince = performance.now();
  for (;;) {
    await sleep(100);
    const last = (await recorder.seen()).at(-1)?.at ?? quietSince;
    if (performance.now() - last > 1500 || performance.now() - quietSince > 8000) break;
  }
  await recorder.watch(place);
  const presses = [];
  const start = performance.now() + 20;
  for (let i = 0; i < keysPerRound; i++) {
    const due = start + i * every;
    // Sleeping, not spinning: a busy loop would hold back the frames' reports and their times.
    if (performance.now() < due) await sleep(due - performance.now());
    presses.push(x.press("abcdefghijklmnopqrstuvwxyz"[i % 26]));
  }
  await x.roundTrip();
  await sleep(700);
  const seen = await recorder.seen();
  const keys = [];
  let unchanged = 0;
  for (let i = 0; i < presses.length; i++) {
    const after = seen.filter((f) => f.at > presses[i] && f.touches);
    const first = after.find((f) => f.changed);
    if (!first) continue;
    // Frames that drew into the field without changing it (e.g. a list of hits redrawn) before the key's frame.
    unchanged += after.indexOf(first);
    const burst = seen.filter((f) => f.at >= first.at && f.at <= first.at + 3).flatMap((f) => f.rects);
    keys.push({
      ms: first.at - presses[i],
      late: i + 1 < presses.length && first.at > presses[i + 1],
      mpx: unionArea(burst) / 1e6,
    });
  }
  return { keys, missed: presses.length - keys.length, unchanged };
}

async function measureBuild(build) {
  const h = await startHarness({ build, name: "typing-bench" });
  const x = await connectScreen(h.display);
  try {
    await h.wd("POST", "/window/rect", { width: 1280, height: 800 });
    await h.page();
    const assets = await h.hotClips(titles);
    await h.ops("saveVersion", {
      assetId: assets[0].id,
      kind: "machine_raw",
      engineName: "bench",
      fullText: sentences.join("\n"),
      segments: sentences.map((text, i) => ({ seq: i + 1, startMs: i * 2000, endMs: (i + 1) * 2000, speaker: null, text })),
    });
    await h.page();
    await h.findText("article.asset-card", titles[39], 20_000);
    const rect = await h.wd("GET", "/window/rect");
    h.origin = { x: rect.x, y: rect.y };
    const window = await x.topLevel(rect.width, rect.height);
    const recorder = frameRecorder(x, window);
    // Let the stills settle: their frames are not the keys'.
    await sleep(4000);

    const results = [];
    for (const field of fields) {
      await field.open(h);
      await sleep(800);
      await insertBare(h);
      const own = { keys: [], missed: 0 };
      const bare = { keys: [], missed: 0 };
      for (let round = 0; round < rounds; round++) {
        for (const [css, into, keepText] of [
          [field.css, own, field.keepText],
          ["#" + bareId, bare, false],
        ]) {
          // The sentence editor closes when the focus leaves it: opened again.
          if (!(await placeOf(h, css))) await field.open(h);
          const place = await placeOf(h, css);
          if (!place) throw new Error("no field " + css);
          const got = await typeRound(h, x, recorder, place, { keepText });
          into.keys.push(...got.keys);
          into.missed += got.missed;
        }
      }
      await h.execute("document.getElementById(arguments[0])?.remove()", bareId);
      results.push({ name: field.name, own, bare });
      if (field.name.startsWith("search")) await x.chord([0xff1b]); // Escape
    }

    // Keys typed quickly into the link field while a click lands on the next
    // field free of it (App Token follows what the link field holds).
    await fields[0].open(h);
    await fields[1].open(h);
    await h.execute(`[...document.querySelectorAll("label.field")].find((l) => l.textContent.startsWith("作品主表 ID"))
      .querySelector("input").setAttribute("data-typing-bench", "table-id");`);
    const next = 'input[data-typing-bench="table-id"]';
    const misrouted = [];
    for (let trial = 0; trial < 3; trial++) {
      await placeOf(h, fields[0].css);
      const [link, table] = await h.execute(`return [...arguments].map((css) => {
          const r = document.querySelector(css).getBoundingClientRect();
          return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
        });`, fields[0].css, next);
      if (table.y + table.height > 800) throw new Error("the table ID field is out of view");
      for (const place of [table, link]) {
        await x.click(h.origin.x + place.x + 30, h.origin.y + place.y + place.height / 2);
        await x.chord(ctrlA);
        await x.chord(backspace);
      }
      await sleep(300);
      const start = performance.now();
      for (let i = 0; i < 40; i++) {
        if (performance.now() < start + i * 20) await sleep(start + i * 20 - performance.now());
        x.press("abcdefghijklmnopqrstuvwxyz"[i % 26]);
      }
      await sleep(start + 40 * 20 - performance.now());
      await x.click(h.origin.x + table.x + 30, h.origin.y + table.y + table.height / 2);
      await sleep(1500);
      misrouted.push(((await fieldValue(h, next)) ?? "").length);
    }
    return { results, misrouted };
  } finally {
    x.close();
    await h.stop();
  }
}

const measured = [];
for (const build of builds) {
  console.error("measuring " + build);
  try {
    measured.push({ build, ...(await measureBuild(build)) });
  } catch (failure) {
    console.error(`${build}: ${failure?.stack ?? failure}`);
    process.exitCode = 1;
  }
}

console.log(`typing: ${keysPerRound} keys a round every ${every} ms, ${rounds} rounds a field, keys through the X server;`);
console.log("ms from a key's press to the first frame that changed the field (median / p95), Mpx that frame drew,");
console.log("beside a bare <input> on the same page in the same run; ratio = field / bare input.");
for (const { build, results, misrouted } of measured) {
  console.log(`\n== ${build}`);
  console.log("field                        median   p95  Mpx | bare median  p95  Mpx | ratio median  p95 | late");
  for (const { name, own, bare } of results) {
    const ms = own.keys.map((k) => k.ms);
    const bareMs = bare.keys.map((k) => k.ms);
    const late = own.keys.filter((k) => k.late).length;
    console.log(
      [
        name.padEnd(26),
        fixed(median(ms)).padStart(8),
        fixed(quantile(ms, 0.95)).padStart(5),
        fixed(median(own.keys.map((k) => k.mpx)), 2).padStart(5),
        "|",
        fixed(median(bareMs)).padStart(11),
        fixed(quantile(bareMs, 0.95)).padStart(4),
        fixed(median(bare.keys.map((k) => k.mpx)), 2).padStart(5),
        "|",
        (fixed(median(ms) / median(bareMs), 2) + "×").padStart(12),
        (fixed(quantile(ms, 0.95) / quantile(bareMs, 0.95), 2) + "×").padStart(5),
        "|",
        `${late}/${own.keys.length}` + (own.missed + bare.missed ? ` (${own.missed + bare.missed} keys without a frame)` : ""),
      ].join(" "),
    );
  }
  console.log(`keys landing in 作品主表 ID after a click on it, of 40 typed at 20 ms into the link field: ${misrouted.join(", ")}`);
}
