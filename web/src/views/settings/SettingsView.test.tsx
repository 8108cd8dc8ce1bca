// @vitest-environment jsdom
import { act, fireEvent, screen, within } from "@testing-library/react";
import { makeAsset } from "../../core/testing/fakeCore";
import { polyfillDialogs, recordingClipboard, settle } from "../viewTesting";
import { showSettings } from "./testing";

// Rendering is slow on a loaded machine; nothing here measures time.
vi.setConfig({ testTimeout: 30_000 });

beforeAll(polyfillDialogs);
afterEach(() => {
  delete globalThis.__MARROWLAKE_IPC__;
});

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const group = (title: string) => screen.getByRole("region", { name: title });
const click = async (name: string | RegExp) => {
  fireEvent.click(button(name));
  await settle();
};

test("without a bridge port the bridge reads 未连接 and pairing is unavailable", async () => {
  await showSettings({ port: 0 });
  expect(within(group("浏览器配对")).getByText("未连接").className).toBe("state");
  expect(button("配对扩展").disabled).toBe(true);
  expect(screen.getByText("尚未配对浏览器扩展。")).toBeTruthy();
});

test("pairing takes exactly 32 letters a to p, shows the token once and forgets it on close", async () => {
  const clipboard = recordingClipboard();
  const shown = await showSettings({ port: 17865 }, (fake) =>
    fake.on("pair", ({ extensionId }) => {
      shown.state.pairings = [extensionId];
      return "tok-SECRET-0123456789abcdef0123456789";
    }),
  );
  expect(within(group("浏览器配对")).getByText("127.0.0.1:17865").className).toBe("state online");

  await click("配对扩展");
  const dialog = () => document.querySelector("dialog")!;
  const input = within(dialog()).getByPlaceholderText("32 位扩展 ID") as HTMLInputElement;
  const id = "abcdefghijklmnopabcdefghijklmnop";
  const cases = [
    { typed: id.slice(0, 31), enabled: false },
    { typed: id + "a", enabled: false },
    { typed: id.toUpperCase(), enabled: false },
    { typed: id.slice(0, 31) + "q", enabled: false },
    { typed: "  " + id + " ", enabled: true },
  ];
  for (const c of cases) {
    fireEvent.change(input, { target: { value: c.typed } });
    expect(button("确认配对").disabled, c.typed).toBe(!c.enabled);
  }
  // Blanks typed around the id are dropped as the user types.
  expect(input.value).toBe(id);

  await click("确认配对");
  expect(shown.fake.callsOf("pair").map((c) => c.args)).toEqual([{ extensionId: id }]);
  const token = within(dialog()).getByLabelText("配对令牌") as HTMLInputElement;
  expect(token.readOnly).toBe(true);
  expect(token.value).toBe("tok-SECRET-0123456789abcdef0123456789");
  // The paired list behind the dialog is refreshed.
  expect(within(group("浏览器配对")).getByText(id).tagName).toBe("CODE");

  await click("复制令牌");
  expect(clipboard.texts).toEqual(["tok-SECRET-0123456789abcdef0123456789"]);
  expect(shown.notices).toEqual(["已复制配对令牌"]);

  fireEvent.click(within(dialog()).getByRole("button", { name: "关闭" }));
  expect(document.querySelector("dialog")).toBeNull();
  expect(document.body.innerHTML).not.toContain("tok-SECRET");
  await click("配对扩展");
  expect((within(dialog()).getByPlaceholderText("32 位扩展 ID") as HTMLInputElement).value).toBe("");
  expect(document.body.innerHTML).not.toContain("tok-SECRET");
});

test("a refused clipboard is reported and the token stays shown", async () => {
  recordingClipboard().works = false;
  const shown = await showSettings({ port: 17865 }, (fake) => fake.on("pair", () => "token-value"));
  await click("配对扩展");
  fireEvent.change(screen.getByPlaceholderText("32 位扩展 ID"), { target: { value: "a".repeat(32) } });
  await click("确认配对");
  await click("复制令牌");
  expect(shown.notices).toEqual(["NotAllowedError: Document is not focused."]);
  expect((screen.getByLabelText("配对令牌") as HTMLInputElement).value).toBe("token-value");
});

