// The publish view with a real library: a clip from the hot folder carries a
// stored rewrite with risky wording; the workbench shows it as the asset's
// best text, the publish dialog flags the red line until it is confirmed, and
// the saved draft appears in the draft box, is marked published and deleted,
// each step checked against the core's own snapshot. The editor's audit tab
// then lists the work's hits.
const clipTitle = "秋冬护肤分享";
const rewrite = "这款面霜是我用过最佳的一款，秋冬换季不再干。#护肤";
const transcript = ["扫二维码领取小样", "这是顶级的面霜", "国家级实验室出品"];
// Level and "where · term" of each hit the audit lists for a WeChat Channels
// work, in order.
const auditHits = [
  ["red", "口播 · 国家级"],
  ["red", "最新二创稿 · 最佳"],
  ["orange", "口播 · 顶级"],
  ["orange", "最新二创稿 · 最"],
  ["yellow", "口播 · 二维码"],
];

async function drafts(h) {
  return (await h.ops("snapshot")).publishDrafts ?? [];
}

export default async function publishDrafts(h) {
  await h.page();
  const asset = await h.hotClip(clipTitle);
  await h.ops("saveAnalysis", { assetId: asset.id, kind: "rewrite", content: rewrite });

  // The view loads the asset's detail when it is shown.
  await h.click(await h.findText(".rail button", "发布与账号"));
  const preview = await h.findText(".publish-preview", "人设二创稿", 20_000);
  await h.findText(".publish-preview .creative-output", "最佳");
  await h.waitForText("还没有已保存草稿");

  await h.click(await h.findText(".publish-preview button", "预填到创作者草稿箱"));
  const dialog = await h.waitFor("the publish dialog", () => h.find("dialog[open]"));
  const body = await h.execute("return document.querySelector('dialog[open] textarea').value");
  if (body !== rewrite) throw new Error(`the dialog starts from "${body}"`);
  // Hot-folder clips are WeChat Channels works: the dialog starts there.
  const platform = await h.execute("return document.querySelector('dialog[open] select').value");
  if (platform !== asset.platform) throw new Error(`the dialog starts on ${platform} for a ${asset.platform} work`);
  await h.findText("dialog[open] .audit-banner.danger", "其中红线 1 项");
  const saveOnly = await h.findText("dialog[open] .modal-actions button", "仅存到Marrowlake草稿箱");
  if (!(await h.execute("return arguments[0].disabled", saveOnly))) throw new Error("an unconfirmed red line lets the draft be saved");
  await h.screenshot("dialog", dialog);

  await h.click(await h.find("dialog[open] .risk.red input[type=checkbox]"));
  await h.waitFor("saving to be allowed", () => h.execute("return !arguments[0].disabled", saveOnly));
  await h.click(saveOnly);
  await h.waitFor("the dialog to close", async () => !(await h.find("dialog[open]")), 20_000);

  // The draft is in the core's draft box and in the view.
  const [saved] = await h.waitFor("the stored draft", async () => {
    const list = await drafts(h);
    return list.length === 1 ? list : null;
  });
  if (saved.assetId !== asset.id || saved.platform !== asset.platform || saved.status !== "ready" || saved.body !== rewrite) {
    throw new Error("stored draft: " + JSON.stringify(saved));
  }
  if (JSON.stringify(saved.tags) !== JSON.stringify(["护肤"])) throw new Error("tags: " + JSON.stringify(saved.tags));
  const card = await h.findText(".draft-card", saved.title);
  await h.findText(".draft-card .state", "待发布");
  await h.screenshot("view");

  // Marked published through the core.
  await h.click(await h.findText(".draft-card button", "标记已发"));
  await h.findText(".draft-card .state.online", "已发");
  const [marked] = await drafts(h);
  if (marked?.status !== "published") throw new Error("marked draft: " + JSON.stringify(marked));
  await h.screenshot("published", card);

  // Deleted through the core.
  await h.click(await h.findText(".draft-card button", "删除"));
  await h.waitForText("还没有已保存草稿");
  if ((await drafts(h)).length !== 0) throw new Error("the draft is still stored");
  await h.screenshot("deleted", preview);

  // The editor's compliance audit of the same work: a machine transcript with
  // hits of every level beside the stored rewrite. The list merges the two
  // reports, most severe first, each hit under the text it was found in.
  const segments = transcript.map((text, i) => ({ seq: i + 1, startMs: i * 1000, endMs: (i + 1) * 1000, speaker: null, text }));
  await h.ops("saveVersion", {
    assetId: asset.id,
    kind: "machine_raw",
    engineName: "测试转写",
    fullText: transcript.join("\n"),
    segments,
  });
  await h.click(await h.findText(".rail button", "爆款选品台"));
  await h.click(await h.waitFor("the work's card", () => h.find(`article.asset-card button[aria-label="打开 ${clipTitle}"]`)));
  await h.findText(".editor .segment", transcript[2]);
  await h.click(await h.findText(".editor button", "合规体检"));
  await h.findText(".editor .audit-banner.danger", "发现 2 项高危红线，共 5 项需核对");
  const listed = await h.execute(`return [...document.querySelectorAll(".editor .risk")].map((e) =>
    [e.classList[1], e.querySelector(".risk-head strong").innerText])`);
  if (JSON.stringify(listed) !== JSON.stringify(auditHits)) throw new Error("the audit lists " + JSON.stringify(listed));
  await h.screenshot("audit");
}
