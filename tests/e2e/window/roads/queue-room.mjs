// What floats over the window's bottom moves nothing and hides nothing the
// page brings into view. On a board of a dozen clips and a work with a
// 60-sentence transcript:
// - 批量转写 runs on two works through the cloud double (each job held for
//   a few polls), so the queue's bar stands; End is pressed with the real
//   keyboard and the pointer rests on the last row. When the batch ends and
//   its bar goes, the page stays where it was: the same scroll position, the
//   last row and the card under the pointer at the same place. Turned
//   back up with the wheel, the page's end gives its extra room back (main
//   ends in 80 px again), and End then reaches the shorter end.
// - With a notice standing, a search hit opened with the keys (Ctrl+K, the
//   words, Enter) puts its row above the notice, not under it.
// Every check runs; the road fails with all that did not hold.
import { Key, boardWithLongWork, pointTo, settles } from "../road-helpers.mjs";

const titles = Array.from({ length: 13 }, (_, i) => `停靠第${i + 1}段`);
const longWork = "六十句的停靠文稿";
const sentences = Array.from({ length: 60 }, (_, i) => `第${i + 1}句，镜头慢慢推近湖面${i === 47 ? "，芦苇荡里飞起白鹭" : ""}。`);

// The cloud double holds each transcription for a few polls, so the queue's
// bar stands long enough to scroll under it.
export const cloud = {
  held: 3,
  finalReceipt: {
    ledgerState: "committed",
    segments: [{ seq: 0, startMs: 0, endMs: 1_000, speaker: null, text: "停靠路测" }],
  },
};

/**
 * The page's scroll position and extent, the room at main's end, the lowest
 * row of cards, and the top edge of the card at the pointer. (A transcribed
 * work may change places on the board: the cards are told by where they
 * stand, not by their titles.)
 */
const where = (h, pointer) =>
  h.execute(
    `const s = document.scrollingElement;
    const cards = [...document.querySelectorAll("article.asset-card")];
    const lowest = Math.max(...cards.map((c) => c.getBoundingClientRect().top));
    const row = cards.filter((c) => c.getBoundingClientRect().top === lowest).map((c) => c.querySelector(".card-title").textContent);
    const card = arguments[0] && document.elementFromPoint(arguments[0][0], arguments[0][1])?.closest("article.asset-card");
    const at = arguments[0] ? (card ? Math.round(card.getBoundingClientRect().top * 10) / 10 : "no card") : null;
    return { top: s.scrollTop, max: s.scrollHeight - innerHeight, room: getComputedStyle(document.querySelector("main")).paddingBottom,
      lastRow: Math.round(lowest * 10) / 10, row, under: at, bar: !!document.querySelector(".queue-control") };`,
    pointer ?? null,
  );

/** Waits until the page's scroll position rests and `good` holds; the reading, or null. */
const rests = (h, good, ms) => settles(h, () => where(h), good, ms);

const toastText = (h) => h.execute("return document.querySelector('.toast')?.textContent ?? ''");

