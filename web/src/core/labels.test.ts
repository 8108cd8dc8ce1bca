import { contentTypeLabels, labelOf, platformLabels } from "./labels";

test.each([
  ["douyin", undefined, platformLabels, "抖音"],
  ["kuaishou", undefined, platformLabels, "kuaishou"],
  ["constructor", undefined, platformLabels, "constructor"],
  ["__proto__", undefined, platformLabels, "__proto__"],
  [null, undefined, platformLabels, ""],
  ["image_note", "视频", contentTypeLabels, "图文"],
  ["live", "视频", contentTypeLabels, "视频"],
  ["toString", "视频", contentTypeLabels, "视频"],
])("labelOf %j with fallback %j", (key, fallback, table, expected) => {
  expect(labelOf(table, key, fallback)).toBe(expected);
});
