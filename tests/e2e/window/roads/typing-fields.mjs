// The one-line fields are layout boundaries of their own. The window paints
// in software and the page scrolls as a whole: without a boundary, a key in
// a field is laid out, and repainted, from the page's root, the whole visible
// column for each key (bench/typing.mjs measures what that costs).
//
// For the Feishu link field, App Token, the persona's name and the search
// field, clicked through the X server as a person does: the computed
// `contain` holds size and layout; without it neither the field nor its
// group changes size or place (the boundary is invisible); the focus ring
// shows on all four sides, not cut off (screenshots
// typing-fields-<field>.png).
import fs from "node:fs";
import { Keys, decodePng } from "../harness.mjs";
import { connectScreen } from "../screen.mjs";

const title = "湖边的黄昏";
const ring = { r: 0x25, g: 0x63, b: 0xeb }; // the interface's focus ring

const fields = [
  {
    label: "feishu-link",
    css: 'input[aria-label="粘贴已有表格链接"]',
    ring: true,
    open: async (h) => h.click(await h.findText(".rail button", "设置与诊断")),
  },
  {
    label: "app-token",
    css: 'input[data-road="app-token"]',
    ring: true,
    open: (h) =>
      h.waitFor("the App Token field", () =>
        h.execute(`for (const d of document.querySelectorAll("details.advanced-persona")) d.open = true;
          const label = [...document.querySelectorAll("label.field")].find((l) => l.textContent.startsWith("App Token"));
          label?.querySelector("input").setAttribute("data-road", "app-token");
          return !!label;`),
      ),
  },
  {
    label: "persona-name",
    css: '.persona-grid input[placeholder^="如："]',
    ring: true,
    async open(h) {
      await h.click(await h.findText(".rail button", "爆款选品台"));
      await h.click(await h.waitFor("the card", () => h.find(`article.asset-card button[aria-label="打开 ${title}"]`)));
      await h.findText(".editor .segment", "湖边的风很大");
      await h.click(await h.findText(".script-head button, button", "AI 创作"));
      await h.click(await h.findText("button", "人设二创"));
    },
  },
  {
    // The search field draws no ring of its own (its panel shows the focus).
    label: "search",
    css: ".search-input input",
    ring: false,
    open: (h) => h.chord(Keys.Control, "k"),
  },
];

/** The pixel of the decoded screenshot at (x, y) is the ring's colour. */
const isRing = (image, x, y) => {
  const at = (Math.round(y) * image.width + Math.round(x)) * image.channels;
  const [r, g, b] = image.pixels.subarray(at, at + 3);
  return Math.abs(r - ring.r) + Math.abs(g - ring.g) + Math.abs(b - ring.b) < 60;
};

export default async function typingFields(h) {
  await h.wd("POST", "/window/rect", { width: 1280, height: 800 });
  await h.page();
  const asset = await h.hotClip(title);
  await h.saveTranscript(asset.id, "湖边的风很大");
  const origin = await h.wd("GET", "/window/rect");
  const x = await connectScreen(h.display);
  const faults = [];
  try {
    for (const field of fields) {
      await field.open(h);
      await h.waitFor(field.label, () => h.find(field.css));
      const place = await h.execute(
        `const field = document.querySelector(arguments[0]);
        field.scrollIntoView({ block: "center" });
        const r = field.getBoundingClientRect();
        return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };`,
        field.css,
      );

      // A layout boundary that changes neither the field's box nor its group's.
      const look = await h.execute(
        `const field = document.querySelector(arguments[0]);
        const boxes = () => [field, field.parentElement, field.closest("section, details, dialog")]
          .map((e) => JSON.stringify(e.getBoundingClientRect()));
        const held = boxes();
        field.style.contain = "none";
        const free = boxes();
        field.style.contain = "";
        return { contain: getComputedStyle(field).contain, moved: held.filter((box, i) => box !== free[i]).length };`,
        field.css,
      );
      // Every other field that holds a boundary in this view keeps its box
      // and its group's without it too (the look of the whole view, not just
      // the field typed in).
      const sweep = await h.execute(
        `const held = [...document.querySelectorAll("input")].filter(
          (e) => /\\bsize\\b/.test(getComputedStyle(e).contain) && e.getClientRects().length);
        const boxes = () => held.flatMap((e) => [e, e.parentElement, e.closest("section, details, dialog, form")])
          .map((e) => (e ? JSON.stringify(e.getBoundingClientRect()) : ""));
        const before = boxes();
        for (const e of held) e.style.contain = "none";
        const after = boxes();
        for (const e of held) e.style.contain = "";
        return { fields: held.length, moved: held.filter((e, i) => [0, 1, 2].some((k) => before[3 * i + k] !== after[3 * i + k]))
          .map((e) => e.getAttribute("aria-label") || e.placeholder || e.name || e.type) };`,
      );
      if (sweep.moved.length) faults.push(`${field.label}: the boundary changes the boxes of ${sweep.moved.join(", ")}`);
      console.log(`typing-fields: ${field.label}: ${sweep.fields} fields with a boundary in view`);
      if (!/\bsize\b/.test(look.contain) || !/\blayout\b/.test(look.contain))
        faults.push(`${field.label}: contain is "${look.contain}"`);
      if (look.moved) {
        faults.push(`${field.label}: the boundary changes ${look.moved} boxes`);
        continue;
      }

      await x.click(origin.x + place.x + 30, origin.y + place.y + Math.round(place.height / 2));
      await h.waitFor("the focus in " + field.label, () => h.execute("return document.activeElement?.matches(arguments[0])", field.css));

      // The ring, 3 px outside the field, shows on all four sides.
      const shot = decodePng(fs.readFileSync(await h.screenshot(field.label)));
      if (field.ring) {
        const { x: left, y: top, width, height } = place;
        const sides = {
          top: isRing(shot, left + width / 2, top - 4),
          bottom: isRing(shot, left + width / 2, top + height + 3),
          left: isRing(shot, left - 4, top + height / 2),
          right: isRing(shot, left + width + 3, top + height / 2),
        };
        const cut = Object.keys(sides).filter((side) => !sides[side]);
        if (cut.length) faults.push(`${field.label}: no focus ring on its ${cut.join(", ")}`);
      }

      console.log(`typing-fields: ${field.label} ${look.contain}`);
    }
  } finally {
    x.close();
  }
  if (faults.length) throw new Error(faults.join("\n"));
}
