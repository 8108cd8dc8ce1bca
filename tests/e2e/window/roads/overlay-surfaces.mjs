// Every overlay is legible over colourful pictures in the rendering mode the
// shell picks. Under Xvfb there is no GPU: the shell paints without
// accelerated compositing, where backdrop filters are not drawn, and marks
// the page so. The road opens the search panel over cards with loud stills,
// the player's controls over a colour-bar clip, and, over a striped field
// laid on the view (the stills of the board are not what these check), the
// batch bar, its export dialog, the notices over the bar and alone, the
// editor's export dialog, the publish dialog and the pairing dialog. For each
// it compares two screenshots, before and with the overlay: at every point of
// the overlay's area where it draws nothing of its own (no text, control,
// icon or line), the overlay must show its own surface colour, not the
// colours behind, and enough of those points must have been loud before.
import fs from "node:fs";
import { decodePng, vividSources } from "../harness.mjs";

const works = vividSources.slice(0, 9).map((source, i) => ({ title: "色卡" + (i + 1), source }));
const transcript = "色彩鲜艳的一段测试画面。";

/** Some channel differs from white by this much: the point is loud. */
const loud = 90;
/** The overlay's own colour within this much per channel. */
const tolerance = 10;

/** Points of `css`'s area where it draws nothing of its own, and its surface colour over white. */
const emptyPoints = (h, css) =>
  h.execute(
    `const surface = document.querySelector(arguments[0]);
    const box = surface.getBoundingClientRect();
    const style = getComputedStyle(surface);
    const radius = parseFloat(style.borderTopLeftRadius) || 0;
    const drawn = [];
    const texts = document.createTreeWalker(surface, NodeFilter.SHOW_TEXT);
    while (texts.nextNode()) {
      if (!texts.currentNode.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(texts.currentNode);
      drawn.push(...range.getClientRects());
    }
    for (const part of surface.querySelectorAll("*")) {
      const s = getComputedStyle(part);
      if (part instanceof SVGElement || /^(BUTTON|INPUT|SELECT|TEXTAREA|IMG|VIDEO|CANVAS|KBD|HR)$/.test(part.tagName) ||
          s.backgroundColor !== "rgba(0, 0, 0, 0)" || s.boxShadow !== "none" ||
          ["Top", "Right", "Bottom", "Left"].some((side) => parseFloat(s["border" + side + "Width"]) > 0))
        drawn.push(part.getBoundingClientRect());
    }
    // The margin keeps clear of focus rings (2px, 3px away from their control).
    // WebKit paints the overlay scroll bars of the boxes under a dialog above it.
    for (const box of document.querySelectorAll("*")) {
      if (surface.contains(box) || !(box.scrollHeight > box.clientHeight && /auto|scroll/.test(getComputedStyle(box).overflowY))) continue;
      const r = box.getBoundingClientRect();
      drawn.push({ left: r.right - 12, right: r.right, top: r.top, bottom: r.bottom });
    }
    const inset = 3, margin = 6, step = 5;
    // A scroll bar of the surface is drawn by it too, and an overlay scroll
    // bar takes no room from the client area.
    const right = box.left + surface.clientLeft + surface.clientWidth - (surface.scrollHeight > surface.clientHeight ? 12 : 0);
    const bottom = box.top + surface.clientTop + surface.clientHeight;
    const inside = (x, y) => {
      const dx = Math.max(box.left + radius - x, x - (box.right - radius), 0);
      const dy = Math.max(box.top + radius - y, y - (box.bottom - radius), 0);
      return x > box.left + inset && x < right - inset && y > box.top + inset && y < bottom - inset &&
        Math.hypot(dx, dy) <= Math.max(radius - inset, 0);
    };
    const points = [];
    for (let y = Math.max(box.top, 0) + inset; y < Math.min(box.bottom, innerHeight); y += step)
      for (let x = Math.max(box.left, 0) + inset; x < Math.min(box.right, innerWidth); x += step) {
        if (!inside(x, y)) continue;
        if (drawn.some((r) => x > r.left - margin && x < r.right + margin && y > r.top - margin && y < r.bottom + margin)) continue;
        const hit = document.elementFromPoint(x, y);
        if (hit && surface.contains(hit)) points.push([Math.round(x), Math.round(y)]);
      }
    const [r, g, b, a = 1] = style.backgroundColor.match(/[\\d.]+/g).map(Number);
    const own = [r, g, b].map((c) => Math.round(c * a + 255 * (1 - a)));
    return { points, own, ratio: window.devicePixelRatio || 1 };`,
    css,
  );

