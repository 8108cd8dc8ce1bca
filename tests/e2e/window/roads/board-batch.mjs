// The board's batch work with a real library: two works whose originals the
// extension streamed (one with a transcript) and a captured work whose only
// media address the core will not fetch. The board shows the cards with their
// badges; two are selected and the batch bar appears; a batch download runs
// through the core (one work needs nothing, the other fails with the core's
// words and stays selected); a Word ZIP export refuses a work without a
// transcript before writing anything, then saves the archive through the
// program's own save dialog. Last, the two streamed works are transcribed
// through the cloud double, which holds each job for a few polls: while the
// batch runs no card shows its (disabled) delete button, until the card is
// hovered; a work captured meanwhile is announced by a notice that shows
// beside the batch's bar, over every bar, and the page's end leaves room for
// the taller band the two bars take.
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { sleep } from "../harness.mjs";
import { applyCapture, capturedAsset } from "../road-helpers.mjs";

const run = promisify(execFile);
const tickMs = 2_500;
const streamed = [
  { workId: "7301234567890100001", title: "春天的花海" },
  { workId: "7301234567890100002", title: "城市夜景延时" },
];
const captured = { workId: "7301234567890100003", title: "海边日落" };
const capturedLater = { workId: "7301234567890100004", title: "山顶云海" };
const expired = "原片链接已过期或不可直连，请打开原作品页用扩展补采原片";

// The cloud double: each transcription is held for a few polls.
export const cloud = {
  held: 3,
  finalReceipt: {
    ledgerState: "committed",
    segments: [{ seq: 0, startMs: 0, endMs: 1_000, speaker: null, text: "路测转写" }],
  },
};

// Types a path into the save dialog and confirms it, through XTest on the X
// server: the dialog is the program's own GTK window, which WebDriver does
// not reach. Ctrl+A first replaces the proposed name.
const answerSaveDialog = `
import ctypes, sys, time
x = ctypes.cdll.LoadLibrary("libX11.so.6")
t = ctypes.cdll.LoadLibrary("libXtst.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int]
x.XKeycodeToKeysym.restype = ctypes.c_ulong
t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(sys.argv[1].encode())
if not d:
    sys.exit("no display")
# Without a window manager nothing hands the dialog the keyboard: give it to
# the topmost shown window, which is the dialog just opened.
class Attributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Attributes)]
x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
def shown():
    root_return, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x.XQueryTree(d, x.XDefaultRootWindow(d), ctypes.byref(root_return), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
    found = []
    for i in range(count.value):
        a = Attributes()
        if x.XGetWindowAttributes(d, children[i], ctypes.byref(a)) and a.map_state == 2 and not a.override_redirect:
            found.append(children[i])
    return found
# The windows shown before the export starts; the dialog is the new one.
before = set(shown())
print("ready", flush=True)
for _ in range(300):
    new = [w for w in shown() if w not in before]
    if new:
        break
    time.sleep(0.1)
else:
    sys.exit("the save dialog did not show")
time.sleep(1)
x.XSetInputFocus(d, new[-1], 2, 0)
x.XFlush(d)
def key(sym, *held):
    codes = [x.XKeysymToKeycode(d, h) for h in held] + [x.XKeysymToKeycode(d, sym)]
    for c in codes:
        t.XTestFakeKeyEvent(d, c, 1, 20)
    for c in reversed(codes):
        t.XTestFakeKeyEvent(d, c, 0, 20)
    x.XFlush(d)
key(ord("a"), 0xFFE3)
for ch in sys.argv[2]:
    sym = ord(ch)
    code = x.XKeysymToKeycode(d, sym)
    if x.XKeycodeToKeysym(d, code, 0) == sym:
        key(sym)
    else:
        key(sym, 0xFFE1)
key(0xFF0D)
x.XCloseDisplay(d)
`;

/**
 * Applies one captured work as the interface's capture sync does, through
 * the headless runner (should the window's own sync take it first, a fresh
 * capture is posted).
 */
