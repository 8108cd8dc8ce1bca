// The transcript editor with a real library: a clip dropped into the hot
// folder with a saved transcript opens in the editor; its video plays from
// the asset protocol and a line's stamp seeks it; an edited line is saved as
// a new version that `detail` returns; SRT and Word exports go through the
// core's native save dialog and a JianYing draft through its folder dialog,
// both answered on the X server like a person would.
import fs from "node:fs";
import path from "node:path";
import { Keys } from "../harness.mjs";

const title = "湖边拉片";
const lines = ["湖边的风很大", "夕阳落在水面上"];
const edited = "（校订）";

/** Clicks a button that opens the core's save dialog and saves to `file`. */
async function saveThroughDialog(h, button, file) {
  await h.choose(button, "保存", file);
  await h.waitFor("the saved " + path.basename(file), () => fs.existsSync(file), 10_000);
  return fs.readFileSync(file);
}

const videoState = (h) =>
  h.execute(`const v = document.querySelector(".editor .player video");
    return v && { src: v.currentSrc || v.src, ready: v.readyState, time: v.currentTime, paused: v.paused, error: v.error && v.error.code };`);

export default async function transcriptEditor(h) {
  await h.page();
  const asset = await h.hotClip(title);
  if (!asset.mediaLocalPath) throw new Error("the hot-folder asset has no local original");
  const segments = lines.map((text, i) => ({ seq: i + 1, startMs: i * 1000, endMs: (i + 1) * 1000, speaker: null, text }));
  const saved = await h.ops("saveVersion", {
    assetId: asset.id,
    kind: "machine_raw",
    engineName: "测试转写",
    fullText: lines.join("\n"),
    segments,
  });
  const first = saved.versions.at(-1);

  // Open the work from its card.
  await h.findText("article.asset-card", title, 15_000);
  await h.click(await h.find(`article.asset-card button[aria-label="打开 ${title}"]`));
  await h.findText(".editor .segment", lines[1]);

  // The video streams from the asset protocol and plays.
  const loaded = await h.waitFor("the video's metadata", async () => {
    const state = await videoState(h);
    if (state?.error) throw new Error("media error " + state.error);
    return state && state.ready > 0 && state;
  });
  if (!loaded.src.startsWith("http://asset.localhost/")) throw new Error("the video plays from " + loaded.src);
  await h.click(await h.find('.editor .glass-controls button[aria-label="播放"]'));
  await h.waitFor("playback", async () => {
    const state = await videoState(h);
    return !state.paused && state.time > 0;
  });
  await h.click(await h.find('.editor .glass-controls button[aria-label="暂停"]'));
  await h.waitFor("the pause", async () => (await videoState(h)).paused);

  // The second line's stamp seeks to its start.
  await h.click(await h.findText(".editor .segment .stamp", "00:01"));
  await h.waitFor("the seek to 1 s", async () => Math.abs((await videoState(h)).time - 1) < 0.05);

  // The first line, edited in place and left with Enter, becomes version 2.
  await h.execute(`document.querySelector('.editor button[aria-label="校订第 1 句"]').click()`);
  const field = await h.waitFor("the revision field", () => h.find('.editor textarea[aria-label="校订句子"]'));
  await h.execute(`const f = document.querySelector('.editor textarea[aria-label="校订句子"]');
    f.setSelectionRange(f.value.length, f.value.length);`);
  await h.type(field, edited);
  await h.chord(Keys.Enter);
  const detail = await h.waitFor("the saved revision", async () => {
    const answer = await h.ops("detail", { assetId: asset.id });
    return answer.versions.length === 2 && answer;
  });
  const revision = detail.versions.find((v) => v.kind === "manual_edit");
  const expected = [lines[0] + edited, lines[1]];
  if (
    !revision ||
    revision.parentVersionId !== first.id ||
    revision.engineName !== "人工校订" ||
    JSON.stringify(revision.segments.map((s) => s.text)) !== JSON.stringify(expected)
  ) {
    throw new Error("detail returned " + JSON.stringify(detail.versions));
  }
  await h.findText(".editor [role=status]", "已自动保存");
  await h.findText(".editor .segment", expected[0]);
  await h.screenshot("editor");

  // SRT and Word files of the shown version, saved by the core.
  const srt = (await saveThroughDialog(h, await h.findText(".script-footer button", "SRT 字幕"), path.join(h.work, "editor.srt"))).toString();
  const cue = "00:00:00,000 --> 00:00:01,000\r\n" + expected[0];
  if (!srt.includes(cue)) throw new Error("the SRT file reads " + JSON.stringify(srt));
  await h.waitFor("the editor to be idle", () => h.execute(`return document.querySelector(".editor [role=status]").innerText === "已自动保存"`));
  const docx = await saveThroughDialog(h, await h.findText(".script-footer button", "Word"), path.join(h.work, "editor.docx"));
  // Stored ZIP entries: the document's text is in the file as it is.
  if (docx.subarray(0, 2).toString("latin1") !== "PK" || !docx.includes(Buffer.from(expected[0]))) {
    throw new Error("the Word file lacks the revised line");
  }
  await h.screenshot("exported");

  // A JianYing draft of the shown version, written by the core into a fresh
  // folder chosen in the folder dialog: the draft's own folder holds its
  // content and meta files and a copy of the local original under media/,
  // which the content's video track points at.
  await h.waitFor("the editor to be idle", () => h.execute(`return document.querySelector(".editor [role=status]").innerText === "已自动保存"`));
  const root = path.join(h.work, "jianying");
  fs.mkdirSync(root);
  await h.click(await h.findText(".editor button.primary", "导出"));
  const choice = await h.findText("dialog[open] .format-list button", "剪映草稿文件夹");
  await h.choose(choice, "选择文件夹", root + "/");
  const toast = await h.findText(".toast", "剪映草稿已保存至 ", 20_000);
  const folder = (await h.execute("return arguments[0].innerText", toast)).split("剪映草稿已保存至 ")[1].trim();
  if (path.dirname(folder) !== fs.realpathSync(root)) throw new Error("the draft went to " + folder);
  if (JSON.stringify(fs.readdirSync(folder).sort()) !== JSON.stringify(["draft_content.json", "draft_meta_info.json", "media"])) {
    throw new Error("the draft folder holds " + fs.readdirSync(folder));
  }
  const copy = path.join(folder, "media", path.basename(asset.mediaLocalPath));
  if (!fs.readFileSync(copy).equals(fs.readFileSync(asset.mediaLocalPath))) throw new Error("the original was not copied");
  const content = JSON.parse(fs.readFileSync(path.join(folder, "draft_content.json"), "utf8"));
  const meta = JSON.parse(fs.readFileSync(path.join(folder, "draft_meta_info.json"), "utf8"));
  if (content.materials.videos[0]?.path !== copy) throw new Error("the video track plays " + content.materials.videos[0]?.path);
  if (content.tracks.map((t) => t.type).join(",") !== "video,text") throw new Error("tracks: " + JSON.stringify(content.tracks));
  // The text materials carry the revised line.
  const subtitles = content.materials.texts.map((t) => JSON.parse(t.content).text);
  if (JSON.stringify(subtitles) !== JSON.stringify(expected)) throw new Error("the subtitles read " + JSON.stringify(subtitles));
  if (meta.draft_fold_path !== folder) throw new Error("the meta names " + meta.draft_fold_path);
  await h.screenshot("jianying");
}
