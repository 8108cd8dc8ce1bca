// The hot folder's notices in the window: choosing the folder through the
// program's folder dialog imports the clip already in it and says so; a
// clip dropped later and taken by "立即扫描" is reported by the settings
// view. Neither is then replaced by the arrival notice of browser captures,
// which a work streamed by the extension still gets.
import fs from "node:fs";
import path from "node:path";
import { sleep } from "../harness.mjs";

const tickMs = 2_500;
const browserNotice = "已从浏览器入库";

/** Every text the toast shows within `ms`. */
async function toastsWithin(h, ms) {
  const seen = new Set();
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const text = await h.execute('return document.querySelector(".toast")?.textContent ?? ""');
    if (text) seen.add(text);
    await sleep(100);
  }
  return [...seen];
}

/** The toast shows `notice` within a while, and for two capture ticks after it nothing but `notice`. */
async function keepsNotice(h, notice, label) {
  const shown = new Set();
  await h
    .waitFor(
      `the notice "${notice}"`,
      async () => {
        const text = await h.execute('return document.querySelector(".toast")?.textContent ?? ""');
        if (text) shown.add(text);
        return text === notice;
      },
      30_000,
    )
    .catch((failure) => {
      throw new Error(failure.message + "; the toast showed " + JSON.stringify([...shown]));
    });
  await h.screenshot(label);
  const seen = await toastsWithin(h, 2 * tickMs + 500);
  const other = seen.filter((text) => text !== notice);
  if (other.length) throw new Error(`after "${notice}" the toast showed ${JSON.stringify(other)}`);
  console.log(`hot-folder-notices: "${notice}" stayed through two capture ticks`);
}

export default async function hotFolderNotices(h) {
  // A plain name: the dialog is answered key by key.
  const hot = path.join(h.work, "hotnotices");
  fs.mkdirSync(hot);
  const first = path.join(hot, "选好的目录里的视频.mp4");
  fs.writeFileSync(first, await h.distinctClip());
  // Settled: a file written within the last moments may still be being written.
  const before = new Date(Date.now() - 60_000);
  fs.utimesSync(first, before, before);

  await h.page();
  await h.click(await h.findText(".rail button", "设置与诊断"));
  await h.choose(await h.findText(".setting-group button", "选择热目录"), "选择文件夹", hot + "/");
  await keepsNotice(h, "已设置热目录，入库 1 条", "picked");

  // The watcher leaves a file alone until its time has passed; one stamped
  // ahead is taken by the scan the button runs, not by the watcher.
  const later = path.join(hot, "扫描进来的视频.mp4");
  fs.writeFileSync(later, await h.distinctClip());
  const ahead = new Date(Date.now() + 10 * 60_000);
  fs.utimesSync(later, ahead, ahead);
  await h.click(await h.findText(".setting-group button", "立即扫描"));
  await keepsNotice(h, "新入库 1 条视频号素材", "scanned");
  const titles = (await h.windowOp("snapshot")).assets.map((asset) => asset.title).sort();
  if (titles.join() !== ["扫描进来的视频", "选好的目录里的视频"].sort().join()) throw new Error("the library holds " + titles.join("、"));

  // A work the extension streams is a browser capture: it is announced.
  await h.pair();
  await h.postStream({ platform: "douyin", workId: "7301234567890177001", title: "浏览器里采的作品", bytes: await h.distinctClip() });
  await h.waitFor("the capture's notice", () => h.execute('return document.querySelector(".toast")?.textContent === arguments[0]', browserNotice + " 1 条素材"), 4 * tickMs + 10_000);
  await h.screenshot("captured");
}
