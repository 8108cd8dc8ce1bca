// The floating bars stand over the page and keep nothing out of reach. In the
// settings view, while the notice of "检查更新" is up, every control clears
// it once the page is scrolled to its end; "导出脱敏诊断包", scrolled to where
// the notice stands, is scrolled clear of it when it takes the focus from the
// keyboard (Tab), is clicked, and the package is saved through the program's
// save dialog. On the board, with works selected and a refusal notice
// standing over the batch bar (a notice is never under a bar), no title of
// the bottom row is covered once the page is scrolled to its end, and a
// bottom-row title scrolled to where the bars stand is scrolled clear of them
// by Tab and opens with a real click. With no bar up the page has no scroll
// padding. WebDriver fails a click whose target point another element covers
// ("element click intercepted").
import fs from "node:fs";
import path from "node:path";
import { vividSources } from "../harness.mjs";

const works = vividSources.slice(0, 9).map((source, i) => ({ title: "底排" + (i + 1), source }));

const toastText = (h) => h.execute("return document.querySelector('.toast')?.textContent ?? ''");

async function closeToast(h) {
  const close = await h.find('.toast button[aria-label="关闭提示"]');
  if (close) await h.click(close);
  await h.waitFor("the notice to go", async () => (await toastText(h)) === "");
}

/** Scrolls whatever scrolls `element` so its middle sits `fromBottom` px above the window's bottom edge. */
const placeAbove = (h, element, fromBottom) =>
  h.execute(
    `const [element, fromBottom] = arguments;
    const box = element.getBoundingClientRect();
    let scroller = element.parentElement;
    while (scroller && !(scroller.scrollHeight > scroller.clientHeight && /auto|scroll/.test(getComputedStyle(scroller).overflowY)))
      scroller = scroller.parentElement;
    (scroller ?? document.scrollingElement).scrollBy(0, box.top + box.height / 2 - (innerHeight - fromBottom));`,
    element,
    fromBottom,
  );

/**
 * Tab from the control before `element`, as the keyboard reaches it; then
 * where `element` stands against the floating bars: { focused, bottom, bars }
 * (its bottom edge and the highest top edge of the bars).
 */
async function tabTo(h, element) {
  await h.execute(
    `const all = [...document.querySelectorAll("button:not(:disabled), input:not(:disabled), select, textarea, a[href]")];
    all[all.indexOf(arguments[0]) - 1].focus({ preventScroll: true });`,
    element,
  );
  await h.chord("\uE004");
  return h.execute(
    `const element = arguments[0];
    const bars = [...document.querySelectorAll(".toast, .batch-bar, .queue-control")].map((bar) => bar.getBoundingClientRect().top);
    return { focused: document.activeElement === element, bottom: element.getBoundingClientRect().bottom, bars: Math.min(innerHeight, ...bars) };`,
    element,
  );
}

/** What a bar covers at the middle of `element`: the bar's class, or "" when the element is what is hit there. */
const coveredBy = (h, element) =>
  h.execute(
    `const box = arguments[0].getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return arguments[0].contains(hit) ? "" : hit?.closest(".toast, .batch-bar, .queue-control")?.className ?? String(hit?.className);`,
    element,
  );

/** Scrolls the page and every scrolling box to its end. */
const scrollToEnd = (h) =>
  h.execute(`for (const box of [document.scrollingElement, ...document.querySelectorAll("*")])
    if (box.scrollHeight > box.clientHeight) box.scrollTop = box.scrollHeight;`);

