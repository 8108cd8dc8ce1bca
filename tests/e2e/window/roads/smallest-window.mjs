// At the window's minimum size (900 × 620, the shell's configured minimum)
// everything in the transcript editor stays reachable: every button of the
// player and the script panel, scrolled into view, is what its own middle
// hits (not cut off by its panel or the window's edge); each tab opens with a
// real click, and the player's speed and full-screen buttons answer theirs.
const title = "最小窗口里的片段";
const transcript = "窗口缩到最小时每个按钮都还能点到。";
const [width, height] = [900, 620];

/**
 * Buttons of the editor out of a person's reach: once the scrolling boxes
 * bring one into view, cut off by a box that clips without scrolling (or by
 * the window's side), or its middle hits something else. Each clipping box
 * is put back where a person sees it: script can scroll it (and WebDriver's
 * clicks do), a person cannot.
 */
const unreachable = (h) =>
  h.execute(`
    const clips = (box) => /hidden|clip/.test(getComputedStyle(box).overflowX + getComputedStyle(box).overflowY);
    const clipping = [...document.querySelectorAll(".edit-grid, .edit-grid *")].filter(clips);
    const out = [];
    for (const button of document.querySelectorAll(".edit-grid button")) {
      const label = (button.getAttribute("aria-label") || button.textContent).trim();
      button.scrollIntoView({ block: "nearest" });
      for (const box of clipping) box.scrollTo(0, 0);
      const box = button.getBoundingClientRect();
      let cut = box.left < 0 || box.right > innerWidth + 0.5;
      for (let up = button.parentElement; up && !cut; up = up.parentElement) {
        if (!clips(up)) continue;
        const frame = up.getBoundingClientRect();
        cut = box.left < frame.left - 0.5 || box.right > frame.right + 0.5 || box.top < frame.top - 0.5 || box.bottom > frame.bottom + 0.5;
      }
      const hit = cut ? null : document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (!hit || !button.contains(hit)) out.push(label);
    }
    return out;`);

export default async function smallestWindow(h) {
  await h.page();
  const asset = await h.hotClip(title);
  await h.saveTranscript(asset.id, transcript);

  await h.wd("POST", "/window/rect", { width, height });
  await h.waitFor(`a ${width} × ${height} view`, () =>
    h.execute("return innerWidth === arguments[0] && innerHeight === arguments[1]", width, height),
  );
  await h.click(await h.findText("article.asset-card .card-title", title, 20_000));
  await h.findText(".seg-main", transcript, 20_000);
  // The full-screen button shows once the clip's size is known.
  const fullscreen = await h.waitFor("the full-screen button", () => h.find('.glass-controls button[aria-label="全屏播放"]'), 20_000);
  await h.execute('window.scrollTo(0, 0)');
  await h.screenshot("editor");

  const cut = await unreachable(h);
  if (cut.length) throw new Error("out of reach at the smallest window: " + cut.join(", "));

  const tabs = await h.execute('return [...document.querySelectorAll(".script-head .pills button")].map((b) => b.textContent)');
  if (tabs.length < 6) throw new Error("the editor shows the tabs " + tabs.join(", "));
  for (const tab of tabs) {
    await h.click(await h.findText(".script-head .pills button", tab));
    await h.waitFor(`the tab ${tab}`, () =>
      h.execute('return document.querySelector(".script-head .pills button[aria-pressed=true]")?.textContent === arguments[0]', tab),
    );
  }
  await h.click(await h.findText(".script-head .pills button", "原始逐字稿"));

  const speed = await h.find('.glass-controls button[aria-label="切换播放倍速"]');
  const rate = await h.execute("return arguments[0].textContent", speed);
  await h.click(speed);
  await h.waitFor("another speed", async () => (await h.execute("return arguments[0].textContent", speed)) !== rate);

  // Full screen either comes (and is left again) or is refused with a notice.
  await h.click(fullscreen);
  const answer = await h.waitFor("full screen or its refusal", () =>
    h.execute(`return document.querySelector('.glass-controls button[aria-label="退出全屏"]') ? "full"
      : document.querySelector(".toast")?.textContent.includes("全屏") ? "refused" : ""`),
  );
  if (answer === "full") {
    await h.click(await h.find('.glass-controls button[aria-label="退出全屏"]'));
    await h.waitFor("full screen to end", () => h.find('.glass-controls button[aria-label="全屏播放"]'));
  }
  console.log(`smallest-window: ${tabs.length} tabs, speed ${rate} → next, full screen ${answer}`);
}
