// @vitest-environment jsdom
import { fireEvent, render, screen, within } from "@testing-library/react";
import { FakeCore, makeAsset } from "../../core/testing/fakeCore";
import type { AssetDetail, AssetDocument, PublishDraft, Snapshot } from "../../core/types";
import { PublishView } from "./PublishView";
import { polyfillDialogs, recordingClipboard, settle } from "../viewTesting";

// Rendering is slow on a busy machine; the tests measure no time.
vi.setConfig({ testTimeout: 60_000 });

beforeAll(polyfillDialogs);

let fake: FakeCore;
let clipboard: ReturnType<typeof recordingClipboard>;

beforeEach(() => {
  clipboard = recordingClipboard();
});
afterEach(() => {
  delete globalThis.__MARROWLAKE_IPC__;
});


function draft(fields: Partial<PublishDraft>): PublishDraft {
  return {
    id: "d1",
    assetId: null,
    platform: "douyin",
    publishType: "video",
    title: "标题",
    body: "正文",
    tags: ["护肤"],
    aiDeclared: true,
    status: "ready",
    createdAt: "2024-01-01T00:00:00+00:00",
    updatedAt: "2024-01-01T00:00:00+00:00",
    ...fields,
  };
}

function show(assets: AssetDocument[], extra: Partial<Snapshot> = {}) {
  fake = new FakeCore(assets);
  for (const op of ["prepareCreatorDraft", "markPublishDraftStatus", "deletePublishDraft", "openCreatorCenter", "unbindCreatorAccount"] as const) {
    fake.on(op, () => (op === "prepareCreatorDraft" ? { revealed: false } : null) as never);
  }
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  const calls = { opened: [] as string[], refresh: 0, notices: [] as unknown[] };
  render(
    <PublishView
      snapshot={{ ...fake.snapshot(), assets, ...extra }}
      openAsset={(asset) => calls.opened.push(asset.id)}
      refresh={async () => {
        calls.refresh++;
      }}
      notice={(value) => calls.notices.push(value)}
    />,
  );
  return calls;
}

test("accounts per platform, and the draft box's actions with each draft's own fields", async () => {
  const calls = show([makeAsset({ id: "a1" })], {
    creatorAccounts: [
      { id: "c1", platform: "xiaohongshu", nickname: "小红", handle: "", avatarUrl: "", updatedAt: "" },
      { id: "c2", platform: "xiaohongshu", nickname: "小蓝", handle: "@blue", avatarUrl: "", updatedAt: "" },
    ],
    publishDrafts: [
      draft({ id: "d1", status: "published", tags: [] }),
      draft({ id: "d2", assetId: "a1", platform: "wechat_channels", publishType: "image", title: "", body: "" }),
    ],
  });
  await settle();

  const douyin = screen.getByText("抖音", { selector: ".account-card strong" }).closest(".account-card") as HTMLElement;
  expect(within(douyin).getByText("未绑定")).toBeTruthy();
  expect(within(douyin).getByText("尚未同步 抖音 创作者公开资料。")).toBeTruthy();
  fireEvent.click(within(douyin).getByText("打开抖音创作者中心", { selector: "button" }));
  await settle();
  const red = screen.getByText("小红书", { selector: ".account-card strong" }).closest(".account-card") as HTMLElement;
  expect(within(red).getByText("已绑 2 个").className).toBe("state online");
  expect(within(red).getByText("@blue")).toBeTruthy();

  const [published, image] = Array.from(document.querySelectorAll<HTMLElement>(".draft-card"));
  expect(within(published).getByText("已发")).toBeTruthy();
  expect(within(image).getByText("无标题草稿")).toBeTruthy();
  expect(within(image).getByText("（无正文）")).toBeTruthy();
  expect(within(image).getByText("#护肤")).toBeTruthy();

  // Prefilling a published draft keeps it published; a draft without an asset sends no asset id.
  fireEvent.click(within(published).getByText("打开官方页预填", { selector: "button" }));
  await settle();
  fireEvent.click(within(image).getByText("一键复制全部", { selector: "button" }));
  await settle();
  fireEvent.click(within(published).getByText("改为待发", { selector: "button" }));
  await settle();
  fireEvent.click(within(image).getByText("标记已发", { selector: "button" }));
  await settle();
  fireEvent.click(within(image).getByText("删除", { selector: "button" }));
  await settle();

  expect(fake.calls.filter((c) => c.op !== "detail")).toEqual([
    { op: "openCreatorCenter", args: { platform: "douyin" } },
    {
      op: "prepareCreatorDraft",
      args: {
        id: "d1",
        platform: "douyin",
        publishType: "video",
        title: "标题",
        body: "正文",
        tags: [],
        aiDeclared: true,
        status: "published",
        revealMedia: false,
      },
    },
    { op: "markPublishDraftStatus", args: { id: "d1", status: "ready" } },
    { op: "markPublishDraftStatus", args: { id: "d2", status: "published" } },
    { op: "deletePublishDraft", args: { id: "d2" } },
  ]);
  expect(clipboard.texts).toEqual(["标题\n正文", "#护肤"]);
  expect(calls.notices).toEqual(["已打开抖音创作者中心", "已打开官方发布页并预填草稿（文案已复制）", "已复制草稿全部内容"]);
  expect(calls.refresh).toBe(5);
});

