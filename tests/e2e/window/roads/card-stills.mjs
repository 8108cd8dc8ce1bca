// Thirty clips of three shapes arrive through the hot folder at once. Each
// card shows its video's still or the film placeholder, never a blank box:
// counted from the page (what each card's cover holds, the still's size
// against its clip's) and from the screenshot (the cover's pixels), while the
// clips arrive, while the grid is scrolled to its end and back, and after
// some works' transcripts change, which moves their cards to the top.
import fs from "node:fs";
import { cropImage, decodePng, sleep } from "../harness.mjs";

const sizes = ["320x568", "568x320", "400x400"];
const places = ["湖边", "山间", "城市", "海边", "雪地", "田野"];
const titles = Array.from({ length: 30 }, (_, i) => `${places[i % places.length]}的第${i + 1}段`);
const sizeOf = Object.fromEntries(titles.map((title, i) => [title, sizes[i % sizes.length].split("x").map(Number)]));

// What each card shows: "still" (a drawn canvas the size of
// its clip, nothing over it), "placeholder" (the placeholder filling the
// cover, nothing else shown), or "blank" (anything else: an unset or
// wrongly sized canvas, a shown video, nothing at all); with the cover's box
// and whether it is wholly in view.
const coversScript = `
  const shown = (e) => !!e && getComputedStyle(e).display !== "none" && e.getBoundingClientRect().height > 0;
  return [...document.querySelectorAll("article.asset-card")].map((card) => {
    const cover = card.querySelector("button.cover");
    const box = cover.getBoundingClientRect();
    const title = card.querySelector(".card-title").textContent;
    const canvas = cover.querySelector("canvas");
    const placeholder = cover.querySelector(".cover-fallback");
    const video = cover.querySelector("video");
    const fills = (e) => shown(e) && e.getBoundingClientRect().height >= box.height - 4;
    let state = "blank";
    if (fills(canvas) && !shown(placeholder) && !shown(video)) {
      const [width, height] = arguments[0][title] ?? [];
      if (canvas.width === width && canvas.height === height) state = "still";
    } else if (fills(placeholder) && !shown(canvas) && !shown(video)) {
      state = "placeholder";
    }
    const inView = box.top >= 0 && box.bottom <= innerHeight;
    return { title, state, inView, box: { x: box.x, y: box.y, width: box.width, height: box.height } };
  });`;

/** How many pixels of the cover's middle differ from its commonest colour. */
function variedPixels(image, box, ratio) {
  // The check box sits at the top left and the type label at the bottom:
  // the middle band, inside the rounded border, holds only the picture.
  const part = cropImage(image, {
    x: (box.x + box.width * 0.06) * ratio,
    y: (box.y + box.height * 0.15) * ratio,
    width: box.width * 0.88 * ratio,
    height: box.height * 0.7 * ratio,
  });
  const counts = new Map();
  const at = (i) => [part.pixels[i], part.pixels[i + 1], part.pixels[i + 2]];
  for (let i = 0; i < part.pixels.length; i += part.channels) {
    const key = at(i).join();
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const common = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0].split(",").map(Number);
  let varied = 0;
  for (let i = 0; i < part.pixels.length; i += part.channels) {
    const [r, g, b] = at(i);
    if (Math.abs(r - common[0]) + Math.abs(g - common[1]) + Math.abs(b - common[2]) > 30) varied++;
  }
  return { varied, total: part.pixels.length / part.channels };
}

export default async function cardStills(h) {
  await h.page();
  const covers = () => h.execute(coversScript, sizeOf);
  // Every card counts on the page, in view or not; the screenshot shows those in view.
  const blanks = (cards) => cards.filter((card) => card.state === "blank");

  /**
   * Watches the cards until `done` holds (every poll counts the blank cards
   * in view), then checks the screenshot: every still is a picture, every
   * placeholder its icon on a plain ground, and no cover one plain colour.
   * Fails with the blank cards seen, or what was shown when `done` never
   * held. The cards in view.
   */
  async function settle(moment, done, ms = 20_000) {
    const blank = new Set();
    let inView = [];
    const end = Date.now() + ms;
    for (;;) {
      const cards = await covers();
      inView = cards.filter((card) => card.inView);
      for (const card of blanks(cards)) blank.add(card.title);
      if (done(cards, inView) || Date.now() > end) break;
      await sleep(150);
    }
    const file = await h.screenshot(moment);
    if (blank.size) throw new Error(`${moment}: ${blank.size} blank cards: ${[...blank].join("、")}`);
    if (!done(await covers(), inView))
      throw new Error(`${moment}: the cards did not settle: ${inView.map((c) => c.title + ":" + c.state).join(" ")}`);
    const image = decodePng(fs.readFileSync(file));
    const ratio = await h.execute("return window.devicePixelRatio || 1");
    for (const card of await covers()) {
      if (!card.inView) continue;
      const { varied, total } = variedPixels(image, card.box, ratio);
      const look = varied < 30 ? "blank" : varied < total * 0.05 ? "placeholder" : "still";
      if (look !== card.state)
        throw new Error(`${moment}: ${card.title} is a ${card.state} on the page but looks ${look} (${varied} of ${total} pixels vary)`);
    }
    console.log(`card-stills ${moment}: ${inView.length} cards in view, 0 blank`);
    return inView;
  }
  const allStills = (_cards, inView) => inView.length > 0 && inView.every((card) => card.state === "still");

  // Arrival: the cards come as the core imports the files; none is ever blank.
  let arriving = true;
  const arrived = h.hotClips(titles, { sizes }).finally(() => {
    arriving = false;
  });
  const blankOnArrival = new Set();
  const watched = (async () => {
    while (arriving) {
      for (const card of blanks(await covers())) blankOnArrival.add(card.title);
      await sleep(150);
    }
  })();
  await Promise.all([arrived, watched]);
  if (blankOnArrival.size) throw new Error(`while arriving: ${blankOnArrival.size} blank cards: ${[...blankOnArrival].join("、")}`);
  await settle("arrival", (cards, inView) => cards.length === titles.length && allStills(cards, inView));

  // Scrolling the grid to its end, a screen at a time, and back to the top.
  const scroll = (to) => h.execute("window.scrollTo(0, arguments[0]); return document.scrollingElement.scrollTop", to);
  const [height, view] = await h.execute("return [document.scrollingElement.scrollHeight, innerHeight]");
  for (let step = 1; ; step++) {
    const reached = await scroll(step * view * 0.8);
    const end = reached + view >= height - 2;
    await settle(end ? "scrolled-end" : "scrolling-" + step, allStills);
    if (end) break;
  }
  await scroll(0);
  await settle("scrolled-back", allStills);

  // Transcripts of two works in view and two at the grid's end change; the
  // four cards move to the top, each with its still.
  const cards = await covers();
  const changed = [cards[1], cards[3], cards.at(-1), cards.at(-2)].map((card) => card.title);
  const assets = (await h.windowOp("snapshot")).assets;
  for (const title of changed) {
    await h.windowOp("saveVersion", {
      assetId: assets.find((asset) => asset.title === title).id,
      kind: "machine_raw",
      engineName: "road",
      fullText: title + "的旁白。",
      segments: [{ seq: 0, startMs: 0, endMs: 1_500, speaker: null, text: title + "的旁白。" }],
    });
  }
  const updated = await settle(
    "updated",
    (all, inView) =>
      all.slice(0, changed.length).every((card) => changed.includes(card.title)) && allStills(all, inView),
  );
  console.log(`card-stills: ${updated.length} cards in view after the update`);
}
