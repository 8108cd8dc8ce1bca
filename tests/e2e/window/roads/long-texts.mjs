// Long texts in the real window. Captured works whose titles would run to
// four lines and more show two on their cards, the second ending in an
// ellipsis. A batch download of them (none has an original the core could
// fetch) ends in a summary of every failure, far taller than the quarter of
// the window a notice may take: the notice shows from its first line at
// scroll 0, the mouse wheel over it scrolls it to its last line, and its
// close button keeps its 30 px.
import { decodePng, sleep } from "../harness.mjs";
import { applyCapture, capturedAsset } from "../road-helpers.mjs";
import fs from "node:fs";

const story = "清晨雾气散开露出村庄和田野";
const works = Array.from({ length: 14 }, (_, i) => ({
  workId: String(7301234567890200001n + BigInt(i)),
  title: `第${i + 1}段` + story.repeat(4),
}));

/** Applies the works as the interface's capture sync does, through the headless runner. */
const applyCapturedWorks = (h, ruleVersion) =>
  applyCapture(
    h,
    ruleVersion,
    works.map(({ workId, title }) =>
      capturedAsset({
        workId,
        title,
        authorName: "山里人",
        metrics: { likes: 3_600, comments: 12, collects: 2_100, shares: 9, authorFans: 9_000, likeToFansRatio: 0.4, collectToLikeRatio: 0.58 },
        // No address to fetch an original from: each download fails at once.
        mediaCandidates: [],
      }),
    ),
  );

/**
 * The end of a line of text in a screenshot cut to that line: the ink
 * (pixels darker than mid grey) of the rightmost `span` px of it, as the
 * height of the band it takes and the number of separate runs of columns.
 * An ellipsis is a few dots in a thin band; a character's strokes are tall.
 */
function lineEnd(image, span) {
  const { width, height, channels, pixels } = image;
  const dark = (x, y) => {
    const i = (y * width + x) * channels;
    return 0.299 * pixels[i] + 0.587 * pixels[i + 1] + 0.114 * pixels[i + 2] < 128;
  };
  const inked = (x) => Array.from({ length: height }, (_, y) => y).filter((y) => dark(x, y));
  let right = width - 1;
  while (right >= 0 && inked(right).length === 0) right--;
  if (right < 0) return { band: 0, runs: 0 };
  let top = height;
  let bottom = -1;
  let runs = 0;
  let previous = false;
  for (let x = Math.max(0, right - span + 1); x <= right; x++) {
    const rows = inked(x);
    if (rows.length) {
      top = Math.min(top, rows[0]);
      bottom = Math.max(bottom, rows[rows.length - 1]);
      if (!previous) runs++;
    }
    previous = rows.length > 0;
  }
  return { band: bottom - top + 1, runs };
}

/** Where the notice's text stands against its inner box, and its close button's size. */
const noticeLines = (h) =>
  h.execute(`
    const toast = document.querySelector(".toast");
    if (!toast) return null;
    const style = getComputedStyle(toast);
    const box = toast.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(toast.querySelector("span"));
    const rects = [...range.getClientRects()].filter((r) => r.height > 0);
    const close = toast.querySelector("button").getBoundingClientRect();
    return {
      text: toast.textContent,
      top: box.top + parseFloat(style.borderTopWidth) + parseFloat(style.paddingTop),
      bottom: box.bottom - parseFloat(style.borderBottomWidth) - parseFloat(style.paddingBottom),
      middle: [box.left + box.width / 2, box.top + box.height / 2],
      height: box.height,
      window: innerHeight,
      first: rects[0].top,
      last: rects[rects.length - 1].bottom,
      scroll: toast.scrollTop,
      scrolls: toast.scrollHeight > toast.clientHeight,
      close: [close.width, close.height],
    };`);

/** The notice's lines once a wheel turn's scrolling has come to rest (a notch scrolls smoothly). */
async function settled(h) {
  let before = await noticeLines(h);
  for (let i = 0; i < 20 && before; i++) {
    await sleep(60);
    const now = await noticeLines(h);
    if (now?.scroll === before.scroll) return now;
    before = now;
  }
  return before;
}

