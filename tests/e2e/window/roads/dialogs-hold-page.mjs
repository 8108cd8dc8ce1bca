// The page holds still under an open dialog. On a board of two dozen works
// scrolled to 600 px, the search (Ctrl+K), the delete confirmation and the
// publish dialog are each opened; then real keys (PageDown twice, End) where
// the dialog put the focus, and the real wheel over the backdrop and over the
// dialog (far past the end of the dialog's own box). Each dialog:
// - leaves the page at 600 px and the board as wide as it was;
// - takes the keys itself: PageDown in the search field pages through the
//   overflowing hits, End in the publish dialog brings its own box to its
//   end, PageDown in its text area moves through the text;
// - keeps Tab inside it;
// - shows the interface's focus ring on its own box once that has the focus;
// - closes on Escape with the page where it was and the focus back where it
//   had been.
// Every check runs; the road fails with all that did not hold.
import { Key, clickAt, press } from "../road-helpers.mjs";

const titles = Array.from({ length: 24 }, (_, i) => `静页第${i + 1}段`);
const word = "白鹭";
// Long enough to overflow the publish dialog's text area.
const story = "湖面起了薄雾，芦苇荡里的水鸟一只只飞起来，镜头慢慢推近。".repeat(16);
const start = 600;

/** The page, the board's width and the dialog's boxes, as they stand. */
const state = (h) =>
  h.execute(`const dialog = document.querySelector("dialog[open]");
    const box = (e) => e && { top: e.scrollTop, max: e.scrollHeight - e.clientHeight };
    const main = document.querySelector("main").getBoundingClientRect();
    const focus = document.activeElement;
    return {
      page: document.scrollingElement.scrollTop,
      width: [main.width, document.documentElement.clientWidth],
      dialog: box(dialog),
      hits: box(dialog?.querySelector(".search-results")),
      text: box(dialog?.querySelector("textarea")),
      focus: focus ? focus.tagName + (focus.className ? "." + focus.className : "") : "none",
      inDialog: !!dialog && dialog.contains(focus),
      opener: !!focus?.hasAttribute("data-road-opener"),
    };`);

/** Waits until two readings 150 ms apart agree, so a scroll in flight has landed. */
async function settled(h) {
  let last = await state(h);
  for (let i = 0; i < 20; i++) {
    await new Promise((resolve) => setTimeout(resolve, 150));
    const now = await state(h);
    if (JSON.stringify(now) === JSON.stringify(last)) return now;
    last = now;
  }
  return last;
}

const dialogBox = (h) =>
  h.execute(`const b = document.querySelector("dialog[open]").getBoundingClientRect();
    return { left: b.left, top: b.top, right: b.right, bottom: b.bottom };`);

/**
 * Scrolls the board to `start`, marks what has the focus, opens a dialog
 * with `open`, walks the keys and the wheel over it, runs `inside` and closes
 * it with Escape. The faults found.
 */
