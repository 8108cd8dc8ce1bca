// The page scrolls, the way a person expects a window to. On a board of two
// dozen clips and a work with a 60-sentence transcript:
// - a row whose top lies 50 px below the window has its still requested
//   before it is scrolled to (the 100 px look-ahead of covers and stills);
// - real key presses (PageDown, End, Home, Space) scroll the page with
//   nothing clicked at start, after a rail click, after the focus has fallen
//   back to the page, and after a rail button was used from the keyboard
//   (which keeps the focus, its ring showing);
// - real wheel turns scroll the page over the view, over the rail, over the
//   batch bar and over a notice;
// - a click on a sentence of the transcript, then PageDown and Space scroll
//   the transcript and not the page;
// - a view opened from the rail, a card or a search hit opens at its top,
//   however far the view before it was scrolled; a search hit's row shows in
//   the transcript's own list;
// - `main` ends in 80 px of room with no bar up;
// - no card or button moves by a pixel while the batch bar and a notice come
//   and go, and with the batch bar up the last row of the board scrolled to
//   its end takes a real pointer click.
// Every check runs; the road fails with all that did not hold.
import { Key, boardWithLongWork, clickAt, press, settles } from "../road-helpers.mjs";

const titles = Array.from({ length: 23 }, (_, i) => `卷动第${i + 1}段`);
const longWork = "六十句的长文稿";
const sentences = Array.from({ length: 60 }, (_, i) => `第${i + 1}句，镜头慢慢推近湖面${i === 47 ? "，芦苇荡里飞起白鹭" : ""}。`);

/** The page's scroll position and extent. */
const scrolled = (h) =>
  h.execute("const s = document.scrollingElement; return { top: s.scrollTop, max: s.scrollHeight - innerHeight, height: innerHeight }");

const scrollTo = (h, top) => h.execute("window.scrollTo(0, arguments[0]); return document.scrollingElement.scrollTop", top);

const settlesAt = (h, good, ms) => settles(h, () => scrolled(h), good, ms);

const focusName = (h) =>
  h.execute("const e = document.activeElement; return e ? e.tagName + (e.className ? '.' + e.className : '') + ' ' + (e.textContent ?? '').trim().slice(0, 8) : 'none'");

/** PageDown, End, Home and (with `space`) Space on the page; what did not scroll. */
async function keysScroll(h, moment, { space = false } = {}) {
  const faults = [];
  await scrollTo(h, 0);
  const focus = await focusName(h);
  await press(h, Key.PageDown);
  if (!(await settlesAt(h, (s) => s.top > 100))) faults.push(`${moment}: PageDown left the page at ${(await scrolled(h)).top}`);
  await press(h, Key.End);
  if (!(await settlesAt(h, (s) => s.top >= s.max - 1))) faults.push(`${moment}: End left the page at ${JSON.stringify(await scrolled(h))}`);
  await press(h, Key.Home);
  if (!(await settlesAt(h, (s) => s.top === 0))) faults.push(`${moment}: Home left the page at ${(await scrolled(h)).top}`);
  if (space) {
    await scrollTo(h, 0);
    await press(h, Key.Space);
    if (!(await settlesAt(h, (s) => s.top > 100))) faults.push(`${moment}: Space left the page at ${(await scrolled(h)).top}`);
    await press(h, Key.Home);
    await settlesAt(h, (s) => s.top === 0);
  }
  if ((await focusName(h)) !== focus) faults.push(`${moment}: the keys moved the focus from ${focus} to ${await focusName(h)}`);
  console.log(`view-scrolling keys ${moment} (focus on ${focus}): ${faults.length ? faults.join("; ") : "all scrolled"}`);
  return faults;
}

/** The middle of the part of the first element matching `css` that is in the window. */
const middleOf = (h, css) =>
  h.execute(
    `const b = document.querySelector(arguments[0])?.getBoundingClientRect();
    if (!b) return null;
    const top = Math.max(0, b.top), bottom = Math.min(innerHeight, b.bottom);
    return bottom > top ? [Math.round(b.x + b.width / 2), Math.round((top + bottom) / 2)] : null;`,
    css,
  );

