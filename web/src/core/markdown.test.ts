import { stripMarkdown } from "./markdown";

test.each([
  ["nothing", undefined, ""],
  ["empty", "", ""],
  ["emoji go, marked symbols stay", "好物🔥推荐✨ ©®™↔ 1️⃣", "好物推荐 ©®™↔ 1"],
  ["heading marks", "# 标题\n  ### 小节\n#话题", "标题\n小节\n#话题"],
  ["quote marks", "> 引用\n>紧贴", "引用\n紧贴"],
  ["fences lose their line", "```js\ncode\n```", "code"],
  ["rules", "上\n---\n* * *\n_*-_\n下", "上\n\n* * *\n\n下"],
  ["bold", "这是**重点**和**另一个**", "这是重点和另一个"],
  ["bold across a line break stays open, the marks go", "**a\nb**", "a\nb"],
  ["underscore bold as a word", "用 __重点__。以及（__括号__）", "用 重点。以及（括号）"],
  ["snake_case names survive", "a__b__c and my__var", "a__b__c and my__var"],
  ["inline code", "运行 `npm test` 即可", "运行 npm test 即可"],
  ["single-asterisk emphasis and lists stay", "*斜体*\n- 列表\n[链接](https://x)", "*斜体*\n- 列表\n[链接](https://x)"],
  ["trailing blanks and extra blank lines", "一 \t\n\n\n\n二  ", "一\n\n二"],
  ["line ends of CRLF texts", "一\r\n\r\n\r\n二", "一\r\n\r\n二"],
])("%s", (_name, input, expected) => {
  expect(stripMarkdown(input)).toBe(expected);
});
