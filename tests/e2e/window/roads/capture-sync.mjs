// A capture posted to the bridge becomes a card with no other step: the
// window's capture tick parses it with the active rules and applies it, and
// the core no longer lists it as pending.
const workId = "7301234567890165432";
const title = "江边的清晨";
const tickMs = 2_500;

export default async function captureSync(h) {
  await h.page();
  await h.pair();
  const rules = await h.bridge("GET", "rules");
  // The rest of the envelope as the extension sends it; the work itself is the least the parser takes.
  const envelope = { protocolVersion: 1, platform: "douyin", scene: "like", captureLayer: "L1_PASSIVE_INTERCEPT" };
  await h.postCapture({
    ...envelope,
    pageUrl: "https://www.douyin.com/user/self?showTab=like",
    ruleVersion: rules.ruleVersion,
    capturedAt: "2026-12-16T11:04:39+08:00",
    rawPayload: { aweme_list: [{ aweme_id: workId, desc: title }] },
  });

  const card = await h.findText("article.asset-card", title, 4 * tickMs + 10_000);
  await h.screenshot("board");
  await h.screenshot("card", card);
  const snapshot = await h.ops("snapshot");
  if ((snapshot.captures ?? []).length !== 0) throw new Error("the capture is still pending");
  const asset = snapshot.assets.find((a) => a.workId === workId);
  if (!asset || asset.platform !== "douyin" || asset.sourceScene !== "like") {
    throw new Error("the applied work is missing or wrong: " + JSON.stringify(asset ?? null));
  }
}