async function holdsStill(h, name, { open, inside = async () => [] }) {
  const faults = [];
  const fault = (what, seen) => faults.push(`${name}: ${what}: ${JSON.stringify(seen)}`);
  await h.execute("window.scrollTo(0, arguments[0])", start);
  await h.execute("document.querySelectorAll('[data-road-opener]').forEach((e) => e.removeAttribute('data-road-opener'))");
  await open();
  await h.waitFor(`the ${name} dialog`, () => h.find("dialog[open]"));
  // The opener is what had the focus before the dialog took it; the
  // dialog records it, the road marks it once the dialog stands.
  const before = await settled(h);
  const width = before.width;
  console.log(`dialogs-hold-page ${name} open: ${JSON.stringify(before)}`);
  if (before.page !== start) fault("opening it moved the page", before);

  // Each step starts from the page at its place, so that each shows on its own.
  const walk = [];
  const step = async (label, act) => {
    await h.execute("window.scrollTo(0, arguments[0])", start);
    await act();
    walk.push([label, await settled(h)]);
  };
  for (const [label, key] of [["PageDown", Key.PageDown], ["PageDown again", Key.PageDown], ["End", Key.End]])
    await step(label, () => press(h, key));
  const box = await dialogBox(h);
  await step("the wheel over the backdrop", () => h.wheel(Math.max(box.left - 80, 230), box.top + 40, 8));
  await step("the wheel over the dialog", () => h.wheel((box.left + box.right) / 2, (box.top + box.bottom) / 2, 25));
  for (const [label, seen] of walk) {
    if (seen.page !== start) fault(`${label} scrolled the page`, seen);
    if (seen.width.join() !== width.join()) fault(`${label}: the board's width changed from ${width}`, seen);
  }
  faults.push(...(await inside(walk)));

  await press(h, Key.Escape);
  await h.waitFor(`the ${name} dialog to close`, async () => !(await h.find("dialog[open]"))).catch(() => fault("Escape did not close it", ""));
  const after = await settled(h);
  console.log(`dialogs-hold-page ${name} closed: ${JSON.stringify(after)}`);
  if (after.page !== start) fault("closing it moved the page", after);
  if (!after.opener) fault("the focus did not go back where it was", after);
  if (after.width[0] !== width[0]) fault(`closed, the board is not ${width[0]} wide`, after);
  return faults;
}

/** Marks the focused element as the opener the focus must come back to. */
const markFocus = (h) =>
  h.execute("(document.activeElement ?? document.body).setAttribute('data-road-opener', '')");

