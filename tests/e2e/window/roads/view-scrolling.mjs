// A view scrolls in its column, and it scrolls the way a person expects a
// window to. On a board of two dozen clips:
// - a row whose top lies 50 px below the visible area has its still
//   requested before it is scrolled to (the 100 px look-ahead of covers and
//   stills holds on the column, not only on the window's edges);
// - real key presses (PageDown, End, Home, Space) scroll the board with
//   nothing clicked at start, after a rail click, and after the focus has
//   fallen back to the page;
// - a view opened from the rail or from a card opens at its top, however far
//   the view before it was scrolled;
// - no card or button moves by a pixel while the batch bar and a notice come
//   and go, and with the batch bar up the last row of the board scrolled to
//   its end takes a real pointer click.
// Every check runs; the road fails with all that did not hold.
const titles = Array.from({ length: 24 }, (_, i) => `卷动第${i + 1}段`);
const Key = { PageDown: "\uE00F", End: "\uE010", Home: "\uE011", Space: " " };

const column = 'document.querySelector(".main-col")';

/** The column's scroll position and extent. */
const scrolled = (h) =>
  h.execute(`const c = ${column}; return { top: c.scrollTop, max: c.scrollHeight - c.clientHeight, height: c.clientHeight }`);

const scrollTo = (h, top) => h.execute(`const c = ${column}; c.scrollTo(0, arguments[0]); return c.scrollTop`, top);

/** One key pressed and released through WebDriver's actions, as the keyboard sends it. */
async function press(h, key) {
  await h.wd("POST", "/actions", {
    actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: key }, { type: "keyUp", value: key }] }],
  });
  await h.wd("DELETE", "/actions");
}