const pixel = (image, ratio, [x, y]) => {
  const at = (Math.round(y * ratio) * image.width + Math.round(x * ratio)) * image.channels;
  return [image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]];
};

/**
 * Checks the overlay `css` in the screenshot `label` against the one taken
 * before it showed (`before`): at least `least` of its empty points were
 * loud before, and every empty point shows the overlay's own colour.
 */
async function checkSurface(h, label, css, before, least = 12) {
  const { points, own, ratio } = await emptyPoints(h, css);
  const after = decodePng(fs.readFileSync(await h.screenshot(label)));
  const behind = decodePng(fs.readFileSync(before));
  const loudPoints = points.filter((p) => pixel(behind, ratio, p).some((c) => 255 - c >= loud));
  if (loudPoints.length < least)
    throw new Error(`${label}: ${loudPoints.length} of ${points.length} empty points of ${css} lie over something loud`);
  const tinted = points
    .map((p) => ({ p, seen: pixel(after, ratio, p) }))
    .filter(({ seen }) => seen.some((c, i) => Math.abs(c - own[i]) > tolerance));
  if (tinted.length)
    throw new Error(
      `${label}: ${tinted.length} of ${points.length} empty points of ${css} are not its colour ${own}: ` +
        tinted.slice(0, 4).map(({ p, seen }) => `(${p}) ${seen} over ${pixel(behind, ratio, p)}`).join("; "),
    );
  console.log(`${label}: ${points.length} empty points of ${css}, ${loudPoints.length} over loud colours, all ${own}`);
}

/** A striped field under the overlays, over a view that has no pictures of its own. */
const stripes = (h) =>
  h.execute(`const field = document.createElement("div");
    field.id = "road-stripes";
    field.style.cssText = "position:fixed;inset:0;z-index:3;pointer-events:none;" +
      "background:repeating-linear-gradient(45deg,#e00 0 30px,#00d 30px 60px,#0b0 60px 90px)";
    document.body.append(field);`);
const dropStripes = (h) => h.execute(`document.getElementById("road-stripes")?.remove()`);

const dialogOpen = (h) => h.waitFor("the dialog", () => h.find("dialog[open]"));
const dialogClosed = (h) => h.waitFor("the dialog to close", async () => !(await h.find("dialog[open]")));
const closeDialog = async (h) => {
  await h.click(await h.find('dialog[open] .modal-head button[aria-label="关闭"]'));
  await dialogClosed(h);
};
/** Lays the stripes, opens a dialog with `open` over them and checks it. */
async function checkDialogOverStripes(h, label, open) {
  await stripes(h);
  const before = await h.screenshot(label + "-before");
  await open();
  await dialogOpen(h);
  await checkSurface(h, label, "dialog[open]", before);
  await closeDialog(h);
  await dropStripes(h);
}
const closeToast = async (h) => {
  const close = await h.find('.toast button[aria-label="关闭提示"]');
  if (close) await h.click(close);
  await h.waitFor("the notice to go", async () => !(await h.find(".toast")));
};