const applyCapturedWork = (h, ruleVersion, captured) =>
  applyCapture(h, ruleVersion, [
    capturedAsset({
      workId: captured.workId,
      title: captured.title,
      authorName: "海边人",
      metrics: {
        likes: 36_000,
        comments: 12,
        collects: 21_000,
        shares: 9,
        authorFans: 9_000,
        likeToFansRatio: 4,
        collectToLikeRatio: 0.58,
      },
      // A host outside the media hosts: the core refuses it without a request.
      mediaCandidates: [{ index: 0, url: "https://media.example.invalid/sunset.mp4" }],
    }),
  ]);

export default async function boardBatch(h) {
  await h.page();
  await h.pair();
  const { ruleVersion } = await h.bridge("GET", "rules");
  const bytes = fs.readFileSync(await h.clip());
  for (const work of streamed) await h.postStream({ platform: "douyin", workId: work.workId, title: work.title, bytes });
  await applyCapturedWork(h, ruleVersion, captured);

  const assets = await h.waitFor("the three works", async () => {
    const all = (await h.ops("snapshot")).assets;
    const found = [...streamed, captured].map((w) => all.find((a) => a.title === w.title));
    return found.every(Boolean) ? found : null;
  });
  await h.ops("saveVersion", {
    assetId: assets[0].id,
    kind: "machine_raw",
    engineName: "road",
    fullText: "春天来了，花海一望无际。",
    segments: [{ seq: 0, startMs: 0, endMs: 1_500, speaker: null, text: "春天来了，花海一望无际。" }],
  });

  for (const work of [...streamed, captured]) await h.findText("article.asset-card", work.title, 4 * tickMs + 10_000);
  const badge = await h.findText("article.asset-card .metadata-badge", "待下载原片");
  if (!badge) throw new Error("the captured work has no download badge");
  await h.findText("article.asset-card .ratio", "赞粉比");

  const toast = () => h.execute("return document.querySelector('.toast')?.textContent ?? ''");
  const pick = async (title) => h.click(await h.find(`.card-check input[aria-label="选择 ${title}"]`));
  // The toast stands over the batch bar until it goes or is closed.
  const closeToast = async () => {
    const close = await h.find('.toast button[aria-label="关闭提示"]');
    if (close) await h.click(close);
  };
  const batchButton = async (text) => {
    await closeToast();
    return h.findText(".batch-bar button", text);
  };
  const checked = () =>
    h.execute(
      "return [...document.querySelectorAll('.card-check input')].filter((b) => b.checked).map((b) => b.getAttribute('aria-label').slice(3)).sort()",
    );

  // Two works selected: the batch bar counts them.
  await pick(streamed[0].title);
  await pick(captured.title);
  await h.findText(".batch-bar b", "已选 2 项");
  await h.screenshot("board");

  // A batch download through the core: the streamed work needs nothing; the
  // captured one fails with the core's words and stays selected.
  await h.click(await batchButton("下载原片"));
  await h.waitFor("the download summary", async () => (await toast()) === "已处理 1 项 / " + captured.title + " · " + expired, 30_000);
  const left = await checked();
  if (JSON.stringify(left) !== JSON.stringify([captured.title])) throw new Error("selection after the download: " + left);
  await h.screenshot("download");

  // A Word ZIP of a work without a transcript is refused before anything is written.
  await pick(streamed[1].title);
  await h.click(await batchButton("批量导出"));
  await h.click(await h.findText("dialog[open] .format-list button", "批量分条 Word ZIP"));
  await h.waitFor("the refusal", async () => (await toast()).includes("还没有可导出的文稿"), 15_000);

  // Only the transcribed work: the archive is saved through the save dialog.
  await closeToast();
  await h.click(await h.find('.batch-bar button[aria-label="清空选择"]'));
  await pick(streamed[0].title);
  await h.click(await batchButton("批量导出"));
  const saved = path.join(h.work, "archive.zip");
  const answering = spawn("python3", ["-c", answerSaveDialog, h.display, saved], { stdio: ["ignore", "pipe", "pipe"] });
  const answered = new Promise((resolve, reject) => {
    let err = "";
    answering.stderr.on("data", (chunk) => (err += chunk));
    answering.on("exit", (code) => (code === 0 ? resolve() : reject(new Error("answering the save dialog: " + err))));
  });
  await Promise.race([new Promise((resolve) => answering.stdout.once("data", resolve)), answered]);
  await h.click(await h.findText("dialog[open] .format-list button", "批量分条 Word ZIP"));
  await answered;
  await h.waitFor("the saved archive", async () => fs.existsSync(saved) && (await toast()) !== "处理中", 20_000);
  const { stdout } = await run("python3", [
    "-c",
    "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; print('\\n'.join(z.namelist()))",
    saved,
  ]);
  if (stdout.trim() !== "1-" + streamed[0].title + ".docx") throw new Error("archive entries: " + stdout);
  await h.screenshot("exported");

  // Both streamed works transcribed: while the batch runs every delete
  // button is disabled and hidden; a hovered card shows its own, faded.
  await pick(streamed[1].title);
  await h.findText(".batch-bar b", "已选 2 项");
  await h.click(await batchButton("批量转写"));
  await h.waitFor("the batch bar", () => h.find('.queue-control [role="status"]'), 10_000, 50);
  const deleteButtons = () =>
    h.execute(
      "return [...document.querySelectorAll('article.asset-card')].map((card) => { const b = card.querySelector('.card-delete'); return [card.querySelector('.card-title').textContent, b.disabled, getComputedStyle(b).opacity]; })",
    );
  // The opacity eases over 0.15 s: its settled value is read.
  await sleep(400);
  const whileBusy = await deleteButtons();
  if (whileBusy.length !== 3 || !whileBusy.every(([, disabled, opacity]) => disabled && opacity === "0"))
    throw new Error("delete buttons while the batch runs: " + JSON.stringify(whileBusy));
  await h.screenshot("transcribing");
  const hovered = await h.findText("article.asset-card", captured.title);
  await h.wd("POST", "/actions", {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: hovered, x: 0, y: 0 }] }],
  });
  await sleep(400);
  const overCard = (await deleteButtons()).filter(([, , opacity]) => opacity !== "0");
  if (JSON.stringify(overCard) !== JSON.stringify([[captured.title, true, "0.45"]]))
    throw new Error("delete buttons over a hovered card: " + JSON.stringify(overCard));
  await h.screenshot("transcribing-hovered");
  await h.wd("DELETE", "/actions");
  const stillBusy = await h.find('.queue-control [role="status"]');
  if (!stillBusy) throw new Error("the batch ended before its delete buttons were looked at");

  // A work captured while the batch runs: its notice shows beside the bar.
  await applyCapturedWork(h, ruleVersion, capturedLater);
  await h.waitFor("the capture's notice", async () => (await toast()) === "已从浏览器入库 1 条素材", 4 * tickMs);
  const floating = await h.execute(`
    const seen = (selector) => {
      const element = document.querySelector(selector);
      if (!element) return null;
      const box = element.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return { top: Math.round(innerHeight - box.top), onTop: element.contains(hit) };
    };
    return { queue: seen(".queue-control"), batch: seen(".batch-bar"), notice: seen(".toast"),
      room: parseFloat(getComputedStyle(document.querySelector("main")).paddingBottom) };`);
  await h.screenshot("transcribing-notice");
  console.log("board-batch floating while the batch runs: " + JSON.stringify(floating));
  if (!floating.queue || !floating.notice?.onTop)
    throw new Error("the notice while the batch runs: " + JSON.stringify(floating));
  if (floating.room < floating.queue.top) throw new Error("the page's end is covered by the batch's bar: " + JSON.stringify(floating));
  await h.waitFor("the transcription summary", async () => (await toast()) === "已处理 2 项", 60_000);
}
