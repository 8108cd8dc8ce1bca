// @vitest-environment jsdom
import { fireEvent, render, screen, within } from "@testing-library/react";
import { useEffect, useRef, useState } from "react";
import { installCloudWorkflows, type CloudWorkflowsApi, type PolishRequest } from "../../cloud/api";
import { callOp } from "../../core/client";
import { loadDetail } from "../../core/detail";
import { FakeCore, makeAsset } from "../../core/testing/fakeCore";
import type { AssetDetail, AssetDocument, PersonaProfile, Snapshot, VersionDocument } from "../../core/types";
import { CreativePanel } from "./CreativePanel";
import { polyfillDialogs, settle } from "../viewTesting";

// Rendering is slow on a busy machine; the tests measure no time.
vi.setConfig({ testTimeout: 60_000 });

beforeAll(polyfillDialogs);

type Request = Omit<PolishRequest, "idempotencyKey">;

let fake: FakeCore;
let detail: AssetDetail;
let personas: { id: string; profile: PersonaProfile }[];
let requests: Request[];
let answer: string;
let notices: unknown[];

/** A core that keeps versions, analyses and personas the way the real one answers them. */
function library(asset: AssetDocument) {
  fake = new FakeCore([asset]);
  fake.details.set(asset.id, detail);
  fake.on("snapshot", () => ({ ...fake.snapshot(), personas: [...personas] }));
  fake.on("saveVersion", (args) => {
    const versions = detail.versions;
    const newest = versions[versions.length - 1];
    const version: VersionDocument = {
      id: "v" + (versions.length + 1),
      assetId: args.assetId,
      versionNo: versions.length + 1,
      parentVersionId: args.parentVersionId ?? newest?.id ?? null,
      kind: args.kind,
      engineName: args.engineName,
      fullText: args.fullText,
      createdAt: "",
      segments: args.segments,
    };
    detail = { ...detail, versions: [...versions, version] };
    fake.details.set(asset.id, detail);
    return detail;
  });
  fake.on("saveAnalysis", ({ kind, content }) => {
    detail = { ...detail, analyses: [{ id: "n" + detail.analyses.length, kind: kind as never, content }, ...detail.analyses] };
    fake.details.set(asset.id, detail);
    return null;
  });
  fake.on("savePersona", ({ id, persona }) => {
    const newId = id ?? "p" + (personas.length + 1);
    personas = [{ id: newId, profile: persona }, ...personas.filter((p) => p.id !== newId)];
    return newId;
  });
  fake.on("openOriginalPage", () => null);
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
}