test("a failed action is noticed and reloads nothing; a running one disables the view", async () => {
  const shown = await showSettings({}, (fake) =>
    fake.on("openCreatorCenter", ({ platform }) => {
      if (platform === "wechat_channels") throw "不支持的创作者平台";
      return null;
    }),
  );
  const loads = () => shown.fake.callsOf("snapshot").length;

  await click("打开视频号创作者中心");
  expect(shown.notices).toEqual(["不支持的创作者平台"]);
  expect(loads()).toBe(0);

  const release = shown.fake.hold("openCreatorCenter");
  fireEvent.click(button("打开抖音创作者中心"));
  await settle();
  for (const name of ["打开小红书创作者中心", "选择目录", "检查更新", "导出脱敏诊断包", "选择热目录"]) {
    expect(button(name).disabled, name).toBe(true);
  }
  // A second click while one runs starts nothing.
  fireEvent.click(button("打开抖音创作者中心"));
  release();
  await settle();
  expect(shown.fake.callsOf("openCreatorCenter").map((c) => c.args)).toEqual([
    { platform: "wechat_channels" },
    { platform: "douyin" },
  ]);
  expect(loads()).toBe(1);
  expect(button("检查更新").disabled).toBe(false);
});

test("creator accounts are listed with their platform and can be unbound", async () => {
  const account = {
    id: "acc-1",
    platform: "xiaohongshu" as const,
    nickname: "小红",
    handle: "@xh01",
    avatarUrl: "",
    updatedAt: "2024-01-01T00:00:00+00:00",
  };
  const shown = await showSettings({ creatorAccounts: [account] }, (fake) =>
    fake.on("unbindCreatorAccount", () => {
      shown.state.creatorAccounts = [];
      return null;
    }),
  );
  const accounts = group("创作者账号");
  expect(within(accounts).getByText("小红书").className).toBe("pill");
  expect(within(accounts).getByText(/小红 @xh01/)).toBeTruthy();
  await click("解绑");
  expect(shown.fake.callsOf("unbindCreatorAccount").map((c) => c.args)).toEqual([{ id: "acc-1" }]);
  expect(within(accounts).queryByText("解绑")).toBeNull();
});

test("media folder: a cancelled dialog says nothing; the switch follows the refreshed state", async () => {
  const shown = await showSettings({ settings: { cache: "", autoDelete: false, hotFolder: null } }, (fake) => {
    fake.on("cachePick", () => shown.state.settings.cache);
    fake.on("autoDelete", ({ enabled }) => {
      shown.state.settings.autoDelete = enabled;
      return null;
    });
  });
  const cache = group("媒体缓存");
  expect(within(cache).getByText("未设置").tagName).toBe("CODE");
  expect((within(cache).getByRole("button", { name: "打开目录" }) as HTMLButtonElement).disabled).toBe(true);

  await click("选择目录");
  expect(shown.fake.callsOf("cachePick")).toHaveLength(1);
  expect(shown.notices).toEqual([]);

  const toggle = within(cache).getByRole("switch") as HTMLInputElement;
  expect(toggle.checked).toBe(false);
  fireEvent.click(toggle);
  await settle();
  expect(shown.fake.callsOf("autoDelete").map((c) => c.args)).toEqual([{ enabled: true }]);
  expect(toggle.checked).toBe(true);
});