/** The wheel turned over `css` (or a point), down then up; what did not scroll the page. */
async function wheelScrolls(h, moment, over) {
  const faults = [];
  const point = typeof over === "string" ? await middleOf(h, over) : over;
  if (!point) return [`${moment}: nothing to turn the wheel over`];
  const start = (await scrolled(h)).top;
  await h.wheel(point[0], point[1], 5);
  const down = await settlesAt(h, (s) => s.top > start + 100);
  if (!down) faults.push(`${moment}: the wheel down left the page at ${(await scrolled(h)).top}`);
  await h.wheel(point[0], point[1], -5);
  const low = down ? down.top : (await scrolled(h)).top;
  if (!(await settlesAt(h, (s) => s.top < low - 100 || s.top <= start + 1)))
    faults.push(`${moment}: the wheel up left the page at ${(await scrolled(h)).top}`);
  console.log(`view-scrolling wheel ${moment}: ${faults.length ? faults.join("; ") : "scrolled"}`);
  return faults;
}

/** Every card and button of the view with its box, in document order. */
const boxes = (h) =>
  h.execute(`return [...document.querySelectorAll("main article.asset-card, main button, .rail button")]
    .filter((e) => !e.closest(".batch-bar, .toast, .queue-control, dialog"))
    .map((e) => {
    const b = e.getBoundingClientRect();
    return [e.getAttribute("aria-label") || e.textContent.trim().slice(0, 12), b.x, b.y, b.width, b.height];
  }).concat([["the page", 0, document.scrollingElement.scrollTop, innerWidth, innerHeight]])`);

/** What moved between two lists of boxes; "" when nothing did. */
function moved(before, after) {
  if (before.length !== after.length) return `${before.length} boxes became ${after.length}`;
  const out = [];
  for (let i = 0; i < before.length; i++) {
    const [name, ...a] = before[i];
    const b = after[i].slice(1);
    if (a.some((v, k) => Math.abs(v - b[k]) >= 0.5)) out.push(`${name} ${a.map(Math.round)} → ${b.map(Math.round)}`);
  }
  return out.length ? `${out.length} moved: ${out.slice(0, 3).join("; ")}` : "";
}

const crumbIs = (h, label) =>
  h.waitFor(`the view ${label}`, () => h.execute('return document.querySelector(".crumb strong")?.textContent === arguments[0]', label));

const railTo = async (h, label) => {
  await h.click(await h.findText(".rail button", label));
  await crumbIs(h, label);
};

const toastShown = (h) => h.execute("return !!document.querySelector('.toast')");

/** The transcript list's scroll position, and the page's. */
const transcriptScroll = (h) =>
  h.execute(`const list = document.querySelector(".transcript");
    return { top: list.scrollTop, max: list.scrollHeight - list.clientHeight, page: document.scrollingElement.scrollTop };`);