/** The editor around the panel: its runner reloads the detail and then the snapshot after each action. */
function Editor({ asset, startAudit }: { asset: AssetDocument; startAudit: boolean }) {
  const [audit, setAudit] = useState(startAudit);
  const [current, setCurrent] = useState<AssetDetail | null>(null);
  const [snapshot, setSnapshot] = useState<Snapshot>(() => ({ ...fake.snapshot(), personas: [...personas] }));
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  useEffect(() => {
    void loadDetail(asset.id).then(setCurrent);
  }, [asset.id]);
  const refresh = async () => setSnapshot(await callOp("snapshot"));
  const run = async (_label: string, action: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await action();
      setCurrent(await loadDetail(asset.id));
      await refresh();
    } catch (failure) {
      notices.push(failure);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return (
    <CreativePanel
      asset={asset}
      detail={current}
      snapshot={snapshot}
      audit={audit}
      busy={busy}
      run={run}
      goAudit={() => setAudit(true)}
      refresh={refresh}
      notice={(value) => notices.push(value)}
    />
  );
}


async function open(asset: AssetDocument, audit = false) {
  library(asset);
  render(<Editor asset={asset} startAudit={audit} />);
  await settle();
}

function version(versionNo: number, kind: VersionDocument["kind"], fullText: string, engineName = ""): VersionDocument {
  return { id: "v" + versionNo, assetId: "a1", versionNo, parentVersionId: null, kind, engineName, fullText, createdAt: "", segments: [] };
}

beforeEach(() => {
  detail = { versions: [], ocr: [], analyses: [], comments: [] };
  personas = [];
  requests = [];
  answer = "AI 的回答";
  notices = [];
  installCloudWorkflows({
    createText: async (_assetId: string, request: Request) => {
      requests.push(request);
      return answer;
    },
  } as unknown as CloudWorkflowsApi);
});
afterEach(() => {
  installCloudWorkflows(null);
  delete globalThis.__MARROWLAKE_IPC__;
});

const button = (name: string) => screen.getByText(name, { selector: "button" }) as HTMLButtonElement;

test("breakdown sends the description of an asset without versions and shows the saved result", async () => {
  await open(makeAsset({ id: "a1", platform: "local", title: "标题", descText: "作品正文" }));
  expect((screen.getByLabelText("目标平台") as HTMLSelectElement).value).toBe("douyin");
  fireEvent.click(button("生成爆款拆解"));
  await settle();
  expect(requests).toEqual([{ mode: "breakdown", transcriptText: "作品正文", targetPlatform: "douyin" }]);
  expect(fake.callsOf("saveAnalysis").map((c) => c.args)).toEqual([{ assetId: "a1", kind: "breakdown", content: "AI 的回答" }]);
  expect(notices).toEqual(["已保存分析结果"]);
  expect(document.querySelector(".creative-output")?.textContent).toBe("AI 的回答");
  expect(button("导出 Markdown")).toBeTruthy();
});

test("a rewrite needs a persona; a typed one is saved and selected before the AI call", async () => {
  await open(makeAsset({ id: "a1", title: "标题", descText: "正文" }));
  fireEvent.click(button("人设二创"));
  expect(button("生成人设二创").disabled).toBe(true);
  fireEvent.change(screen.getByLabelText("名称"), { target: { value: "效率博主" } });
  fireEvent.change(screen.getByLabelText("产品"), { target: { value: "卖笔记软件" } });
  expect(button("生成人设二创").disabled).toBe(false);
  fireEvent.click(button("生成人设二创"));
  await settle();
  const persona = { name: "效率博主", product: "卖笔记软件" };
  expect(fake.callsOf("savePersona").map((c) => c.args)).toEqual([{ persona }]);
  expect(requests).toEqual([{ mode: "rewrite", transcriptText: "正文", targetPlatform: "douyin", persona }]);
  expect((screen.getByLabelText("品牌人设") as HTMLSelectElement).value).toBe("p1");
  expect(button("删除人设")).toBeTruthy();

  // The saved persona is used as it stands: a second rewrite saves nothing.
  fireEvent.click(button("生成人设二创"));
  await settle();
  expect(fake.callsOf("savePersona")).toHaveLength(1);
  expect(requests[1].persona).toEqual(persona);
  fireEvent.click(button("检查二创稿合规性"));
  expect(screen.getByText("一键 AI 合规改写", { selector: "button" })).toBeTruthy();
});

test("「保存人设」 saves the form and says so; a refused save says why", async () => {
  await open(makeAsset({ id: "a1", descText: "正文" }));
  fireEvent.click(button("人设二创"));
  fireEvent.change(screen.getByLabelText("名称"), { target: { value: "效率博主" } });
  fireEvent.click(button("保存人设"));
  await settle();
  expect(fake.callsOf("savePersona").map((c) => c.args)).toEqual([{ persona: { name: "效率博主" } }]);
  expect(notices).toEqual(["已保存人设「效率博主」"]);

  fake.on("savePersona", () => {
    throw "人设内容过长";
  });
  fireEvent.click(button("保存人设"));
  await settle();
  expect(notices).toEqual(["已保存人设「效率博主」", "人设内容过长"]);
});

test("a failing AI call leaves the persona saved and selected", async () => {
  installCloudWorkflows({
    createText: async () => {
      throw "云端模型返回空内容，请稍后重试";
    },
  } as unknown as CloudWorkflowsApi);
  await open(makeAsset({ id: "a1", descText: "正文" }));
  fireEvent.click(button("人设二创"));
  fireEvent.change(screen.getByLabelText("名称"), { target: { value: "店主" } });
  fireEvent.click(button("生成人设二创"));
  await settle();
  expect(notices).toEqual(["云端模型返回空内容，请稍后重试"]);
  expect(personas.map((p) => p.id)).toEqual(["p1"]);
  expect((screen.getByLabelText("品牌人设") as HTMLSelectElement).value).toBe("p1");
  expect(fake.callsOf("saveAnalysis")).toHaveLength(0);
});

test("comment clustering sends the title and the comments, or offers the work's page when there are none", async () => {
  detail.comments = [
    { id: "1", authorName: "", content: "  求链接 ", likes: 9, createdAt: null },
    { id: "2", authorName: "", content: " ", likes: 8, createdAt: null },
  ];
  await open(makeAsset({ id: "a1", platform: "xiaohongshu", title: "作品标题" }));
  fireEvent.click(button("评论聚类"));
  expect(screen.getByText("本次分析 1 条评论")).toBeTruthy();
  fireEvent.click(button("生成评论聚类"));
  await settle();
  expect(requests).toEqual([
    { mode: "comment_cluster", transcriptText: "作品标题", targetPlatform: "xiaohongshu", comments: ["求链接"] },
  ]);
});

test("without comments clustering is disabled and the work's page can be opened", async () => {
  await open(makeAsset({ id: "a1", platform: "douyin", title: "作品标题" }));
  fireEvent.click(button("评论聚类"));
  expect(button("生成评论聚类").disabled).toBe(true);
  fireEvent.click(button("打开原作品页采评论"));
  await settle();
  expect(fake.callsOf("openOriginalPage").map((c) => c.args)).toEqual([{ assetId: "a1" }]);
});

test("a long transcript is cut and the hint says how much is sent", async () => {
  detail.versions = [version(1, "machine_raw", "字".repeat(20_000))];
  await open(makeAsset({ id: "a1" }));
  expect(screen.getByText("本次仅发送前 15500 个字符，原文保留完整。")).toBeTruthy();
});

test("the audit lists the asset's and the latest rewrite's hits, with banner and checklist", async () => {
  detail.versions = [version(1, "machine_raw", "口播里说加微信 abcdef123"), version(2, "manual_edit", "这是最佳面霜")];
  detail.analyses = [{ id: "r", kind: "rewrite", content: "二创里也说最佳面霜" }];
  await open(makeAsset({ id: "a1", platform: "douyin", title: "标题" }), true);
  const banner = document.querySelector(".audit-banner") as HTMLElement;
  expect(banner.className).toBe("audit-banner danger");
  expect(within(banner).getByText("发现 2 项高危红线，共 4 项需核对")).toBeTruthy();
  const heads = Array.from(document.querySelectorAll(".risk-head strong")).map((e) => e.textContent);
  expect(heads).toEqual(["精修稿 · 最佳", "最新二创稿 · 最佳", "口播 · 微信", "口播 · 微信 abcdef123"]);
  expect(document.querySelectorAll(".risk.red")).toHaveLength(2);
  expect(document.querySelectorAll(".checklist-card li").length).toBeGreaterThan(0);
});

test("a clean audit says so and still shows the checklist", async () => {
  await open(makeAsset({ id: "a1", platform: "douyin", title: "今天的早餐", descText: "" }), true);
  expect(document.querySelector(".audit-banner")?.className).toBe("audit-banner clean");
  expect(screen.getByText("体检清洁 · 未命中内置官方规则")).toBeTruthy();
  expect(screen.getByText("未命中内置规则，发布前仍需核对语境。")).toBeTruthy();
  expect(document.querySelectorAll(".checklist-card li").length).toBeGreaterThan(0);
});

test("a compliance rewrite of an unsaved rewrite saves it as the base once, then reuses it", async () => {
  detail.versions = [version(1, "machine_raw", "原始口播")];
  detail.analyses = [{ id: "r", kind: "rewrite", content: "**二创稿**" }];
  await open(makeAsset({ id: "a1", platform: "douyin" }), true);
  fireEvent.click(button("一键 AI 合规改写"));
  await settle();
  expect(requests).toEqual([{ mode: "compliance_polish", transcriptText: "二创稿", targetPlatform: "douyin" }]);
  const saved = () => fake.callsOf("saveVersion").map((c) => c.args);
  expect(saved()).toEqual([
    { assetId: "a1", kind: "ai_polished", engineName: "人设二创", segments: [], fullText: "二创稿" },
    { assetId: "a1", kind: "ai_polished", engineName: "AI 合规改写", segments: [], fullText: "AI 的回答", parentVersionId: "v2" },
  ]);
  expect(notices).toEqual(["已保存独立合规稿，可在 AI 精修稿中查看。"]);

  answer = "第二次回答";
  fireEvent.click(button("一键 AI 合规改写"));
  await settle();
  expect(saved()).toHaveLength(3);
  expect(saved()[2]).toMatchObject({ engineName: "AI 合规改写", fullText: "第二次回答", parentVersionId: "v2" });

  // The dialog starts from the newest compliance version.
  fireEvent.click(button("预填到创作者草稿箱"));
  expect((screen.getByLabelText("草稿正文") as HTMLTextAreaElement).value).toBe("第二次回答");
});

test("without a rewrite the newest edited version is the base", async () => {
  detail.versions = [version(1, "machine_raw", "原始口播"), version(2, "manual_edit", "手改稿")];
  await open(makeAsset({ id: "a1" }), true);
  fireEvent.click(button("一键 AI 合规改写"));
  await settle();
  expect(fake.callsOf("saveVersion").map((c) => c.args)).toEqual([
    { assetId: "a1", kind: "ai_polished", engineName: "AI 合规改写", segments: [], fullText: "AI 的回答", parentVersionId: "v2" },
  ]);
});
