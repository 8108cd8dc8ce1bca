// Actions that used to succeed in silence say so in the window: the editor's
// footer export saves through the program's own save dialog and says
// "已导出…" (a cancelled dialog says nothing and writes nothing); "保存人设"
// says "已保存…"; the publishing view's "打开内置 V1.5 扩展文件夹" and
// "打开抖音创作者中心" say "已打开…" once the desktop was asked to open the
// folder and the link (recorded here instead of a real file manager and
// browser).
import fs from "node:fs";
import path from "node:path";
import { sleep } from "../harness.mjs";

const title = "湖边的黄昏";
const toastText = (h) => h.execute('return document.querySelector(".toast span")?.textContent ?? ""');

/** Waits for the toast to read `text`; tells what it showed meanwhile when it never does. */
async function toastReads(h, text) {
  const shown = new Set();
  await h
    .waitFor(
      `the notice "${text}"`,
      async () => {
        const now = await toastText(h);
        if (now) shown.add(now);
        return now === text;
      },
      20_000,
    )
    .catch((failure) => {
      throw new Error(failure.message + "; the toast showed " + JSON.stringify([...shown]));
    });
}

/** Closes the toast, so the next notice stands alone. */
async function closeToast(h) {
  const close = await h.find('.toast button[aria-label="关闭提示"]');
  if (close) await h.click(close);
  await h.waitFor("the toast to go", async () => (await toastText(h)) === "");
}

export default async function successNotices(h) {
  await h.page();
  const asset = await h.hotClip(title);
  await h.windowOp("saveVersion", {
    assetId: asset.id,
    kind: "machine_raw",
    engineName: "road",
    fullText: "湖边的风很轻。\n太阳慢慢落下。",
    segments: [
      { seq: 0, startMs: 0, endMs: 900, speaker: null, text: "湖边的风很轻。" },
      { seq: 1, startMs: 900, endMs: 1_900, speaker: null, text: "太阳慢慢落下。" },
    ],
  });
  await h.click(await h.waitFor("the card", () => h.find(`article.asset-card button[aria-label="打开 ${title}"]`)));
  const footerButton = (text) =>
    h.waitFor(`the footer's "${text}"`, () =>
      h.execute(
        `return [...document.querySelectorAll(".script-footer button")].find((b) => b.textContent === arguments[0] && !b.disabled) ?? null`,
        text,
      ),
    );

  // The footer's SRT export through the save dialog.
  const folder = path.join(h.work, "exports");
  fs.mkdirSync(folder);
  const srt = path.join(folder, "road.srt");
  await h.choose(await footerButton("SRT 字幕"), "保存", srt);
  await toastReads(h, "已导出「SRT 字幕」");
  await h.screenshot("exported");
  if (!fs.readFileSync(srt, "utf8").includes("00:00:00,900 --> 00:00:01,900")) throw new Error("the SRT file lacks its second cue");
  await closeToast(h);

  // A cancelled save says nothing and writes nothing.
  await h.choose(await footerButton("Word"), "保存", null);
  await sleep(2_500);
  const after = await toastText(h);
  if (after.startsWith("已导出")) throw new Error(`a cancelled export said "${after}"`);
  if (fs.readdirSync(folder).join() !== "road.srt") throw new Error("the folder holds " + fs.readdirSync(folder).join("、"));
  console.log(`success-notices: the cancelled Word export left the toast at "${after}"`);

  // "保存人设" in the editor's AI creation tab.
  await h.click(await h.findText(".script-head button, button", "AI 创作"));
  await h.click(await h.findText("button", "人设二创"));
  const name = await h.waitFor("the persona's name field", () => h.find('.persona-grid input[placeholder^="如："]'));
  await h.type(name, "湖边摄影师");
  await h.click(await h.findText(".persona-card button", "保存人设"));
  await toastReads(h, "已保存人设「湖边摄影师」");
  await h.screenshot("persona-saved");
  await closeToast(h);

  // The publishing view's openers.
  await h.click(await h.findText(".rail button", "发布与账号"));
  await h.click(await h.findText(".publish-section button", "打开内置 V1.5 扩展文件夹"));
  await toastReads(h, "已打开内置 V1.5 扩展文件夹");
  await h.screenshot("extension-opened");
  await closeToast(h);
  await h.click(await h.findText(".account-card button", "打开抖音创作者中心"));
  await toastReads(h, "已打开抖音创作者中心");
  const opened = await h.waitFor("both openings recorded", () => (h.opened().length >= 2 ? h.opened() : null), 10_000);
  if (!opened[0].endsWith("Chrome-Extension") || !/^https:\/\/[^/]*douyin\.com/.test(opened[1]))
    throw new Error("the desktop was asked to open " + JSON.stringify(opened));
  console.log("success-notices: opened " + opened.join(" and "));
}
