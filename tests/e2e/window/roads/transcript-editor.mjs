// The transcript editor with a real library: a clip dropped into the hot
// folder with a saved transcript opens in the editor; its video plays from
// the asset protocol and a line's stamp seeks it; an edited line is saved as
// a new version that `detail` returns; SRT and Word exports go through the
// core's native save dialog, which is answered on the X server like a
// person would: select the proposed name, type a path, press Enter.
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { Keys, sleep } from "../harness.mjs";

const title = "湖边拉片";
const lines = ["湖边的风很大", "夕阳落在水面上"];
const edited = "（校订）";

const keysym = { Return: 0xff0d, Shift: 0xffe1, Control: 0xffe3, a: 0x61 };

/**
 * Presses keys in the window that has the keyboard focus, through the XTEST
 * extension over the X11 protocol: each item is a text (typed character by
 * character, US layout) or a list of keysyms pressed together.
 */
async function pressKeys(display, items) {
  const socket = net.createConnection("/tmp/.X11-unix/X" + display.replace(/^:/, "").split(".")[0]);
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  let pending = Buffer.alloc(0);
  const readers = [];
  const pump = () => {
    while (readers.length) {
      const size = readers[0].size(pending);
      if (size === null || pending.length < size) return;
      const message = pending.subarray(0, size);
      pending = pending.subarray(size);
      readers.shift().resolve(message);
    }
  };
  socket.on("data", (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    pump();
  });
  const read = (size) => new Promise((resolve) => readers.push({ size, resolve }) && pump());
  // A reply is 32 bytes and 4 × its length field; errors and events are 32.
  const reply = async () => {
    const message = await read((b) => (b.length < 8 ? null : b[0] === 1 ? 32 + 4 * b.readUInt32LE(4) : 32));
    if (message[0] === 0) throw new Error(`X error ${message[1]} for request ${message[10]}`);
    return message[0] === 1 ? message : reply();
  };

  const hello = Buffer.alloc(12);
  hello.write("l", 0, "latin1");
  hello.writeUInt16LE(11, 2);
  socket.write(hello);
  const setup = await read((b) => (b.length < 8 ? null : 8 + 4 * b.readUInt16LE(6)));
  if (setup[0] !== 1) throw new Error("the X server refused the connection");
  const [minKey, maxKey] = [setup[34], setup[35]];
  const root = setup.readUInt32LE(40 + ((setup.readUInt16LE(24) + 3) & ~3) + 8 * setup[29]);

  const name = Buffer.from("XTEST", "latin1");
  const query = Buffer.alloc(16);
  query[0] = 98; // QueryExtension
  query.writeUInt16LE(4, 2);
  query.writeUInt16LE(name.length, 4);
  name.copy(query, 8);
  socket.write(query);
  const extension = await reply();
  if (!extension[8]) throw new Error("the X server has no XTEST");

  const mapping = Buffer.alloc(8);
  mapping[0] = 101; // GetKeyboardMapping
  mapping.writeUInt16LE(2, 2);
  mapping[4] = minKey;
  mapping[5] = maxKey - minKey + 1;
  socket.write(mapping);
  const map = await reply();
  const perKey = map[1];
  const keys = new Map();
  for (let k = 0; k <= maxKey - minKey; k++) {
    for (let level = 0; level < Math.min(perKey, 2); level++) {
      const sym = map.readUInt32LE(32 + 4 * (k * perKey + level));
      if (sym && !keys.has(sym)) keys.set(sym, { code: minKey + k, shifted: level === 1 });
    }
  }
  const key = (sym) => {
    const found = keys.get(sym);
    if (!found) throw new Error("no key for keysym 0x" + sym.toString(16));
    return found;
  };
  const fake = (type, code) => {
    const request = Buffer.alloc(36);
    request[0] = extension[9];
    request[1] = 2; // FakeInput
    request.writeUInt16LE(9, 2);
    request[4] = type; // 2 press, 3 release
    request[5] = code;
    request.writeUInt32LE(root, 12);
    socket.write(request);
  };

  for (const item of items) {
    const chords = typeof item === "string" ? [...item].map((ch) => [ch.codePointAt(0)]) : [item];
    for (const chord of chords) {
      const held = [];
      for (const sym of chord) {
        const { code, shifted } = key(sym);
        if (shifted) held.push(key(keysym.Shift).code);
        held.push(code);
      }
      for (const code of held) fake(2, code);
      for (const code of held.reverse()) fake(3, code);
      await sleep(10);
    }
  }
  socket.write(Buffer.from([43, 0, 1, 0])); // GetInputFocus: a round trip after the keys
  await reply();
  socket.end();
}

/** Clicks a button that opens the core's save dialog and saves to `file`. */
async function saveThroughDialog(h, button, file) {
  await h.click(button);
  for (let attempt = 0; attempt < 3; attempt++) {
    await sleep(1500);
    await pressKeys(h.display, [[keysym.Control, keysym.a], file, [keysym.Return]]);
    const saved = await h.waitFor("the saved " + path.basename(file), () => fs.existsSync(file), 5_000).catch(() => false);
    if (saved) return fs.readFileSync(file);
  }
  throw new Error("the save dialog did not save " + file);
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
}