export default async function longTexts(h) {
  await h.page();
  await h.pair();
  const { ruleVersion } = await h.bridge("GET", "rules");
  await applyCapturedWorks(h, ruleVersion);
  for (const { title } of works) await h.findText("article.asset-card", title, 20_000);

  // Every card's title: two lines at most, where the whole title takes four or more.
  const titles = await h.execute(`
    return [...document.querySelectorAll("article.asset-card .card-title")].map((title) => {
      const line = parseFloat(getComputedStyle(title).lineHeight);
      const whole = document.createElement("div");
      whole.style.cssText = "position:absolute;left:0;top:0;visibility:hidden;width:" + title.clientWidth + "px";
      whole.textContent = title.textContent;
      title.appendChild(whole);
      const lines = Math.round(whole.getBoundingClientRect().height / line);
      whole.remove();
      return { text: title.textContent, line, height: title.getBoundingClientRect().height, lines };
    });`);
  const short = titles.filter((t) => t.lines < 4);
  if (short.length) throw new Error("titles that would not run to four lines: " + JSON.stringify(short));
  const tall = titles.filter((t) => t.height > 2 * t.line + 0.5);
  if (tall.length) throw new Error("card titles taller than two lines: " + JSON.stringify(tall));

  // The second line of the first card's title ends in an ellipsis.
  const first = await h.findText("article.asset-card .card-title", works[works.length - 1].title);
  await h.execute("arguments[0].scrollIntoView({ block: 'center' })", first);
  await h.screenshot("cards");
  const shot = decodePng(fs.readFileSync(await h.screenshot("title", first)));
  const { line, ratio } = await h.execute(
    "return { line: parseFloat(getComputedStyle(arguments[0]).lineHeight), ratio: window.devicePixelRatio || 1 }",
    first,
  );
  const top = Math.round(line * ratio);
  const second = {
    width: shot.width,
    height: Math.min(shot.height - top, Math.round(line * ratio)),
    channels: shot.channels,
    pixels: shot.pixels.subarray(top * shot.width * shot.channels, (top + Math.round(line * ratio)) * shot.width * shot.channels),
  };
  const end = lineEnd(second, Math.round(8 * ratio));
  console.log("long-texts: the end of the title's second line: " + JSON.stringify(end));
  if (end.runs < 2 || end.band > 4 * ratio) throw new Error("the title's second line does not end in an ellipsis: " + JSON.stringify(end));

  // Every work selected, with real clicks on their check boxes.
  for (const { title } of works) {
    const box = await h.find(`.card-check input[aria-label="选择 ${title}"]`);
    await h.execute("arguments[0].scrollIntoView({ block: 'center' })", box);
    await h.click(box);
  }
  await h.findText(".batch-bar b", `已选 ${works.length} 项`);

  // The summary shows for 5.5 s: should it go before it has been read to its
  // end, the batch runs again (the works that failed stay selected).
  for (let attempt = 1; ; attempt++) {
    const close = await h.find('.toast button[aria-label="关闭提示"]');
    if (close) await h.click(close);
    await h.click(await h.findText(".batch-bar button", "下载原片"));
    const start = await h.waitFor(
      "the batch's summary",
      async () => {
        const lines = await noticeLines(h);
        return lines?.text.startsWith("已处理 0 项 / ") ? lines : null;
      },
      30_000,
      50,
    );
    await h.screenshot("notice-start");
    if (!start.scrolls || start.height > start.window / 4 + 0.5)
      throw new Error("the summary is no scrolling quarter of the window: " + JSON.stringify(start));
    if (start.scroll !== 0 || start.first < start.top - 0.5)
      throw new Error("the summary's first line stands above the notice: " + JSON.stringify(start));
    if (JSON.stringify(start.close) !== "[30,30]") throw new Error("the notice's close button: " + JSON.stringify(start.close));

    // The wheel over the notice, a notch at a time, to its last line: the
    // notice scrolls, the page behind it stays put.
    const page = await h.execute("return scrollY");
    let lines = start;
    for (let turn = 0; turn < 40 && lines?.text === start.text && lines.last > lines.bottom + 0.5; turn++) {
      await h.wheel(start.middle[0], start.middle[1], 1);
      lines = await settled(h);
    }
    const pageAfter = await h.execute("return scrollY");
    if (lines?.text !== start.text) {
      if (attempt === 3) throw new Error("the summary went before the wheel reached its end, three times");
      console.log("long-texts: the summary went before the wheel reached its end; the batch runs again");
      continue;
    }
    await h.screenshot("notice-end");
    console.log("long-texts: the summary: " + JSON.stringify({ ...start, text: start.text.length + " characters" }) + ", scrolled to " + lines.scroll);
    if (lines.last > lines.bottom + 0.5 || lines.scroll <= 0)
      throw new Error("the wheel does not bring the summary's last line into the notice: " + JSON.stringify({ ...lines, text: undefined }));
    if (pageAfter !== page) throw new Error(`the wheel over the notice scrolled the page from ${page} to ${pageAfter}`);
    return;
  }
}
