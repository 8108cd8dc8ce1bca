// @vitest-environment jsdom
import { render } from "@testing-library/react";
import { findHit, HitHighlight } from "./HitHighlight";

test.each([
  ["a case-insensitive match keeps the text's case", "xaBc", "AB", ["x", "aB", "c"]],
  ["only the first of several", "abab", "b", ["a", "b", "ab"]],
  ["an empty query marks nothing", "abc", "", null],
  ["a query that does not occur", "abc", "z", null],
  ["Chinese text", "今天的爆款文案", "爆款", ["今天的", "爆款", "文案"]],
  // Lower-casing "İ" gives two code units; the mark still covers the right characters.
  ["after a letter whose lower case is longer", "İstanbul rocks", "rock", ["İstanbul ", "rock", "s"]],
  ["on that letter itself", "xİy", "i", ["x", "İ", "y"]],
  ["the letter as query", "İİ", "İ", ["", "İ", "İ"]],
  ["astral characters are never split", "𝒜bc𝒜", "c𝒜", ["𝒜b", "c𝒜", ""]],
])("%s", (_name, text, query, parts) => {
  const hit = findHit(text, query);
  expect(hit && [hit.before, hit.hit, hit.after]).toEqual(parts);
});

test("the marked part is a mark element and markup in the text stays text", () => {
  const text = '<img src=x onerror="alert(1)"> 标题';
  const { container } = render(<HitHighlight text={text} query="标题" />);
  expect(container.querySelector("img")).toBeNull();
  expect(container.querySelector("mark")?.textContent).toBe("标题");
  expect(container.textContent).toBe(text);
});