export default async function queueRoom(h) {
  await h.page();
  await boardWithLongWork(h, titles, longWork, sentences);
  for (const title of [...titles, longWork]) await h.findText("article.asset-card .card-title", title, 20_000);
  await h.waitFor("no notice", async () => (await toastText(h)) === "", 10_000).catch(() => {});
  const faults = [];
  const section = async (name, body) => {
    try {
      await body();
    } catch (failure) {
      faults.push(`${name} broke off: ${String(failure?.message ?? failure).split("\n")[0]}`);
    }
  };

  // --- The queue's bar goes while the page is at its end.
  await section("the queue's bar going", async () => {
    const before = await where(h);
    if (before.room !== "80px") faults.push(`with no bar main ends in ${before.room}`);
    if (before.max < 200) throw new Error("the board is too short to be scrolled: " + JSON.stringify(before));
    for (const title of titles.slice(0, 2)) await h.click(await h.find(`.card-check input[aria-label="选择 ${title}"]`));
    await h.findText(".batch-bar b", "已选 2 项");
    await h.click(await h.findText(".batch-bar button", "批量转写"));
    await h.waitFor("the queue's bar", () => h.find('.queue-control [role="status"]'), 10_000, 50);
    await h.chord(Key.End);
    const atEnd = await rests(h, (s) => s.bar && s.top >= s.max - 1);
    if (!atEnd) throw new Error("End with the queue's bar up left the page at " + JSON.stringify(await where(h)));
    // The pointer rests on the middle of the last row's first card.
    const pointer = await h.execute(`const cards = [...document.querySelectorAll("article.asset-card")];
      const lowest = Math.max(...cards.map((c) => c.getBoundingClientRect().top));
      const b = cards.find((c) => c.getBoundingClientRect().top === lowest).getBoundingClientRect();
      return [b.left + b.width / 2, Math.min(b.top + b.height / 2, innerHeight - 150)];`);
    await pointTo(h, ...pointer);
    const bar = await where(h, pointer);
    await h.screenshot("bar-at-end");
    await h.waitFor("the batch to end", async () => !(await where(h)).bar, 60_000, 50);
    // Two frames for anything that follows the bar's going.
    await h.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
    const gone = await where(h, pointer);
    await h.screenshot("bar-gone");
    console.log("queue-room the queue's bar: " + JSON.stringify({ bar, gone }));
    if (gone.top !== bar.top || gone.lastRow !== bar.lastRow || gone.under !== bar.under)
      faults.push(
        `the page moved when the queue's bar went: scrolled ${bar.top} → ${gone.top}, last row at ${bar.lastRow} → ${gone.lastRow}, ` +
          `the card under the pointer at ${bar.under} → ${gone.under}`,
      );

    // Turned up with the wheel, the extra room goes, out of sight; End reaches the new end.
    await h.wheel(pointer[0], pointer[1], -5);
    const up = await rests(h, (s) => s.top < gone.top - 200);
    if (!up || up.room !== "80px") faults.push("scrolled up clear of the end, main ends in " + JSON.stringify(up ?? (await where(h))));
    await h.chord(Key.End);
    const end = await rests(h, (s) => s.top >= s.max - 1);
    if (!end || end.room !== "80px" || end.max !== gone.max - 56)
      faults.push("End after the room went: " + JSON.stringify({ gone, end: end ?? (await where(h)) }));
  });

  // --- A search hit opened while a notice stands: the hit's row above the
  // notice. The notice is the refusal of an export of works without text;
  // it stands for a few seconds, so the steps are taken again should it go
  // before the row is read.
  await section("a search hit under a notice", async () => {
    let hit = null;
    for (let attempt = 0; attempt < 3 && !hit; attempt++) {
      if (attempt > 0) {
        await h.click(await h.findText(".rail button", "爆款选品台"));
        await h.findText("article.asset-card .card-title", titles[0]);
      }
      await h.waitFor("no notice", async () => (await toastText(h)) === "", 10_000).catch(() => {});
      const clear = await h.find('.batch-bar button[aria-label="清空选择"]');
      if (clear) await h.click(clear);
      await h.click(await h.find(`.card-check input[aria-label="选择 ${titles[5]}"]`));
      await h.click(await h.findText(".batch-bar button", "批量导出"));
      await h.click(await h.findText("dialog[open] .format-list button", "批量分条 Word ZIP"));
      await h.waitFor("the refusal", async () => (await toastText(h)).includes("还没有可导出的文稿"));
      await h.chord(Key.Control, "k");
      const field = await h.waitFor("the search field", () => h.find("dialog[open] .search-input input"));
      await h.type(field, "芦苇荡里飞起白鹭");
      await h.findText("dialog[open] .search-results button", longWork, 10_000);
      await h.chord(Key.Enter);
      await h.waitFor("the editor at the hit", () => h.execute("return !document.querySelector('dialog[open]') && !!document.querySelector('.segment.current')"), 10_000);
      // The row once the list rests.
      let last = null;
      const read = await h
        .waitFor(
          "the hit's row to rest",
          async () => {
            const now = await h.execute(`const list = document.querySelector(".transcript");
              const row = [...document.querySelectorAll(".segment")].find((s) => s.textContent.includes("芦苇荡里飞起白鹭")).getBoundingClientRect();
              const notice = document.querySelector(".toast")?.getBoundingClientRect();
              return { scrolled: list.scrollTop, rowTop: row.top, rowBottom: row.bottom, notice: notice ? notice.top : null, window: innerHeight,
                page: document.scrollingElement.scrollTop };`);
            const still = last !== null && now.scrolled === last.scrolled && now.scrolled > 0;
            last = now;
            return still ? now : null;
          },
          5_000,
          100,
        )
        .catch(() => last);
      if (read?.notice !== null && read?.notice !== undefined) {
        await h.screenshot("search-hit-under-notice");
        hit = read;
      } else console.log("queue-room: the notice went before the hit's row was read; again");
    }
    console.log("queue-room search hit: " + JSON.stringify(hit));
    if (!hit) faults.push("no notice stood while a search hit was opened, in three tries");
    else if (!(hit.rowBottom <= hit.notice && hit.rowTop >= 0 && hit.page === 0))
      faults.push("the search hit's row against the notice standing: " + JSON.stringify(hit));
  });

  if (faults.length) throw new Error(faults.length + " faults:\n- " + faults.join("\n- "));
}
