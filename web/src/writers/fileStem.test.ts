import { safeFileStem } from "./fileStem";

describe("safeFileStem", () => {
  test.each([
    [undefined, "untitled"],
    [null, "untitled"],
    ["", "untitled"],
    ["...", "untitled"],
    [" . . ", "untitled"],
    ["a/b:c", "a_b_c"],
    ['<>:"/\\|?*', "_________"],
    ["line\nbreak\ttab\u007f", "line_break_tab_"],
    ["a \u00a0\u3000\u2028\ufeff b", "a b"],
    ["  ..name..  ", "name"],
    ["con", "_con"],
    ["Com1.report", "_Com1.report"],
    ["lpt9.txt", "_lpt9.txt"],
    ["console", "console"],
    ["COM10", "COM10"],
    ["文稿：第一集", "文稿：第一集"], // the full-width colon is an ordinary character
  ])("%j gives %j", (title, expected) => {
    expect(safeFileStem(title)).toBe(expected);
  });

  test("a long title is cut to whole code points with no dot or space at the end", () => {
    const title = "x".repeat(66) + " .y" + "z".repeat(31);
    const stem = safeFileStem(title, 68);
    expect(stem).toBe("x".repeat(66));
    expect(safeFileStem("y".repeat(100), 68)).toHaveLength(68);
  });

  test("emoji count as one code point and are never split", () => {
    const stem = safeFileStem("😀".repeat(80));
    expect(Array.from(stem)).toHaveLength(72);
    expect(stem).toBe("😀".repeat(72));
  });

  test("the device-name underscore comes on top of the length", () => {
    expect(safeFileStem("aux.", 3)).toBe("_aux");
  });
});
