// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { join } from "node:path";

const sheet = readFileSync(join(process.cwd(), "src/design/styles.css"), "utf8");

/** Every selector of a rule that declares a backdrop filter, the dialog's dimmed backdrop aside. */
function blurredSurfaces(): string[] {
  const found = new Set<string>();
  for (const [, selectors, body] of sheet.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (!/(^|[\s;])backdrop-filter\s*:/.test(body)) continue;
    for (const selector of selectors.split(",").map((s) => s.trim()))
      if (!selector.endsWith("::backdrop")) found.add(selector);
  }
  return [...found];
}

beforeAll(() => {
  const style = document.createElement("style");
  style.textContent = sheet;
  document.head.append(style);
});

afterEach(() => {
  document.documentElement.removeAttribute("data-compositing");
  document.body.replaceChildren();
});

test("without compositing every surface that relies on a backdrop blur is solid", () => {
  const surfaces = blurredSurfaces();
  expect(surfaces).toEqual(expect.arrayContaining([".modal", ".toast", ".batch-bar", ".glass-controls"]));
  document.documentElement.setAttribute("data-compositing", "off");
  for (const selector of surfaces) {
    // The surfaces are named by one class each; a compound selector needs its own fixture here.
    expect(selector).toMatch(/^\.[\w-]+$/);
    const element = document.createElement("div");
    element.className = selector.slice(1);
    document.body.append(element);
    expect([selector, getComputedStyle(element).backgroundColor]).toEqual([selector, "rgb(255, 255, 255)"]);
  }
});

test("a card's delete button stays hidden until the card is hovered or the button focused, busy or not", () => {
  const card = document.createElement("article");
  card.className = "asset-card";
  const remove = document.createElement("button");
  remove.className = "card-delete";
  card.append(remove);
  document.body.append(card);
  for (const busy of [false, true]) {
    remove.disabled = busy;
    expect([busy, getComputedStyle(remove).opacity]).toEqual([busy, "0"]);
  }
  remove.disabled = false;
  remove.focus();
  expect(getComputedStyle(remove).opacity).toBe("1");
});