export default async function floatingBars(h) {
  const clips = [];
  for (const { title, source } of works) clips.push({ title, file: await h.sourceClip(source) });
  await h.page();
  await h.hotClips(clips);

  // Settings: the update check's notice is up while the package is exported
  // from under where it stands.
  await h.click(await h.findText(".rail button", "设置与诊断"));
  await h.findText(".setting-group h2", "版本与诊断");
  await closeToast(h);
  const bare = await h.execute("return getComputedStyle(document.documentElement).scrollPaddingBottom");
  if (bare !== "auto" && bare !== "0px") throw new Error("with no bar up the page has a scroll padding of " + bare);
  await h.click(await h.findText(".setting-group button", "检查更新"));
  await h.waitFor("the update check's notice", async () => !["", "处理中"].includes(await toastText(h)), 30_000);
  // At the view's end every control stands clear of the notice.
  await scrollToEnd(h);
  await h.screenshot("settings-end");
  const coveredAtEnd = await h.execute(`
    const out = [];
    for (const control of document.querySelectorAll("main :is(button, input, select, textarea)")) {
      const box = control.getBoundingClientRect();
      if (box.height === 0 || box.bottom < 0 || box.top > innerHeight) continue;
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (hit?.closest(".toast")) out.push(control.getAttribute("aria-label") || control.textContent.trim());
    }
    return out;`);
  if (coveredAtEnd.length) throw new Error("at the end of settings the notice covers " + coveredAtEnd.join(", "));

  // Under the notice, the export button takes the focus and is scrolled clear.
  const exportButton = await h.findText(".setting-group button", "导出脱敏诊断包");
  await placeAbove(h, exportButton, 40);
  await h.screenshot("settings-notice");
  if (!(await coveredBy(h, exportButton)).includes("toast")) throw new Error("the notice does not stand over the export button");
  const reached = await tabTo(h, exportButton);
  await h.screenshot("settings-tabbed");
  if (!reached.focused || reached.bottom > reached.bars)
    throw new Error("Tab does not bring the export button clear of the notice: " + JSON.stringify(reached));
  const saved = path.join(h.work, "diagnostics.zip");
  await h.choose(exportButton, "保存", saved);
  await h.waitFor("the saved package", () => fs.existsSync(saved) && fs.statSync(saved).size > 0, 15_000);

  // The board: three works selected, and a refused batch export leaves its
  // notice over the batch bar (the works have no transcript).
  await h.click(await h.findText(".rail button", "爆款选品台"));
  for (const { title } of works) await h.findText("article.asset-card", title, 20_000);
  for (const { title } of works.slice(0, 3)) await h.click(await h.find(`.card-check input[aria-label="选择 ${title}"]`));
  await h.findText(".batch-bar b", "已选 3 项");
  await h.click(await h.findText(".batch-bar button", "批量导出"));
  await h.click(await h.findText("dialog[open] .format-list button", "批量分条 Word ZIP"));
  await h.waitFor("the refusal", async () => (await toastText(h)).includes("还没有可导出的文稿"), 15_000);
  const stacked = await h.execute(`const notice = document.querySelector(".toast").getBoundingClientRect();
    const bar = document.querySelector(".batch-bar").getBoundingClientRect();
    const y = (Math.max(notice.top, bar.top) + Math.min(notice.bottom, bar.bottom)) / 2;
    return document.elementFromPoint(notice.left + notice.width / 2, y)?.closest(".toast, .batch-bar")?.className ?? "nothing";`);
  if (stacked !== "toast") throw new Error("where the notice and the batch bar meet, " + stacked + " stands on top");

  // At the view's end nothing floating stands over a title of the bottom row.
  await scrollToEnd(h);
  await h.screenshot("board-end");
  const bottomRow = await h.execute(`
    const cards = [...document.querySelectorAll("article.asset-card")];
    const lowest = Math.max(...cards.map((c) => Math.round(c.getBoundingClientRect().top)));
    const notice = document.querySelector(".toast").getBoundingClientRect();
    return cards
      .filter((c) => Math.round(c.getBoundingClientRect().top) === lowest)
      .map((c) => {
        const title = c.querySelector(".card-title");
        const box = title.getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return { title: title.textContent, free: title.contains(hit), off: Math.abs(box.left + box.width / 2 - (notice.left + notice.width / 2)) };
      })
      .sort((a, b) => a.off - b.off);`);
  if (bottomRow.length < 2) throw new Error("the bottom row holds " + JSON.stringify(bottomRow));
  const covered = bottomRow.filter((card) => !card.free).map((card) => card.title);
  if (covered.length) throw new Error("the floating bars cover the titles of " + covered.join(", "));

  // The title nearest the notice's middle, scrolled to where the bars stand,
  // is scrolled clear of them when it takes the focus, and opens with a real
  // click.
  const { title } = bottomRow[0];
  const titleButton = await h.findText("article.asset-card .card-title", title);
  await placeAbove(h, titleButton, 45);
  await h.screenshot("board-under-notice");
  if ((await coveredBy(h, titleButton)) === "") throw new Error("no bar stands over the title " + title);
  const tabbed = await tabTo(h, titleButton);
  if (!tabbed.focused || tabbed.bottom > tabbed.bars)
    throw new Error("Tab does not bring the title clear of the bars: " + JSON.stringify(tabbed));
  await h.click(titleButton);
  await h.findText(".player-panel h2", title);
}
