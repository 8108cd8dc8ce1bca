// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { FakeCore, makeAsset } from "../core/testing/fakeCore";
import { fakeModalDialogs } from "../design/testing/dialogs";
import { SearchDialog, searchDelayMs } from "./SearchDialog";

beforeAll(fakeModalDialogs);
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  delete globalThis.__MARROWLAKE_IPC__;
});

const assets = Array.from({ length: 30 }, (_, i) => makeAsset({ id: "a" + i, title: `湖边白鹭第${i + 1}段` }));

/** The dialog with its thirty hits listed in a box 400 px high, scrolled to `top`; its field and list. */
async function withHits(top: number, open = vi.fn()) {
  globalThis.__MARROWLAKE_IPC__ = new FakeCore(assets).bridge();
  render(<SearchDialog assets={assets} open={open} notice={vi.fn()} close={vi.fn()} />);
  const field = screen.getByLabelText("全局搜索", { selector: "input" });
  fireEvent.change(field, { target: { value: "白鹭" } });
  await act(async () => {
    await vi.advanceTimersByTimeAsync(searchDelayMs);
  });
  const list = document.querySelector<HTMLElement>(".search-results")!;
  expect(list.querySelectorAll("button")).toHaveLength(30);
  // jsdom lays nothing out: the list gets a height and a scroll range of its own.
  let scrolled = top;
  Object.defineProperty(list, "clientHeight", { value: 400 });
  Object.defineProperty(list, "scrollHeight", { value: 2_000 });
  Object.defineProperty(list, "scrollTop", {
    get: () => scrolled,
    set: (value: number) => {
      scrolled = Math.min(Math.max(value, 0), 2_000 - 400);
    },
  });
  return { field, list, open };
}

// The page under the dialog must not take these keys: a key the field hands
// on is one the engine scrolls an outer box with.
test.each([
  { key: "PageDown", top: 0, taken: true, after: 360 },
  { key: "PageDown", top: 1_500, taken: true, after: 1_600 },
  { key: "PageUp", top: 1_000, taken: true, after: 640 },
  { key: "PageUp", top: 0, taken: true, after: 0 },
  // Home, End and the arrows move the caret in the field.
  { key: "End", top: 0, taken: false, after: 0 },
  { key: "Home", top: 500, taken: false, after: 500 },
  { key: "ArrowDown", top: 0, taken: false, after: 0 },
  // A page key while an input method is composing pages through its candidates.
  { key: "PageDown", top: 0, taken: false, after: 0, keyCode: 229 },
  { key: "PageDown", top: 0, taken: false, after: 0, isComposing: true },
  // With a modifier it is another command, not paging.
  { key: "PageDown", top: 0, taken: false, after: 0, shiftKey: true },
  { key: "PageDown", top: 0, taken: false, after: 0, ctrlKey: true },
])("$key in the search field over hits at $top: taken $taken, hits at $after", async ({ key, top, taken, after, ...modifiers }) => {
  const { field, list, open } = await withHits(top);
  const handedOn = fireEvent.keyDown(field, { key, ...modifiers });
  expect({ taken: !handedOn, at: list.scrollTop }).toEqual({ taken, at: after });
  expect(document.activeElement).toBe(field);
  expect(open).not.toHaveBeenCalled();
});

test("with no hits to page through, PageDown in the field still moves nothing behind the dialog", () => {
  globalThis.__MARROWLAKE_IPC__ = new FakeCore(assets).bridge();
  render(<SearchDialog assets={assets} open={vi.fn()} notice={vi.fn()} close={vi.fn()} />);
  const field = screen.getByLabelText("全局搜索", { selector: "input" });
  expect(fireEvent.keyDown(field, { key: "PageDown" })).toBe(false);
  expect(document.querySelector(".search-results")?.textContent).toBe("输入关键词，搜索本机所有项目集。");
});

test("Enter after paging still opens the first hit", async () => {
  const { field, list, open } = await withHits(0);
  const first = list.querySelector("button strong")!.textContent;
  fireEvent.keyDown(field, { key: "PageDown" });
  expect(fireEvent.keyDown(field, { key: "Enter" })).toBe(false);
  expect(open).toHaveBeenCalledTimes(1);
  expect(open.mock.calls[0][0].title).toBe(first);
});