test("hot folder: pick, cancel, scan and stop", async () => {
  const shown = await showSettings({}, (fake) => {
    fake.on("hotFolderPick", () => null);
    fake.on("hotFolderScan", () => ({ imported: 0 }));
    fake.on("hotFolderClear", () => {
      shown.state.settings.hotFolder = null;
      return null;
    });
  });
  const hot = group("视频号热目录");
  const hotButton = (name: string) => within(hot).getByRole("button", { name }) as HTMLButtonElement;
  expect(within(hot).getByText("未开启")).toBeTruthy();
  expect(hotButton("立即扫描").disabled).toBe(true);
  expect(hotButton("打开目录").disabled).toBe(true);
  expect(within(hot).queryByRole("button", { name: "停止监控" })).toBeNull();

  await click("选择热目录");
  expect(shown.notices).toEqual([]);

  shown.fake.on("hotFolderPick", () => {
    shown.state.settings.hotFolder = "/home/me/视频号导出";
    return { hotFolder: "/home/me/视频号导出", imported: 3 };
  });
  await click("选择热目录");
  expect(within(hot).getByTitle("/home/me/视频号导出").textContent).toBe("/home/me/视频号导出");
  await click("立即扫描");
  shown.fake.on("hotFolderScan", () => ({ imported: 2 }));
  await click("立即扫描");
  await click("停止监控");
  expect(shown.notices).toEqual(["已设置热目录，入库 3 条", "热目录暂无新文件", "新入库 2 条视频号素材", "已关闭热目录监控"]);
  expect(within(hot).queryByRole("button", { name: "停止监控" })).toBeNull();
  expect(hotButton("立即扫描").disabled).toBe(true);
});

test("update check: latest, newer without a link, newer with a link", async () => {
  const info = { currentVersion: "1.5.3", latestVersion: "1.5.3", hasUpdate: false, notes: "修复若干问题", downloadUrl: null as string | null };
  const shown = await showSettings({ appVersion: "1.5.3" }, (fake) => {
    fake.on("checkUpdate", () => ({ ...info }));
    fake.on("openUpdateUrl", () => null);
  });
  const versions = group("版本与诊断");
  expect(within(versions).getByText("v1.5.3").tagName).toBe("B");

  await click("检查更新");
  expect(shown.notices.pop()).toBe("当前已是最新版本");
  expect(within(versions).queryByText("修复若干问题")).toBeNull();
  expect(within(versions).queryByRole("button", { name: /^下载 v/ })).toBeNull();

  Object.assign(info, { latestVersion: "1.6.0", hasUpdate: true });
  await click("检查更新");
  expect(shown.notices.pop()).toBe("发现新版本 v1.6.0");
  expect(within(versions).getByText("修复若干问题")).toBeTruthy();
  expect(within(versions).queryByRole("button", { name: /^下载 v/ })).toBeNull();

  info.downloadUrl = "https://releases.example/marrowlake/1.6.0";
  await click("检查更新");
  await click("下载 v1.6.0");
  expect(shown.fake.callsOf("openUpdateUrl").map((c) => c.args)).toEqual([{ url: "https://releases.example/marrowlake/1.6.0" }]);
});

test("the version reads v1.0.0 when the state carries none", async () => {
  await showSettings({ appVersion: undefined });
  expect(within(group("版本与诊断")).getByText("v1.0.0")).toBeTruthy();
});

test("the diagnostics package is saved under its name from the state shown at the click", async () => {
  const shown = await showSettings({ assets: [makeAsset({ title: "机密标题" })], port: 17865 });
  shown.state.assets = [];
  await act(async () => fireEvent.click(button("导出脱敏诊断包")));
  await settle();
  const [call] = shown.fake.callsOf("saveExport");
  expect(call.args.filename).toBe("Marrowlake诊断.zip");
  const bytes = Uint8Array.from(atob(String(call.args.base64)), (c) => c.charCodeAt(0));
  const text = new TextDecoder().decode(bytes);
  expect(text).toContain('"assets": 1');
  expect(text).not.toContain("机密标题");
  // The save dialog's answer is not announced, nor is its cancellation.
  shown.fake.on("saveExport", () => null);
  await click("导出脱敏诊断包");
  expect(shown.fake.callsOf("saveExport")).toHaveLength(2);
  expect(shown.notices).toEqual([]);
});