export default async function viewScrolling(h) {
  await h.page();
  await boardWithLongWork(h, titles, longWork, sentences);
  const longTitle = longWork;
  // The cards arrived at the top one after another, each in view once:
  // load the interface again, so the lower rows have never been near.
  await h.page();
  for (const title of [...titles, longWork]) await h.findText("article.asset-card .card-title", title, 20_000);
  await h.waitFor("no notice", async () => !(await toastShown(h)), 10_000).catch(() => {});
  const faults = [];

  // --- The page scrolls, not a column inside it; main ends in 80 px.
  const frame = await h.execute(`return {
    page: document.scrollingElement.scrollHeight - innerHeight,
    columns: [...document.querySelectorAll(".marrowlake, .main-col, main")].filter((e) => /auto|scroll/.test(getComputedStyle(e).overflowY)).map((e) => e.className || e.tagName),
    padding: getComputedStyle(document.querySelector("main")).paddingBottom,
    rail: [document.querySelector(".rail").getBoundingClientRect().height, innerHeight],
  }`);
  if (frame.page < 300 || frame.columns.length) faults.push("the page does not scroll the views: " + JSON.stringify(frame));
  if (frame.padding !== "80px") faults.push(`main ends in ${frame.padding} of room at 1280 wide`);

  // --- The look-ahead: the last row, never near, is placed 50 px below the
  // window and its still is asked for without scrolling further.
  const rows = await h.execute(`
    const cards = [...document.querySelectorAll("article.asset-card")];
    const tops = [...new Set(cards.map((card) => Math.round(card.getBoundingClientRect().top + scrollY)))].sort((a, b) => a - b);
    return { tops, height: innerHeight };`);
  const lastRow = rows.tops.at(-1);
  if (rows.tops.length < 4 || lastRow < rows.height + 300) throw new Error("the board is too short: " + JSON.stringify(rows));
  // What each card of the last row shows: "requested" once its video is
  // mounted with an address or its still drawn.
  const lastRowState = () =>
    h.execute(`
      const cards = [...document.querySelectorAll("article.asset-card")];
      const lowest = Math.max(...cards.map((card) => card.getBoundingClientRect().top));
      return cards.filter((card) => card.getBoundingClientRect().top === lowest).map((card) => {
        const canvas = card.querySelector("button.cover canvas");
        const requested = !!card.querySelector("button.cover video[src]") || (canvas && canvas.width > 0 && canvas.style.display !== "none");
        return { title: card.querySelector(".card-title").textContent, requested, below: card.getBoundingClientRect().top - innerHeight };
      });`);
  const before = await lastRowState();
  if (before.some((card) => card.requested)) throw new Error("the last row was asked for before the test: " + JSON.stringify(before));
  await scrollTo(h, lastRow - rows.height - 50);
  const asked = await h
    .waitFor("a still of the last row to be asked for", async () => {
      const state = await lastRowState();
      return state.some((card) => card.requested) && state;
    }, 15_000)
    .catch(() => null);
  const placed = await lastRowState();
  await h.screenshot("look-ahead");
  if (!asked) faults.push("look-ahead: no card of the row 50 px below the window was asked for: " + JSON.stringify(placed));
  else if (placed.some((card) => Math.abs(card.below - 50) > 1))
    faults.push("look-ahead: the row did not stay 50 px below the window: " + JSON.stringify(placed));
  console.log(`view-scrolling look-ahead: ${JSON.stringify(asked || placed)}`);

  // --- Keys and the wheel with nothing clicked since the start.
  await scrollTo(h, 0);
  faults.push(...(await keysScroll(h, "at start")));
  faults.push(...(await wheelScrolls(h, "at start over the view", "main .cover-grid")));
  faults.push(...(await wheelScrolls(h, "at start over the rail", ".rail .nav-heading")));

  // --- A view opened from the rail opens at its top: settings scrolled to
  // its end, then 发布与账号.
  await railTo(h, "设置与诊断");
  await h.findText(".setting-group h2", "版本与诊断");
  const settingsEnd = (await scrolled(h)).max;
  await scrollTo(h, settingsEnd);
  await railTo(h, "发布与账号");
  const publish = await scrolled(h);
  await h.screenshot("publish-opened");
  if (settingsEnd < 100) faults.push(`settings is too short to be scrolled (${settingsEnd} px)`);
  if (publish.top !== 0) faults.push(`发布与账号 opened from a scrolled settings view at ${publish.top} px`);

  // --- Keys and the wheel after a rail click.
  await railTo(h, "爆款选品台");
  await h.findText("article.asset-card .card-title", titles[0]);
  faults.push(...(await keysScroll(h, "after a rail click", { space: true })));
  faults.push(...(await wheelScrolls(h, "after a rail click, over the rail", ".rail nav")));

  // --- Keys once the focus has fallen back to the page.
  await h.execute("document.activeElement?.blur()");
  faults.push(...(await keysScroll(h, "with the focus on the page")));

  // --- A rail button used from the keyboard: from 设置与诊断, Shift+Tab
  // back to 发布与账号 … 爆款选品台 and Space. The view opens at its top, the
  // focus stays on the button with its ring, and PageDown scrolls the page.
  await railTo(h, "设置与诊断");
  await h.execute("document.querySelector('.rail-foot > button').focus()");
  for (let i = 0; i < 4; i++) await press(h, Key.Tab, [Key.Shift]);
  const onRail = await h.execute(
    "const e = document.activeElement; return { text: e.textContent.trim(), ring: e.matches(':focus-visible') && getComputedStyle(e).outlineStyle }",
  );
  await press(h, Key.Space);
  const opened = await crumbIs(h, "爆款选品台").then(() => true, () => false);
  await h.screenshot("rail-keyboard");
  const afterSpace = await h.execute(
    "const e = document.activeElement; return { text: e.textContent.trim(), ring: e.matches(':focus-visible') && getComputedStyle(e).outlineStyle, top: document.scrollingElement.scrollTop }",
  );
  if (onRail.text !== "爆款选品台" || !opened || afterSpace.text !== "爆款选品台" || afterSpace.ring !== "solid" || afterSpace.top !== 0)
    faults.push("a rail button used from the keyboard: " + JSON.stringify({ onRail, opened, afterSpace }));
  else faults.push(...(await keysScroll(h, "after a rail button was used from the keyboard")));

  // The sections below go on after one of them breaks off, so that the road
  // reports every fault at once.
  const section = async (name, body) => {
    try {
      await body();
    } catch (failure) {
      faults.push(`${name} broke off: ${String(failure?.message ?? failure).split("\n")[0]}`);
    }
  };
  const states = [];
  // --- A card opened from a scrolled board shows the editor at its top.
  await section("a card opened from a scrolled board", async () => {
    await scrollTo(h, 700);
    const card = await h.execute(`
      return [...document.querySelectorAll("article.asset-card .card-title")].find((t) => {
        const b = t.getBoundingClientRect();
        return b.top > 80 && b.bottom < innerHeight - 160;
      })?.textContent;`);
    const boardTop = (await scrolled(h)).top;
    await h.click(await h.findText("article.asset-card .card-title", card));
    await h.findText(".player-panel h2", card);
    const editor = await scrolled(h);
    const heading = await h.execute('return document.querySelector(".topbar").getBoundingClientRect().top');
    await h.screenshot("editor-opened");
    if (editor.top !== 0 || heading !== 0)
      faults.push(`the editor of ${card}, opened from the board at ${boardTop} px, opened at ${editor.top} px (top bar at ${heading})`);
  });

  // --- The transcript scrolls by the keys once a sentence's text is
  // clicked; the page stays.
  await section("the transcript under the keys", async () => {
    await railTo(h, "爆款选品台");
    await h.click(await h.findText("article.asset-card .card-title", longTitle));
    await h.findText(".player-panel h2", longTitle);
    await h.findText(".seg-main", sentences[1], 20_000);
    const second = await h.execute(`
      const p = [...document.querySelectorAll(".seg-main p")].find((e) => e.textContent === arguments[0]);
      const range = document.createRange();
      range.selectNodeContents(p);
      const r = range.getClientRects()[0];
      return [r.left + Math.min(30, r.width / 2), r.top + r.height / 2];`, sentences[1]);
    await clickAt(h, second[0], second[1]);
    const atClick = await transcriptScroll(h);
    const steps = [];
    for (const key of [Key.PageDown, Key.PageDown, Key.Space]) {
      const was = steps.at(-1) ?? atClick;
      await press(h, key);
      steps.push((await settles(h, () => transcriptScroll(h), (s) => s.top > was.top)) ?? (await transcriptScroll(h)));
    }
    await h.screenshot("transcript-keys");
    console.log(`view-scrolling transcript: ${JSON.stringify([atClick, ...steps])}`);
    if (atClick.max < 1_000) faults.push("the transcript is too short to be scrolled: " + JSON.stringify(atClick));
    const stuck = steps.findIndex((s, i) => s.top <= (i ? steps[i - 1] : atClick).top);
    if (stuck >= 0 || steps.some((s) => s.page !== atClick.page))
      faults.push("PageDown, PageDown, Space after a click on a sentence: " + JSON.stringify([atClick, ...steps]));
  });

  // --- A search hit opens the editor at its top with the hit's row in the
  // transcript's own view, within the window. The board is opened scrolled first.
  await section("a search hit", async () => {
    await railTo(h, "爆款选品台");
    await scrollTo(h, 500);
    await press(h, "k", [Key.Control]);
    const field = await h.waitFor("the search field", () => h.find("dialog[open] .search-input input"));
    await h.type(field, "芦苇荡里飞起白鹭");
    await h.findText("dialog[open] .search-results button", longTitle, 10_000);
    await press(h, Key.Enter);
    await h.waitFor("the editor at the hit", () => h.execute("return !document.querySelector('dialog[open]') && !!document.querySelector('.segment.current')"), 10_000);
    await h.findText(".player-panel h2", longTitle);
    const hit = await settles(
      h,
      () =>
        h.execute(`const list = document.querySelector(".transcript").getBoundingClientRect();
          const row = [...document.querySelectorAll(".segment")].find((s) => s.textContent.includes("芦苇荡里飞起白鹭")).getBoundingClientRect();
          return { top: document.scrollingElement.scrollTop, topbar: document.querySelector(".topbar").getBoundingClientRect().top,
            inList: row.top >= list.top - 1 && row.bottom <= Math.min(list.bottom, innerHeight) + 1, listScrolled: document.querySelector(".transcript").scrollTop };`),
      (s) => s.inList,
    );
    await h.screenshot("search-hit");
    if (!hit || hit.top !== 0 || hit.topbar !== 0) faults.push("a search hit opened the editor at: " + JSON.stringify(hit ?? "its row never showed"));
  });

  // --- Nothing moves while the batch bar and a notice come and go. The
  // board is scrolled to its end; the last card is picked.
  await section("the bars", async () => {
    await railTo(h, "爆款选品台");
    await h.findText("article.asset-card .card-title", titles[0]);
    await scrollTo(h, (await scrolled(h)).max);
    const lastTitle = await h.execute('return [...document.querySelectorAll("article.asset-card .card-title")].at(-1).textContent');
    states.push(["at the end", await boxes(h)]);
    const step = async (label) => {
      const now = await boxes(h);
      const change = moved(states.at(-1)[1], now);
      if (change) faults.push(`${label}: ${change}`);
      states.push([label, now]);
    };
    await h.click(await h.find(`.card-check input[aria-label="选择 ${lastTitle}"]`));
    await h.findText(".batch-bar b", "已选 1 项");
    await step("the batch bar came");
    await scrollTo(h, 0);
    faults.push(...(await wheelScrolls(h, "over the batch bar", ".batch-bar b")));
    await scrollTo(h, (await scrolled(h)).max);
    states.push(["back at the end", await boxes(h)]);
    await h.click(await h.findText(".batch-bar button", "批量导出"));
    await h.click(await h.findText("dialog[open] .format-list button", "批量分条 Word ZIP"));
    await h.waitFor("the refusal", () => h.execute("return document.querySelector('.toast')?.textContent.includes('还没有可导出的文稿')"));
    await step("a notice came over it");
    const over = await h.execute(`const t = document.querySelector(".toast").getBoundingClientRect();
      return document.elementFromPoint(t.left + 8, t.top + t.height / 2)?.closest(".toast, .batch-bar")?.className ?? "nothing";`);
    if (over !== "toast") faults.push(`the notice stands under ${over}`);
    await h.screenshot("bar-and-notice");
    await scrollTo(h, 0);
    faults.push(...(await wheelScrolls(h, "over a notice", ".toast span")));
    // A person scrolls on to the last row while the notice stands.
    await scrollTo(h, (await scrolled(h)).max);
    states.push(["scrolled on to the end", await boxes(h)]);
    await h.click(await h.find('.toast button[aria-label="关闭提示"]'));
    await h.waitFor("the notice to go", async () => !(await toastShown(h)));
    await step("the notice went");

    // With the batch bar up, every title and cover of the last row is what
    // its middle hits.
    await scrollTo(h, (await scrolled(h)).max);
    const lastRowFree = await h.execute(`
      const cards = [...document.querySelectorAll("article.asset-card")];
      const lowest = Math.max(...cards.map((c) => Math.round(c.getBoundingClientRect().top)));
      const hidden = [];
      for (const card of cards.filter((c) => Math.round(c.getBoundingClientRect().top) === lowest))
        for (const part of card.querySelectorAll(".card-title, button.cover")) {
          const b = part.getBoundingClientRect();
          const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
          if (!part.contains(hit)) hidden.push(part.className + " of " + card.querySelector(".card-title").textContent);
        }
      return hidden;`);
    await h.screenshot("bar-at-end");
    if (lastRowFree.length) faults.push("with the batch bar up the last row is covered: " + lastRowFree.join(", "));

    await h.click(await h.find('.batch-bar button[aria-label="清空选择"]'));
    await h.waitFor("the batch bar to go", () => h.execute("return !document.querySelector('.batch-bar')"));
    await step("the batch bar went");

    // The bar back, the last title clicked where it stands.
    await h.click(await h.find(`.card-check input[aria-label="选择 ${lastTitle}"]`));
    await h.findText(".batch-bar b", "已选 1 项");
    await scrollTo(h, (await scrolled(h)).max);
    const target = await h.execute(`
      const b = [...document.querySelectorAll("article.asset-card .card-title")].at(-1).getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };`);
    await clickAt(h, target.x, target.y);
    const lastOpened = await h.findText(".player-panel h2", lastTitle, 5_000).then(() => true, () => false);
    if (!lastOpened) faults.push(`a click on the last title (${lastTitle}) with the batch bar up did not open it`);
    else await h.screenshot("last-row-opened");
  });

  console.log(`view-scrolling: ${states.map(([label]) => label).join(" → ")}`);
  if (faults.length) throw new Error(faults.length + " faults:\n- " + faults.join("\n- "));
}
