// Feishu synchronisation through the real window, with the stateful fake
// lark-cli (tests/feishu/fake) on the program's PATH behind a shim that makes
// every record write slow, so that synchronisations overlap. Before anything
// is bound the auto-sync switch is on, the choice for the binding to come,
// while the rail's chip says that nothing synchronises yet; the one-click
// set-up binds a new Base and turns the chip on. A work arriving then is
// synchronised automatically; a manual "同步飞书" batch started while that
// runs waits for it (and says so in the batch bar, beside its stop button)
// instead of failing, and a work arriving while the batch runs is sent once
// the batch is done. Every work ends up in the table, and no failure is ever
// shown.
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);

const fakeCli = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../feishu/fake/lark-cli");
const writeSeconds = 3;
const before = ["湖边的早晨", "山间的小路"];
const duringAuto = "雨后的街角";
const duringManual = "海上的日出";
const waitLabel = "等待进行中的飞书同步完成…";

export function environment(work) {
  const lark = path.join(work, "lark");
  const bin = path.join(work, "lark-bin");
  fs.mkdirSync(lark, { recursive: true });
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(lark, "case"), "feishu\n");
  // Signed in already: the road is about synchronising, not signing in.
  fs.writeFileSync(
    path.join(lark, "state.json"),
    JSON.stringify({ loggedIn: true, pendingCode: null, next: 1, bases: {}, records: {} }),
  );
  const shim = path.join(bin, "lark-cli");
  fs.writeFileSync(
    shim,
    [
      "#!/bin/sh",
      "# Record writes take $FAKE_LARK_DIR/slow seconds; each start is logged.",
      'if [ "$1" = api ] && [ -f "$FAKE_LARK_DIR/slow" ]; then',
      '  echo start >>"$FAKE_LARK_DIR/writes.log"',
      '  sleep "$(cat "$FAKE_LARK_DIR/slow")"',
      "fi",
      `exec python3 '${fakeCli}' "$@"`,
      "",
    ].join("\n"),
  );
  fs.chmodSync(shim, 0o755);
  return { PATH: bin + ":" + process.env.PATH, FAKE_LARK_DIR: lark };
}

const clickText = async (h, css, text) => h.click(await h.findText(css, text));

let clips = 0;
/** A clip of its own (the library keeps one work per content) dropped into the hot folder. */
async function hotClip(h, title) {
  if (clips === 0) {
    clips += 1;
    return h.hotClip(title);
  }
  clips += 1;
  const file = path.join(h.work, "clip-" + clips + ".mp4");
  const ffmpeg = fs.existsSync(path.join(h.build, "ffmpeg")) ? path.join(h.build, "ffmpeg") : "ffmpeg";
  await run(ffmpeg, [
    "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x568:rate=10:duration=2",
    "-f", "lavfi", "-i", "sine=frequency=" + (300 + 110 * clips) + ":duration=2", "-c:v", "libx264",
    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", file,
  ]);
  fs.copyFileSync(file, path.join(h.hotDir, title + ".mp4"));
  return h.waitFor(
    "the hot-folder asset " + title,
    async () => (await h.ops("snapshot")).assets.find((a) => a.title === title),
    30_000,
    250,
  );
}

export default async function feishuSync(h) {
  const lark = path.join(h.work, "lark");
  for (const title of before) await hotClip(h, title);
  await h.page();

  const toast = () => h.execute("return document.querySelector('.toast')?.textContent ?? ''");
  const batchStatus = () => h.execute("return document.querySelector('.queue-control [role=status]')?.textContent ?? ''");
  const chip = () =>
    h.execute("return [...document.querySelectorAll('.rail [title^=\"飞书自动同步\"]')].map((e) => e.title).join()");
  const switchOn = () =>
    h.execute(
      "return [...document.querySelectorAll('[role=switch]')].find((e) => e.closest('label')?.innerText.includes('采集入库后自动同步到飞书'))?.checked ?? null",
    );
  // Every notice the window shows, in order, to check that none was a failure.
  const seen = [];
  let watching = true;
  const watcher = (async () => {
    while (watching) {
      const text = await toast().catch(() => "");
      if (text && seen.at(-1) !== text) seen.push(text);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  })();

  try {
    // Nothing bound: the switch is on for the binding to come; the rail says
    // that nothing synchronises yet.
    await clickText(h, ".rail button", "设置与诊断");
    await h.findText(".setting-group", "尚未绑定多维表格", 30_000);
    await h.waitFor("the sign-in state", () => h.findText(".setting-group .state", "已授权"), 30_000);
    if ((await switchOn()) !== true) throw new Error("the auto-sync switch is not on before binding");
    if ((await chip()) !== "飞书自动同步未开") throw new Error("rail chip before binding: " + (await chip()));
    await h.execute(
      "[...document.querySelectorAll('.setting-group')].find((g) => g.innerText.includes('飞书多维表格同步')).scrollIntoView({ block: 'start' })",
    );
    await h.screenshot("unbound");

    // The one-click set-up binds a new Base with auto-sync on.
    await clickText(h, ".setting-group button", "一键自动建表并开启同步");
    await h.findText(".setting-group .state", "已绑定 · 自动同步已开", 30_000);
    await h.waitFor("the switch on", async () => (await switchOn()) === true);
    await h.waitFor("the rail chip on", async () => (await chip()) === "飞书自动同步已开");
    await h.screenshot("bound");
    const assetTable = (await h.ops("snapshot")).feishu.assetTableId;

    // A work arrives and is synchronised automatically, slowly.
    await clickText(h, ".rail button", "爆款选品台");
    fs.writeFileSync(path.join(lark, "slow"), String(writeSeconds));
    await hotClip(h, duringAuto);
    await h.waitFor("the automatic sync to write", () => fs.existsSync(path.join(lark, "writes.log")), 30_000);

    // A manual batch meanwhile waits for it instead of failing.
    for (const title of before) await h.click(await h.find(`.card-check input[aria-label="选择 ${title}"]`));
    await h.findText(".batch-bar b", "已选 2 项");
    const close = await h.find('.toast button[aria-label="关闭提示"]');
    if (close) await h.click(close);
    await clickText(h, ".batch-bar button", "同步飞书");
    await h.waitFor("the waiting label", async () => (await batchStatus()) === waitLabel, 10_000, 50);
    if (!(await h.findText(".queue-control button", "停止队列"))) throw new Error("no stop button while the batch waits");
    await h.screenshot("waiting");

    // A work that arrives while the batch runs is sent after it.
    await hotClip(h, duringManual);
    const titles = [...before, duringAuto, duringManual];
    await h.waitFor(
      "every work in the Feishu table",
      () => {
        const state = JSON.parse(fs.readFileSync(path.join(lark, "state.json"), "utf8"));
        const written = Object.values(state.records[assetTable] ?? {}).map((fields) => fields["作品标题"]);
        return titles.every((title) => written.includes(title)) && written.length === titles.length;
      },
      90_000,
      250,
    );
    await h.waitFor("the batch's summary", () => seen.some((text) => text.startsWith("飞书同步完成：新增 2 条")), 30_000);
    await h.screenshot("synced");
  } finally {
    watching = false;
    await watcher;
  }
  const failures = seen.filter((text) => text.includes("失败") || text.includes("正在进行中"));
  if (failures.length) throw new Error("failure notices: " + failures.join(" | "));
  console.log("feishu-sync: notices " + seen.join(" | "));
}
