import { inlineDiff } from "./inlineDiff";

test.each([
  ["identical texts", "今天天气好", "今天天气好", ["今天天气好", "", "", ""]],
  ["both empty", "", "", ["", "", "", ""]],
  ["old side empty", "", "新增一句", ["", "", "新增一句", ""]],
  ["new side empty", "删掉一句", "", ["", "删掉一句", "", ""]],
  ["changed middle", "我们今天聊护肤", "我们明天聊护肤", ["我们", "今", "明", "天聊护肤"]],
  ["insertion only", "护肤", "护肤品", ["护肤", "", "品", ""]],
  // The suffix may not reach back into the prefix: "aa" → "aaa" is one added "a".
  ["repeated units", "aa", "aaa", ["aa", "", "a", ""]],
  // Units, not characters: "é" precomposed against e + combining accent.
  ["code units", "caf\u00e9", "cafe\u0301", ["caf", "\u00e9", "e\u0301", ""]],
  // Two emoji share their high surrogate; the cut keeps each pair whole.
  ["surrogate pairs share a high half", "好😀", "好😁", ["好", "😀", "😁", ""]],
  ["surrogate pairs share a low half", "😀好", "\u{1F200}好", ["", "😀", "\u{1F200}", "好"]],
  ["emoji kept whole in prefix and suffix", "😀一😀", "😀二😀", ["😀", "一", "二", "😀"]],
])("%s", (_name, oldText, newText, [prefix, removed, added, suffix]) => {
  const d = inlineDiff(oldText, newText);
  expect(d).toEqual({ prefix, removed, added, suffix });
  expect(d.prefix + d.removed + d.suffix).toBe(oldText);
  expect(d.prefix + d.added + d.suffix).toBe(newText);
});