test("a failed action is reported and reloads nothing", async () => {
  const calls = show([], { publishDrafts: [draft({})] });
  fake.on("deletePublishDraft", () => {
    throw "database is locked";
  });
  fireEvent.click(screen.getByText("删除", { selector: "button" }));
  await settle();
  expect(calls.notices).toEqual(["database is locked"]);
  expect(calls.refresh).toBe(0);
  expect(screen.getByText("暂无可发布素材")).toBeTruthy();
  expect((screen.getByText("删除", { selector: "button" }) as HTMLButtonElement).disabled).toBe(false);
});

test("the picker lists the 30 newest assets and starts at the newest; a local asset opens on Douyin", async () => {
  const assets = Array.from({ length: 45 }, (_, i) =>
    makeAsset({ id: "a" + i, title: "作品" + i, platform: i === 0 ? "local" : "xiaohongshu" }),
  );
  show(assets);
  await settle();
  const picker = document.querySelector(".publish-picker") as HTMLElement;
  expect(within(picker).getAllByRole("button")).toHaveLength(30);
  expect(picker.querySelector(".chosen")?.textContent).toBe("作品0本地 · 视频");
  fireEvent.click(screen.getByText("预填到创作者草稿箱", { selector: "button" }));
  expect((screen.getByLabelText("草稿平台") as HTMLSelectElement).value).toBe("douyin");
});

test("the workbench shows the best text, and drops a detail that arrives after the selection moved", async () => {
  const a = makeAsset({ id: "a", title: "甲" });
  const b = makeAsset({ id: "b", title: "乙", mediaLocalPath: "/media/b.mp4" });
  const pending = new Map<string, (detail: AssetDetail) => void>();
  show([a, b]);
  fake.on("detail", ({ assetId }) => new Promise<AssetDetail>((resolve) => pending.set(assetId, resolve)));
  // The first load of a was answered at once; now b is chosen, then a again, and the answers come late.
  await settle();
  fireEvent.click(screen.getByRole("button", { name: /^乙/ }));
  await settle();
  fireEvent.click(screen.getByRole("button", { name: /^甲/ }));
  await settle();
  const detailOf = (text: string): AssetDetail => ({
    versions: [],
    ocr: [],
    comments: [],
    analyses: [{ id: "r", kind: "rewrite", content: text }],
  });
  // a answers first, then the stale answer for b.
  pending.get("a")!(detailOf("甲的二创稿"));
  await settle();
  pending.get("b")!(detailOf("乙的二创稿"));
  await settle();
  const preview = document.querySelector(".publish-preview") as HTMLElement;
  expect(within(preview).getByText("甲的二创稿")).toBeTruthy();
  expect(within(preview).getByText("人设二创稿")).toBeTruthy();
  expect(within(preview).getByText("未下载")).toBeTruthy();
  expect(within(preview).queryByText("乙的二创稿")).toBeNull();

  // While b's own detail is missing (its load failed), none of a's texts stand in for it.
  fireEvent.click(screen.getByText("乙", { selector: ".publish-picker strong" }));
  await settle();
  pending.get("b")!(Promise.reject("Query returned no rows") as never);
  await settle();
  expect(within(preview).queryByText("甲的二创稿")).toBeNull();
  expect(within(preview).getByText("乙", { selector: ".creative-output" })).toBeTruthy();
  expect(within(preview).getByText("已就绪（可自动定位拖入）")).toBeTruthy();
});