export default async function dialogsHoldPage(h) {
  await h.page();
  await h.hotClips(titles);
  const assets = await h.waitFor(
    "the works",
    async () => {
      const list = (await h.ops("snapshot")).assets;
      return list.length === titles.length && list;
    },
    30_000,
  );
  for (const asset of assets) await h.saveTranscript(asset.id, `湖边飞起一只${word}。` + story);
  // Drafts make the publish view long enough to be scrolled.
  for (let i = 0; i < 10; i++)
    await h.ops("savePublishDraft", {
      platform: assets[0].platform, publishType: "video", title: `草稿${i + 1}`, body: story.slice(0, 60), tags: [], assetId: assets[0].id, aiDeclared: false,
    });
  await h.page();
  for (const title of titles) await h.findText("article.asset-card .card-title", title, 20_000);
  const widthAlone = await h.execute("return document.querySelector('main').getBoundingClientRect().width");
  const faults = [];

  // --- The search, opened with Ctrl+K from the page; PageDown in its field
  // pages through the hits.
  faults.push(
    ...(await holdsStill(h, "search", {
      open: async () => {
        await markFocus(h);
        await press(h, "k", [Key.Control]);
        const field = await h.waitFor("the search field", () => h.find("dialog[open] .search-input input"));
        await h.type(field, word);
        await h.waitFor("the hits to overflow", () =>
          h.execute("const r = document.querySelector('dialog[open] .search-results'); return r.querySelectorAll('button').length >= 20 && r.scrollHeight > r.clientHeight + 200"), 10_000);
      },
      inside: async (walk) => {
        const out = [];
        const [first, second] = walk;
        if (!(first[1].hits.top > 0 && second[1].hits.top > first[1].hits.top))
          out.push("search: PageDown in the field did not page through the hits: " + JSON.stringify(walk.slice(0, 2)));
        if (first[1].focus !== "INPUT") out.push("search: the keys took the focus from the field: " + JSON.stringify(first[1]));
        // The dialog's own box takes the focus from a click on its heading;
        // a key then shows the interface's ring on it.
        await h.execute("document.querySelector('dialog[open] .search-results').scrollTop = 0; window.scrollTo(0, arguments[0])", start);
        const head = await h.execute(`const b = document.querySelector("dialog[open] h2").getBoundingClientRect(); return [b.left + 10, b.top + b.height / 2]`);
        await clickAt(h, head[0], head[1]);
        await press(h, Key.PageDown);
        const ring = await h.execute(`const e = document.activeElement, s = getComputedStyle(e);
          return { focus: e.tagName, visible: e.matches(":focus-visible"), outline: [s.outlineStyle, s.outlineWidth, s.outlineColor].join(" "), page: document.scrollingElement.scrollTop };`);
        await h.screenshot("search-ring");
        if (ring.focus === "DIALOG" && ring.visible && ring.outline !== "solid 2px rgb(37, 99, 235)")
          out.push("search: the dialog's box shows the engine's outline, not the interface's ring: " + JSON.stringify(ring));
        if (ring.page !== start) out.push("search: PageDown with the dialog's box focused scrolled the page: " + JSON.stringify(ring));
        await h.click(await h.find("dialog[open] .search-input input"));
        await h.screenshot("search-hits");
        return out;
      },
    })),
  );

  // --- The delete confirmation from a card's button, clicked where it
  // stands; Tab stays in the dialog.
  faults.push(
    ...(await holdsStill(h, "delete", {
      open: async () => {
        const title = await h.execute(`return [...document.querySelectorAll("article.asset-card")].find((card) => {
            const b = card.getBoundingClientRect();
            return b.top > 80 && b.bottom < innerHeight - 80;
          })?.querySelector(".card-title").textContent;`);
        const remove = await h.find(`.card-delete[aria-label="删除 ${title}"]`);
        await h.click(remove);
        await h.execute("arguments[0].setAttribute('data-road-opener', '')", remove);
      },
      inside: async () => {
        const out = [];
        const tabs = [];
        for (let i = 0; i < 4; i++) {
          await press(h, Key.Tab);
          tabs.push((await state(h)).inDialog);
        }
        if (tabs.includes(false)) out.push("delete: Tab left the dialog: " + JSON.stringify(tabs));
        await h.screenshot("delete");
        return out;
      },
    })),
  );

  // --- The publish dialog, taller than its box: End brings the box to its
  // end and the wheel on past it; PageDown in the text area moves through
  // the text.
  await h.click(await h.findText(".rail button", "发布与账号"));
  const opener = await h.findText(".publish-preview button", "预填到创作者草稿箱", 20_000);
  const page = await h.execute("return document.scrollingElement.scrollHeight - innerHeight");
  if (page < start + 200) faults.push(`publish: the view is too short to be scrolled past ${start} px (${page})`);
  faults.push(
    ...(await holdsStill(h, "publish", {
      open: async () => {
        // From the keyboard, the page left where it is.
        await h.execute("arguments[0].focus({ preventScroll: true }); arguments[0].setAttribute('data-road-opener', '')", opener);
        await press(h, Key.Enter);
      },
      inside: async (walk) => {
        const out = [];
        const end = walk.find(([label]) => label === "End")[1];
        if (!(end.dialog.max > 0 && end.dialog.top >= end.dialog.max - 1))
          out.push("publish: End did not bring the dialog's box to its end: " + JSON.stringify(end));
        await h.screenshot("publish-end");
        await h.click(await h.find("dialog[open] textarea"));
        await h.execute("const t = document.querySelector('dialog[open] textarea'); t.setSelectionRange(0, 0); t.scrollTop = 0; window.scrollTo(0, arguments[0])", start);
        const was = await settled(h);
        await press(h, Key.PageDown);
        const now = await settled(h);
        const caret = await h.execute("return document.querySelector('dialog[open] textarea').selectionStart");
        if (!(was.text.max > 0 && (now.text.top > 0 || caret > 0)) || now.page !== start)
          out.push("publish: PageDown in the text area: " + JSON.stringify({ was, now, caret }));
        return out;
      },
    })),
  );

  console.log(`dialogs-hold-page: main ${widthAlone} px wide on the board with no dialog`);
  if (faults.length) throw new Error(faults.length + " faults:\n- " + faults.join("\n- "));
}