export default async function overlaySurfaces(h) {
  const clips = [];
  for (const { title, source } of works) clips.push({ title, file: await h.sourceClip(source) });
  await h.page();
  const assets = await h.hotClips(clips);
  const [first] = assets;
  await h.saveTranscript(first.id, transcript);
  await h.ops("saveAnalysis", { assetId: first.id, kind: "rewrite", content: transcript });

  const flat = await h.execute(`return document.documentElement.getAttribute("data-compositing") === "off"`);
  if (!flat) {
    if (!fs.readdirSync("/dev/dri", { withFileTypes: true }).some((e) => e.name.startsWith("renderD")))
      throw new Error("painted without a GPU, the page is not told its backdrop filters are not drawn");
    console.log("overlay-surfaces: the window composites here; its glass is drawn and this road has nothing to check");
    return;
  }

  // The board with every still shown.
  for (const { title } of works) await h.findText("article.asset-card", title, 20_000);
  await closeToast(h);
  // The stills are drawn as they come near the view; the search panel opens
  // in the window's middle once some are there.
  const board = await h.waitFor(
    "loud stills in the window's middle",
    async () => {
      const file = await h.screenshot("board");
      const shot = decodePng(fs.readFileSync(file));
      let count = 0;
      for (let y = shot.height * 0.35; y < shot.height * 0.6; y += 10)
        for (let x = shot.width * 0.3; x < shot.width * 0.7; x += 10)
          if (pixel(shot, 1, [Math.round(x), Math.round(y)]).some((c) => 255 - c >= loud)) count++;
      return count >= 100 && file;
    },
    20_000,
    500,
  );

  // The search panel.
  await h.click(await h.find(".quick-search"));
  await dialogOpen(h);
  await checkSurface(h, "search", "dialog[open]", board);
  await closeDialog(h);

  // The batch bar, its export dialog and the notice of a refused export.
  await stripes(h);
  const striped = await h.screenshot("board-striped");
  for (const { title } of works.slice(1, 3)) await h.click(await h.find(`.card-check input[aria-label="选择 ${title}"]`));
  await h.findText(".batch-bar b", "已选 2 项");
  await checkSurface(h, "batch-bar", ".batch-bar", striped);
  const selected = await h.screenshot("selected");
  await h.click(await h.findText(".batch-bar button", "批量导出"));
  await dialogOpen(h);
  await checkSurface(h, "batch-export", "dialog[open]", selected);
  await h.click(await h.findText("dialog[open] .format-list button", "批量分条 Word ZIP"));
  await h.waitForText("还没有可导出的文稿");
  // The notice stands over the batch bar, mostly over the bar's own white:
  // what counts there is that none of the bar's buttons shows through it.
  await checkSurface(h, "notice-over-bar", ".toast", selected, 0);
  await h.click(await h.find('.batch-bar button[aria-label="清空选择"]'));
  await h.waitFor("the bar to go", async () => !(await h.find(".batch-bar")));
  await checkSurface(h, "notice", ".toast", striped, 6);
  await closeToast(h);
  await dropStripes(h);

  // The editor: its player's controls over the clip, its export dialog.
  await h.click(await h.findText("article.asset-card .card-title", first.title));
  await h.findText(".seg-main", transcript, 20_000);
  await h.waitFor("the player's frame", () => h.execute(`return document.querySelector(".player video")?.readyState >= 2`), 20_000);
  await h.execute(`document.querySelector(".glass-controls").style.visibility = "hidden"`);
  const player = await h.screenshot("player");
  await h.execute(`document.querySelector(".glass-controls").style.visibility = ""`);
  await checkSurface(h, "player-controls", ".glass-controls", player, 6);
  await checkDialogOverStripes(h, "export", async () => h.click(await h.findText(".script-actions button", "导出")));

  // The publish dialog and the pairing dialog.
  await h.click(await h.findText(".rail button", "发布与账号"));
  await h.findText(".publish-preview .creative-output", transcript, 20_000);
  await checkDialogOverStripes(h, "publish-dialog", async () =>
    h.click(await h.findText(".publish-preview button", "预填到创作者草稿箱")),
  );
  await h.click(await h.findText(".rail button", "设置与诊断"));
  await checkDialogOverStripes(h, "pairing-dialog", async () => h.click(await h.findText(".setting-group button", "配对扩展")));
}
