import { makeAsset } from "../core/testing/fakeCore";
import { emptySnapshot } from "./shellViews";
import { sameJson, shareUnchanged } from "./stableSnapshot";
import type { Snapshot } from "../core/types";

const copy = <T,>(value: T): T => JSON.parse(JSON.stringify(value));

test.each([
  ["equal nested values", { a: [1, { b: "二" }], c: null }, { c: null, a: [1, { b: "二" }] }, true],
  ["a changed leaf", { a: [1, { b: "二" }] }, { a: [1, { b: "三" }] }, false],
  ["a missing key against an undefined one", { a: 1, b: undefined }, { a: 1, c: undefined }, false],
  ["an array against an object with index keys", [1], { 0: 1 }, false],
  ["null against an empty object", null, {}, false],
  ["arrays of different lengths", [1, 2], [1, 2, 3], false],
])("sameJson: %s", (_name, a, b, expected) => {
  expect(sameJson(a, b)).toBe(expected);
});

describe("shareUnchanged", () => {
  const shown: Snapshot = {
    ...copy(emptySnapshot),
    assets: [makeAsset({ id: "a1", title: "甲" }), makeAsset({ id: "a2", title: "乙" }), makeAsset({ id: "a3" })],
    glossary: [{ id: "g1", term: "拉片" }] as never,
  };

  test("an unchanged snapshot is the one already shown", () => {
    expect(shareUnchanged(shown, copy(shown))).toBe(shown);
  });

  test("one changed asset: the others and the other parts stay the same objects", () => {
    const next = copy(shown);
    next.assets[1].title = "乙（改）";
    const result = shareUnchanged(shown, next);
    expect(result).not.toBe(shown);
    expect(result.assets).not.toBe(shown.assets);
    expect(result.assets[0]).toBe(shown.assets[0]);
    expect(result.assets[1]).toBe(next.assets[1]);
    expect(result.assets[2]).toBe(shown.assets[2]);
    expect(result.glossary).toBe(shown.glossary);
    expect(result.settings).toBe(shown.settings);
    expect(result).toEqual(next);
  });

  test.each([
    ["a new asset", (s: Snapshot) => s.assets.push(makeAsset({ id: "a4" }))],
    ["a removed asset", (s: Snapshot) => s.assets.splice(1, 1)],
    ["a new order", (s: Snapshot) => s.assets.reverse()],
    ["a changed setting", (s: Snapshot) => (s.settings.autoDelete = true)],
    ["a new part", (s: Snapshot) => ((s as unknown as Record<string, unknown>).feishu = { autoSync: true })],
  ])("%s makes a new snapshot equal to what came", (_name, change) => {
    const next = copy(shown);
    change(next);
    const result = shareUnchanged(shown, next);
    expect(result).not.toBe(shown);
    expect(result).toEqual(next);
    for (const asset of result.assets) {
      const before = shown.assets.find((a) => a.id === asset.id);
      if (before && sameJson(before, asset)) expect(asset).toBe(before);
    }
  });
});
