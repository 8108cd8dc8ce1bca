// @vitest-environment jsdom
import { fireEvent, render, screen } from "@testing-library/react";
import { FakeCore, makeAsset } from "../../core/testing/fakeCore";
import type { OpArgs } from "../../core/ops";
import type { PublishDraft } from "../../core/types";
import { PublishDialog, type PublishDialogProps } from "./PublishDialog";
import { polyfillDialogs, recordingClipboard, settle } from "../viewTesting";

// Rendering is slow on a busy machine; the tests measure no time.
vi.setConfig({ testTimeout: 60_000 });

beforeAll(polyfillDialogs);

let fake: FakeCore;
let drafts: PublishDraft[];
let clipboard: ReturnType<typeof recordingClipboard>;

beforeEach(() => {
  fake = new FakeCore();
  drafts = [];
  const store = (args: OpArgs<"savePublishDraft">) => {
    drafts.push({ ...args, assetId: args.assetId ?? null, publishType: args.publishType ?? "video", id: "d" + (drafts.length + 1), status: "ready", createdAt: "", updatedAt: "" });
    return drafts[drafts.length - 1];
  };
  fake.on("savePublishDraft", store);
  fake.on("prepareCreatorDraft", (args) => {
    store(args);
    return { revealed: false };
  });
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  clipboard = recordingClipboard();
});
afterEach(() => {
  delete globalThis.__MARROWLAKE_IPC__;
});


function open(props: Partial<PublishDialogProps> = {}) {
  const calls = { close: 0, rewrite: 0, refresh: 0, notices: [] as unknown[] };
  render(
    <PublishDialog
      asset={makeAsset({ id: "a1", title: "今天分享 #护肤 心得", tags: [] })}
      source="**第一段**正文 #面霜"
      initial="xiaohongshu"
      paired={false}
      close={() => calls.close++}
      rewrite={() => calls.rewrite++}
      refresh={async () => {
        calls.refresh++;
      }}
      notice={(value) => calls.notices.push(value)}
      {...props}
    />,
  );
  return calls;
}

const saveOnly = () => screen.getByText("仅存到Marrowlake草稿箱", { selector: "button" }) as HTMLButtonElement;
const saveAndOpen = () => screen.getByText("存草稿并打开官方发布页", { selector: "button" }) as HTMLButtonElement;
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

test("start values come from the asset and its cleaned text", () => {
  open();
  expect((screen.getByLabelText("草稿平台") as HTMLSelectElement).value).toBe("xiaohongshu");
  expect((screen.getByLabelText("发布形态") as HTMLSelectElement).value).toBe("video");
  expect(field("草稿标题").value).toBe("今天分享 心得");
  expect(field("草稿正文").value).toBe("第一段正文 #面霜");
  expect(field("话题标签").value).toBe("面霜");
  // "第一" is an orange term on Xiaohongshu.
  const banner = screen.getByText(/^合规体检命中/);
  expect([banner.textContent, banner.className]).toEqual(["合规体检命中 1 项，其中红线 0 项。", "audit-banner warn"]);
});

test("a red hit blocks saving until confirmed, and any edit withdraws the confirmation", async () => {
  open({ initial: "douyin", source: "这是最佳面霜" });
  expect(screen.getByText(/其中红线 1 项/).className).toBe("audit-banner danger");
  expect(saveOnly().disabled).toBe(true);
  expect(saveAndOpen().disabled).toBe(true);

  const confirm = screen.getByLabelText("我已核对主观语境与资质，确认继续预填") as HTMLInputElement;
  fireEvent.click(confirm);
  expect(saveOnly().disabled).toBe(false);

  fireEvent.change(field("草稿标题"), { target: { value: "新标题" } });
  expect(confirm.checked).toBe(false);
  expect(saveOnly().disabled).toBe(true);

  fireEvent.click(confirm);
  fireEvent.click(screen.getByLabelText("提醒我勾选 AI 生成内容声明"));
  expect(confirm.checked).toBe(false);

  fireEvent.click(confirm);
  fireEvent.click(saveOnly());
  await settle();
  expect(drafts).toHaveLength(1);
  expect(drafts[0]).toMatchObject({ title: "新标题", body: "这是最佳面霜", aiDeclared: false, assetId: "a1" });
});

test("a size problem is listed and blocks both buttons", () => {
  open();
  fireEvent.change(field("草稿正文"), { target: { value: "字".repeat(10_001) } });
  expect(screen.getByRole("alert").textContent).toBe("正文过长（10001/10000 字）");
  expect(saveOnly().disabled).toBe(true);
  expect(saveAndOpen().disabled).toBe(true);
});

test("a refused clipboard still saves and only changes the message", async () => {
  clipboard.works = false;
  const calls = open();
  fireEvent.change(field("话题标签"), { target: { value: "#护肤, 面霜，  好物" } });
  fireEvent.click(screen.getByLabelText("同时在文件夹中定位本地原片"));
  fireEvent.click(saveAndOpen());
  await settle();
  expect(fake.callsOf("prepareCreatorDraft").map((c) => c.args)).toEqual([
    {
      platform: "xiaohongshu",
      publishType: "video",
      title: "今天分享 心得",
      body: "第一段正文 #面霜",
      tags: ["护肤", "面霜", "好物"],
      assetId: "a1",
      aiDeclared: true,
      revealMedia: true,
    },
  ]);
  expect(calls.refresh).toBe(1);
  expect(calls.close).toBe(1);
  expect(calls.notices).toEqual([
    "草稿已存入『发布与账号 → 我的草稿箱』，可随时查看/复制/预填。已打开官方发布页。" +
      "请先在设置页配对扩展，再刷新发布页。剪贴板不可用。未能定位原片。",
  ]);
});

test("the copied text is title, body and hashtag line; a paired extension needs no hint", async () => {
  const calls = open({ paired: true });
  fireEvent.click(saveAndOpen());
  await settle();
  expect(clipboard.texts).toEqual(["今天分享 心得\n第一段正文 #面霜\n#面霜"]);
  expect(calls.notices).toEqual([
    "草稿已存入『发布与账号 → 我的草稿箱』，可随时查看/复制/预填。已打开官方发布页。文案已复制，可直接粘贴。",
  ]);
});

test("a failed save keeps the dialog open with its fields", async () => {
  fake.on("savePublishDraft", () => {
    throw "草稿过长";
  });
  const calls = open();
  fireEvent.change(field("草稿标题"), { target: { value: "改过的标题" } });
  fireEvent.click(saveOnly());
  await settle();
  expect(calls.notices).toEqual(["草稿过长"]);
  expect(calls.close).toBe(0);
  expect(calls.refresh).toBe(0);
  expect(field("草稿标题").value).toBe("改过的标题");
  expect(saveOnly().disabled).toBe(false);
});

test("a second click while saving is ignored", async () => {
  const release = fake.hold("savePublishDraft");
  const calls = open();
  fireEvent.click(saveOnly());
  fireEvent.click(saveOnly());
  await settle();
  expect(saveOnly().disabled).toBe(true);
  release();
  await settle();
  expect(fake.callsOf("savePublishDraft")).toHaveLength(1);
  expect(calls.notices).toEqual(["草稿已存入『发布与账号 → 我的草稿箱』，可随时查看/复制/预填"]);
});
