// Steps several roads take alike: real keys and pointer moves through
// WebDriver's actions, waiting for a scroll to come to rest, a board with a
// long transcribed work, and captured works applied as the capture sync does.
// (Not a road: roads/ holds only roads.)

/** WebDriver's codes for the keys roads press. */
export const Key = {
  PageDown: "\uE00F",
  End: "\uE010",
  Home: "\uE011",
  Space: " ",
  Tab: "\uE004",
  Shift: "\uE008",
  Control: "\uE009",
  Enter: "\uE007",
  Escape: "\uE00C",
};

/** One key pressed and released through WebDriver's actions, as the keyboard sends it; held keys first. */
export async function press(h, key, held = []) {
  const actions = [...held.map((k) => ({ type: "keyDown", value: k })), { type: "keyDown", value: key }, { type: "keyUp", value: key }];
  actions.push(...[...held].reverse().map((k) => ({ type: "keyUp", value: k })));
  await h.wd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await h.wd("DELETE", "/actions");
}

/** The real pointer moved to a point of the window, then `then` (e.g. a press and release). */
function pointer(h, x, y, then = []) {
  return h.wd("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y), duration: 0 }, ...then],
      },
    ],
  });
}

/** Moves the real pointer to a point of the window. */
export const pointTo = (h, x, y) => pointer(h, x, y);

/** A real mouse click at a point of the window (no scrolling into view first). */
export async function clickAt(h, x, y) {
  await pointer(h, x, y, [
    { type: "pointerDown", button: 0 },
    { type: "pointerUp", button: 0 },
  ]);
  await h.wd("DELETE", "/actions");
}

/**
 * Waits until `read()` satisfies `good` and its `top` rests there (two
 * readings alike), so a scroll in flight has landed; the reading, or null.
 */
export async function settles(h, read, good, ms = 3_000) {
  let last = null;
  try {
    return await h.waitFor(
      "the scrolling to settle",
      async () => {
        const now = await read();
        const rests = last !== null && Math.abs(now.top - last.top) < 0.5;
        last = now;
        return rests && good(now) ? now : null;
      },
      ms,
      120,
    );
  } catch {
    return null;
  }
}

/**
 * Drops a clip for each of `titles` and for `longWork` into the hot folder,
 * and stores `sentences` as the long work's machine transcript, 3 s apart;
 * the long work's id.
 */
export async function boardWithLongWork(h, titles, longWork, sentences) {
  await h.hotClips([...titles, longWork]);
  const longId = (
    await h.waitFor("the long work", async () => (await h.ops("snapshot")).assets.find((a) => a.title === longWork), 20_000)
  ).id;
  await h.ops("saveVersion", {
    assetId: longId,
    kind: "machine_raw",
    engineName: "road",
    fullText: sentences.join(""),
    segments: sentences.map((text, i) => ({ seq: i, startMs: i * 3_000, endMs: i * 3_000 + 2_800, speaker: null, text })),
  });
  return longId;
}

/** A liked Douyin video as the capture sync applies it; `fields` add to it or replace its own. */
export const capturedAsset = ({ workId, title, ...fields }) => ({
  id: "road-" + workId,
  collectionId: "road-collection",
  collectionName: "路测项目",
  platform: "douyin",
  workId,
  isPublicWork: true,
  contentType: "video",
  sourceScene: "like",
  captureLayer: "L1_PASSIVE_INTERCEPT",
  url: "https://www.douyin.com/video/" + workId,
  authorId: "42",
  title,
  descText: title,
  tags: [],
  coverUrl: null,
  publishedAt: null,
  durationMs: 15_000,
  ...fields,
});

/**
 * Posts a capture and applies `assets` to it through the headless runner,
 * as the interface's capture sync does. Should the window's own sync take
 * the capture first, a fresh one is posted.
 */
export async function applyCapture(h, ruleVersion, assets) {
  for (let attempt = 0; ; attempt++) {
    const { id } = await h.postCapture({
      protocolVersion: 1,
      platform: "douyin",
      scene: "like",
      captureLayer: "L1_PASSIVE_INTERCEPT",
      pageUrl: "https://www.douyin.com/user/self?showTab=like",
      ruleVersion,
      capturedAt: "2026-12-16T11:04:39+08:00",
      rawPayload: { aweme_list: [] },
    });
    try {
      await h.ops("applyCapture", { id, ruleVersion, emptyRate: 0, total: assets.length, comments: [], assets });
      return;
    } catch (failure) {
      if (attempt === 2) throw failure;
    }
  }
}