/** A real mouse click at a point of the window (no scrolling into view first). */
async function clickAt(h, x, y) {
  await h.wd("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y), duration: 0 },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
  await h.wd("DELETE", "/actions");
}

/** Waits until the column's scroll position satisfies `good` and rests there; the position, or null. */
async function settlesAt(h, good, ms = 3_000) {
  let last = null;
  try {
    return await h.waitFor(
      "the view to scroll",
      async () => {
        const now = await scrolled(h);
        const rests = last !== null && Math.abs(now.top - last.top) < 0.5;
        last = now;
        return rests && good(now) ? now : null;
      },
      ms,
      120,
    );
  } catch {
    return null;
  }
}

/** PageDown, End, Home and (with `space`) Space on the current view; what did not scroll. */
async function keysScroll(h, moment, { space = false } = {}) {
  const faults = [];
  await scrollTo(h, 0);
  const focus = await h.execute("const e = document.activeElement; return e ? e.tagName + '.' + e.className : 'none'");
  await press(h, Key.PageDown);
  if (!(await settlesAt(h, (s) => s.top > 100))) faults.push(`${moment}: PageDown left the view at ${(await scrolled(h)).top}`);
  await press(h, Key.End);
  if (!(await settlesAt(h, (s) => s.top >= s.max - 1))) faults.push(`${moment}: End left the view at ${JSON.stringify(await scrolled(h))}`);
  await press(h, Key.Home);
  if (!(await settlesAt(h, (s) => s.top === 0))) faults.push(`${moment}: Home left the view at ${(await scrolled(h)).top}`);
  if (space) {
    await scrollTo(h, 0);
    await press(h, Key.Space);
    if (!(await settlesAt(h, (s) => s.top > 100))) faults.push(`${moment}: Space left the view at ${(await scrolled(h)).top}`);
    await press(h, Key.Home);
    await settlesAt(h, (s) => s.top === 0);
  }
  console.log(`view-scrolling keys ${moment} (focus on ${focus}): ${faults.length ? faults.join("; ") : "all scrolled"}`);
  return faults;
}

/** The mouse wheel turned over the middle of the column, down then up; what did not scroll. */
async function wheelScrolls(h, moment) {
  const faults = [];
  await scrollTo(h, 0);
  const middle = await h.execute(`const b = ${column}.getBoundingClientRect(); return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)]`);
  const turn = async (deltaY) => {
    await h.wd("POST", "/actions", {
      actions: [{ type: "wheel", id: "wheel", actions: [{ type: "scroll", x: middle[0], y: middle[1], deltaX: 0, deltaY, origin: "viewport" }] }],
    });
    await h.wd("DELETE", "/actions");
  };
  await turn(600);
  if (!(await settlesAt(h, (s) => s.top > 100))) faults.push(`${moment}: the wheel down left the view at ${(await scrolled(h)).top}`);
  await turn(-600);
  if (!(await settlesAt(h, (s) => s.top === 0))) faults.push(`${moment}: the wheel up left the view at ${(await scrolled(h)).top}`);
  console.log(`view-scrolling wheel ${moment}: ${faults.length ? faults.join("; ") : "scrolled"}`);
  return faults;
}

/** Every card and button of the column with its box, in document order. */
const boxes = (h) =>
  h.execute(`return [...${column}.querySelectorAll("article.asset-card, button")]
    .filter((e) => !e.closest(".batch-bar, .toast, .queue-control, dialog"))
    .map((e) => {
    const b = e.getBoundingClientRect();
    return [e.getAttribute("aria-label") || e.textContent.trim().slice(0, 12), b.x, b.y, b.width, b.height];
  }).concat([["the column", 0, 0, ${column}.clientWidth, ${column}.clientHeight]])`);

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

const railTo = async (h, label) => {
  await h.click(await h.findText(".rail button", label));
  await h.waitFor(`the view ${label}`, () =>
    h.execute('return document.querySelector(".crumb strong")?.textContent === arguments[0]', label),
  );
};

const toastShown = (h) => h.execute("return !!document.querySelector('.toast')");

export default async function viewScrolling(h) {
  await h.page();
  await h.hotClips(titles);
  // The cards arrived at the top one after another, each in view once:
  // load the interface again, so the lower rows have never been near.
  await h.page();
  for (const title of titles) await h.findText("article.asset-card .card-title", title, 20_000);
  await h.waitFor("no notice", async () => !(await toastShown(h)), 10_000).catch(() => {});
  const faults = [];

  // --- The look-ahead: the last row, never near, is placed 50 px below the
  // visible area and its still is asked for without scrolling further.
  const rows = await h.execute(`
    const c = ${column};
    const top = c.getBoundingClientRect().top;
    const cards = [...document.querySelectorAll("article.asset-card")];
    const tops = [...new Set(cards.map((card) => Math.round(card.getBoundingClientRect().top - top + c.scrollTop)))].sort((a, b) => a - b);
    return { tops, height: c.clientHeight };`);
  const lastRow = rows.tops.at(-1);
  if (rows.tops.length < 4 || lastRow < rows.height + 300) throw new Error("the board is too short: " + JSON.stringify(rows));
  // What each card of the last row shows: "waiting" (the placeholder alone),
  // "requested" (its video mounted with an address, or its still drawn).
  const lastRowState = () =>
    h.execute(`
      const c = ${column};
      const view = c.getBoundingClientRect();
      const cards = [...document.querySelectorAll("article.asset-card")];
      const lowest = Math.max(...cards.map((card) => card.getBoundingClientRect().top));
      return cards.filter((card) => card.getBoundingClientRect().top === lowest).map((card) => {
        const canvas = card.querySelector("button.cover canvas");
        const requested = !!card.querySelector("button.cover video[src]") || (canvas && canvas.width > 0 && canvas.style.display !== "none");
        return { title: card.querySelector(".card-title").textContent, requested, below: card.getBoundingClientRect().top - view.bottom };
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
  if (!asked) faults.push("look-ahead: no card of the row 50 px below the view was asked for: " + JSON.stringify(placed));
  else if (placed.some((card) => Math.abs(card.below - 50) > 1))
    faults.push("look-ahead: the row did not stay 50 px below the view: " + JSON.stringify(placed));
  console.log(`view-scrolling look-ahead: ${JSON.stringify(asked || placed)}`);

  // --- Keys with nothing clicked since the start.
  await scrollTo(h, 0);
  faults.push(...(await keysScroll(h, "at start")));
  faults.push(...(await wheelScrolls(h, "at start")));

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

  // --- Keys after a rail click.
  await railTo(h, "爆款选品台");
  await h.findText("article.asset-card .card-title", titles[0]);
  faults.push(...(await keysScroll(h, "after a rail click", { space: true })));
  faults.push(...(await wheelScrolls(h, "after a rail click")));

  // --- Keys once the focus has fallen back to the page.
  await h.execute("document.activeElement?.blur()");
  faults.push(...(await keysScroll(h, "with the focus on the page")));

  // --- A card opened from a scrolled board shows the editor at its top.
  await scrollTo(h, 700);
  const card = await h.execute(`
    const view = ${column}.getBoundingClientRect();
    return [...document.querySelectorAll("article.asset-card .card-title")].find((t) => {
      const b = t.getBoundingClientRect();
      return b.top > view.top + 80 && b.bottom < view.bottom - 160;
    })?.textContent;`);
  const boardTop = (await scrolled(h)).top;
  await h.click(await h.findText("article.asset-card .card-title", card));
  await h.findText(".player-panel h2", card);
  const editor = await scrolled(h);
  const heading = await h.execute('return document.querySelector(".topbar").getBoundingClientRect().top');
  await h.screenshot("editor-opened");
  if (editor.top !== 0 || heading !== 0)
    faults.push(`the editor of ${card}, opened from the board at ${boardTop} px, opened at ${editor.top} px (top bar at ${heading})`);

  // --- Nothing moves while the batch bar and a notice come and go. The
  // board is scrolled to its end; the last card is picked.
  await railTo(h, "爆款选品台");
  await h.findText("article.asset-card .card-title", titles[0]);
  await scrollTo(h, (await scrolled(h)).max);
  const lastTitle = await h.execute('return [...document.querySelectorAll("article.asset-card .card-title")].at(-1).textContent');
  const steps = [["at the end", await boxes(h)]];
  const step = async (label) => {
    const now = await boxes(h);
    const change = moved(steps.at(-1)[1], now);
    if (change) faults.push(`${label}: ${change}`);
    steps.push([label, now]);
  };
  await h.click(await h.find(`.card-check input[aria-label="选择 ${lastTitle}"]`));
  await h.findText(".batch-bar b", "已选 1 项");
  await step("the batch bar came");
  await h.click(await h.findText(".batch-bar button", "批量导出"));
  await h.click(await h.findText("dialog[open] .format-list button", "批量分条 Word ZIP"));
  await h.waitFor("the refusal", () => h.execute("return document.querySelector('.toast')?.textContent.includes('还没有可导出的文稿')"));
  await step("a notice came above it");
  await h.screenshot("bar-and-notice");
  // A person scrolls on to the last row while the notice stands.
  await scrollTo(h, (await scrolled(h)).max);
  steps.push(["scrolled on to the end", await boxes(h)]);
  await h.click(await h.find('.toast button[aria-label="关闭提示"]'));
  await h.waitFor("the notice to go", async () => !(await toastShown(h)));
  await step("the notice went");

  // With the batch bar up, every title and cover of the last row is what
  // its middle hits, and a real click on the last title opens it.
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
    const title = [...document.querySelectorAll("article.asset-card .card-title")].at(-1).getBoundingClientRect();
    return { hidden, x: title.left + title.width / 2, y: title.top + title.height / 2 };`);
  await h.screenshot("bar-at-end");
  if (lastRowFree.hidden.length) faults.push("with the batch bar up the last row is covered: " + lastRowFree.hidden.join(", "));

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
  const opened = await h.findText(".player-panel h2", lastTitle, 5_000).then(() => true, () => false);
  if (!opened) faults.push(`a click on the last title (${lastTitle}) with the batch bar up did not open it`);
  else await h.screenshot("last-row-opened");

  console.log(`view-scrolling: ${steps.map(([label]) => label).join(" → ")}`);
  if (faults.length) throw new Error(faults.length + " faults:\n- " + faults.join("\n- "));
}
