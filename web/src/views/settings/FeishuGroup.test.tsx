// @vitest-environment jsdom
import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import type { FakeCore } from "../../core/testing/fakeCore";
import type { OpResult } from "../../core/ops";
import type { FeishuCliStatus, FeishuSummary } from "../../core/types";
import { wikiNeedsCliMessage } from "./FeishuGroup";
import { polyfillDialogs, settle } from "../viewTesting";
import { feishuSummary, showSettings, type ShownSettings } from "./testing";

// Rendering is slow on a loaded machine; nothing here measures time.
vi.setConfig({ testTimeout: 30_000 });

beforeAll(polyfillDialogs);
afterEach(() => {
  delete globalThis.__MARROWLAKE_IPC__;
});

const token = "bascnAbCdEfGh12345";
const baseLink = "https://acme.feishu.cn/base/" + token;
const wikiLink = "https://acme.feishu.cn/WIKI/wikcnAbCdEfGh12345";
const bound = feishuSummary({ baseToken: "bascnSaved0000001", assetTableId: "tblSaved001", commentTableId: "tblSavedC01" });

const status = (fields: Partial<FeishuCliStatus> = {}): FeishuCliStatus => ({
  installed: true,
  brand: "feishu",
  userReady: false,
  botReady: false,
  userName: "",
  ...fields,
});

const feishu = () => screen.getByRole("region", { name: "飞书多维表格同步" });
const button = (name: string | RegExp) => within(feishu()).getByRole("button", { name }) as HTMLButtonElement;
const field = (label: string) => within(feishu()).getByLabelText(label) as HTMLInputElement;
const linkInput = () => within(feishu()).getByLabelText("粘贴已有表格链接") as HTMLInputElement;
const toggle = () => within(feishu()).getByRole("switch") as HTMLInputElement;
const saves = (shown: ShownSettings) => shown.fake.callsOf("saveFeishuConfig").map((c) => c.args);

async function bind(link: string) {
  fireEvent.change(linkInput(), { target: { value: link } });
  fireEvent.click(button("解析绑定"));
  await settle();
}

function show(summary: FeishuSummary | undefined, cli: FeishuCliStatus | null, script: (fake: FakeCore) => void = () => {}) {
  return showSettings({ feishu: summary }, (fake) => {
    fake.on("feishuCliStatus", () => {
      if (cli === null) throw "未找到飞书 CLI";
      return cli;
    });
    fake.on("saveFeishuConfig", (args) => feishuSummary({ ...args, hasSecret: args.appSecret !== "" }));
    script(fake);
  });
}

test("without lark-cli: no sign-in; a /base/ link binds through the local parser, a /wiki/ link is refused", async () => {
  const shown = await show(undefined, status({ installed: false }));
  expect(within(feishu()).getByText("未检测到 lark-cli")).toBeTruthy();
  expect(within(feishu()).getByText("尚未绑定多维表格")).toBeTruthy();
  expect(button("一键授权飞书").disabled).toBe(true);
  expect(button("一键自动建表并开启同步").disabled).toBe(true);
  expect(button("解析绑定").disabled).toBe(true);

  await bind(wikiLink);
  expect(shown.notices.pop()).toBe(wikiNeedsCliMessage);

  // A link that names no table fills the token only; nothing is saved.
  await bind(baseLink);
  expect(field("App Token").value).toBe(token);
  expect(shown.notices.pop()).toBe("已解析 App Token，请在「高级设置」补填作品主表 ID（tbl 开头）或使用一键自动建表");

  // Typing a link with a table fills both inputs before anything is sent.
  fireEvent.change(linkInput(), { target: { value: baseLink + "?table=tblAbCdEf12345&view=vewX" } });
  expect(field("作品主表 ID（必填）").value).toBe("tblAbCdEf12345");
  fireEvent.click(button("解析绑定"));
  await settle();
  expect(shown.notices.pop()).toBe("已解析并绑定飞书多维表格");
  // With nothing bound the switch starts on, and the binding sends what it showed.
  expect(saves(shown)).toEqual([
    {
      mode: "cli",
      baseToken: token,
      assetTableId: "tblAbCdEf12345",
      commentTableId: "",
      appId: "",
      appSecret: "",
      autoSync: true,
    },
  ]);
  expect(shown.fake.callsOf("feishuCliResolveUrl")).toHaveLength(0);
});

test("a link the parser does not accept is refused", async () => {
  const shown = await show(undefined, status({ installed: false }));
  await bind("https://evil.example/base/" + token);
  expect(shown.notices).toEqual(["未能识别该飞书多维表格链接，请粘贴官方表格或知识库链接"]);
  expect(saves(shown)).toEqual([]);
});

test("with lark-cli the binding follows what the core resolves", async () => {
  type Resolved = {
    baseToken: string;
    tableId: string;
    assetTableId: string;
    commentTableId?: string;
    compatible: boolean;
    tableNames: string[];
  };
  const cases: {
    name: string;
    link: string;
    answer: Resolved | string;
    notice: string;
    saved: Record<string, unknown>[];
    inputs: [string, string, string];
  }[] = [
    {
      name: "compatible Base",
      link: wikiLink,
      answer: { baseToken: "bascnWiki0000001", tableId: "tblA0000001", assetTableId: "tblA0000001", commentTableId: "", compatible: true, tableNames: ["作品素材库"] },
      notice: "已匹配标准表「作品素材库」并绑定飞书多维表格",
      saved: [{ mode: "cli", baseToken: "bascnWiki0000001", assetTableId: "tblA0000001", commentTableId: "", appId: "", appSecret: "", autoSync: true }],
      inputs: ["bascnWiki0000001", "tblA0000001", ""],
    },
    {
      name: "compatible, answer without a comment table key",
      link: baseLink,
      answer: { baseToken: "bascnWiki0000002", tableId: "tblB0000001", assetTableId: "", compatible: true, tableNames: [] },
      notice: "已匹配标准表「作品素材库」并绑定飞书多维表格",
      saved: [{ mode: "cli", baseToken: "bascnWiki0000002", assetTableId: "tblB0000001", commentTableId: "tblSavedC01", appId: "", appSecret: "", autoSync: true }],
      inputs: ["bascnWiki0000002", "tblB0000001", "tblSavedC01"],
    },
    {
      name: "incompatible Base",
      link: baseLink,
      answer: { baseToken: "bascnOther000001", tableId: "", assetTableId: "", commentTableId: "", compatible: false, tableNames: ["销售线索", "客户"] },
      notice: "该多维表格暂无标准「作品素材库」，不会自动覆盖原有表，可点击下方按钮在其中新建标准库",
      saved: [],
      inputs: ["bascnSaved0000001", "tblSaved001", "tblSavedC01"],
    },
    {
      name: "no token in the answer",
      link: baseLink,
      answer: { baseToken: "", tableId: "", assetTableId: "", commentTableId: "", compatible: false, tableNames: [] },
      notice: "未能从该链接解析出多维表格 App Token",
      saved: [],
      inputs: [token, "tblSaved001", "tblSavedC01"],
    },
    {
      name: "the core cannot resolve: the local parser is not tried",
      link: baseLink + "?table=tblLocal00001",
      answer: "无法解析该飞书链接，请确认链接有效且已登录飞书",
      notice: "无法解析该飞书链接，请确认链接有效且已登录飞书",
      saved: [],
      inputs: [token, "tblLocal00001", "tblSavedC01"],
    },
    {
      name: "resolved without any table id: local parse of the link",
      link: baseLink + "?table=tblLocal00002",
      answer: { baseToken: token, tableId: "", assetTableId: "", commentTableId: "", compatible: true, tableNames: [] },
      notice: "已解析并绑定飞书多维表格",
      saved: [{ mode: "cli", baseToken: token, assetTableId: "tblLocal00002", commentTableId: "", appId: "", appSecret: "", autoSync: true }],
      inputs: [token, "tblLocal00002", ""],
    },
  ];
  for (const c of cases) {
    const shown = await show(bound, status(), (fake) =>
      fake.on("feishuCliResolveUrl", () => {
        if (typeof c.answer === "string") throw c.answer;
        // An answer may leave out the comment table.
        return c.answer as OpResult<"feishuCliResolveUrl">;
      }),
    );
    await bind(c.link);
    expect(shown.fake.callsOf("feishuCliResolveUrl").map((x) => x.args), c.name).toEqual([{ url: c.link }]);
    expect(shown.notices, c.name).toEqual([c.notice]);
    expect(saves(shown), c.name).toEqual(c.saved);
    const inputs = [field("App Token").value, field("作品主表 ID（必填）").value, field("评论子表 ID（选填）").value];
    expect(inputs, c.name).toEqual(c.inputs);
    cleanup();
  }
});

test("an incompatible Base offers to create the standard tables in it", async () => {
  const shown = await show(bound, status({ userReady: true }), (fake) => {
    fake.on("feishuCliResolveUrl", () => ({
      baseToken: "bascnOther000001",
      tableId: "",
      assetTableId: "",
      commentTableId: "",
      compatible: false,
      tableNames: [],
    }));
    fake.on("feishuCliBootstrap", () => ({
      summary: feishuSummary({ baseToken: "bascnOther000001", assetTableId: "tblNew00001", commentTableId: "" }),
      baseUrl: "https://acme.feishu.cn/base/bascnOther000001",
      warning: "主表「作品素材库」已创建并自动绑定，但评论子表创建失败，可在「高级设置」补充评论子表 ID，无需重复建表",
    }));
  });
  await bind(baseLink);
  expect(within(feishu()).getByRole("alert").textContent).toBe(
    "当前多维表格缺少标准「作品素材库」（现有表：无），为避免写入失败已跳过自动绑定。",
  );
  // While the alert shows, the switch only changes the input.
  fireEvent.click(toggle());
  await settle();
  expect(saves(shown)).toEqual([]);

  fireEvent.click(button("在此多维表格中创建标准『作品素材库』与『笔记评论库』"));
  await settle();
  expect(shown.fake.callsOf("feishuCliBootstrap").map((c) => c.args)).toEqual([{ baseToken: "bascnOther000001" }]);
  expect(shown.notices.pop()).toMatch(/^主表「作品素材库」已创建并自动绑定/);
  expect(within(feishu()).queryByRole("alert")).toBeNull();
  expect([field("App Token").value, field("作品主表 ID（必填）").value]).toEqual(["bascnOther000001", "tblNew00001"]);
  expect(toggle().checked).toBe(true);
});

test("the auto-sync switch saves at once while bound and rolls back when the save fails", async () => {
  let fail = false;
  const shown = await show({ ...bound, appId: "cli_app", hasSecret: true }, status(), (fake) =>
    fake.on("saveFeishuConfig", (args) => {
      if (fail) throw "多维表格 App Token 格式无效";
      shown.state.feishu = feishuSummary({ ...args, hasSecret: true });
      return shown.state.feishu;
    }),
  );
  expect(within(feishu()).getByText("已绑定 · 自动同步已开").className).toBe("state online");
  expect(toggle().checked).toBe(true);

  fireEvent.click(toggle());
  await settle();
  expect(saves(shown)).toEqual([
    { mode: "cli", baseToken: "bascnSaved0000001", assetTableId: "tblSaved001", commentTableId: "tblSavedC01", appId: "cli_app", appSecret: "", autoSync: false },
  ]);
  expect(shown.notices.pop()).toBe("已关闭采集自动同步");
  expect(toggle().checked).toBe(false);
  expect(within(feishu()).getByText("已绑定 · 手动同步")).toBeTruthy();

  fail = true;
  fireEvent.click(toggle());
  await settle();
  expect(shown.notices.pop()).toBe("多维表格 App Token 格式无效");
  expect(toggle().checked).toBe(false);
  expect(toggle().disabled).toBe(false);
});

test("the switch only changes the input while nothing is bound; the next save sends it", async () => {
  const shown = await show(undefined, status());
  fireEvent.click(toggle());
  await settle();
  expect(saves(shown)).toEqual([]);
  expect(toggle().checked).toBe(false);

  fireEvent.change(field("App Token"), { target: { value: "  " + token + " " } });
  fireEvent.change(field("作品主表 ID（必填）"), { target: { value: "tblAbCdEf12345" } });
  fireEvent.click(button("保存飞书配置"));
  await settle();
  expect(saves(shown)).toEqual([
    { mode: "cli", baseToken: token, assetTableId: "tblAbCdEf12345", commentTableId: "", appId: "", appSecret: "", autoSync: false },
  ]);
  expect(shown.notices).toEqual(["飞书同步配置已保存"]);
});

test("the switch starts from the bound table's auto-sync, else on; the sync state row speaks of what is bound", async () => {
  const cases: { name: string; summary: FeishuSummary | undefined; checked: boolean; state: string }[] = [
    { name: "no summary yet", summary: undefined, checked: true, state: "尚未绑定多维表格" },
    { name: "nothing stored", summary: feishuSummary({ autoSync: false }), checked: true, state: "尚未绑定多维表格" },
    { name: "a token without a table", summary: feishuSummary({ baseToken: token, autoSync: false }), checked: true, state: "尚未绑定多维表格" },
    { name: "bound, auto-sync on", summary: bound, checked: true, state: "已绑定 · 自动同步已开" },
    { name: "bound, manual", summary: { ...bound, autoSync: false }, checked: false, state: "已绑定 · 手动同步" },
  ];
  for (const { name, summary, checked, state } of cases) {
    await show(summary, status());
    expect([name, toggle().checked, within(feishu()).getByText(state).textContent]).toEqual([name, checked, state]);
    cleanup();
  }
});

test("the secret is never filled from the state and is empty after a save; clearing it goes back to cli", async () => {
  const shown = await show(
    feishuSummary({ ...bound, mode: "https", appId: "cli_app", hasSecret: true, autoSync: true }),
    status(),
  );
  const secretLabel = "飞书 App Secret（已保存，留空保持不变）";
  expect(field(secretLabel).value).toBe("");
  expect(field(secretLabel).placeholder).toBe("••••••••");
  expect(field(secretLabel).type).toBe("password");

  fireEvent.change(field(secretLabel), { target: { value: " new secret " } });
  fireEvent.click(button("保存飞书配置"));
  await settle();
  expect(saves(shown).pop()).toEqual({
    mode: "https",
    baseToken: "bascnSaved0000001",
    assetTableId: "tblSaved001",
    commentTableId: "tblSavedC01",
    appId: "cli_app",
    appSecret: " new secret ",
    autoSync: true,
  });
  expect(field(secretLabel).value).toBe("");
  expect(shown.notices.pop()).toBe("飞书同步配置已保存，已开启采集自动同步");

  fireEvent.click(button("清除已存密钥"));
  await settle();
  expect(saves(shown).pop()).toMatchObject({ mode: "cli", appSecret: "", clearSecret: true });
  expect(shown.notices.pop()).toBe("已清除飞书 App Secret 并切回 CLI 模式");
  expect((within(feishu()).getByLabelText("同步通道") as HTMLSelectElement).value).toBe("cli");
  expect(within(feishu()).queryByLabelText(/飞书 App Secret/)).toBeNull();
});

test("a failed save keeps the typed secret and says why", async () => {
  const shown = await show(feishuSummary({ ...bound, mode: "https" }), status(), (fake) =>
    fake.on("saveFeishuConfig", () => {
      throw "HTTPS 模式需要填写飞书 App ID";
    }),
  );
  expect(field("飞书 App Secret").placeholder).toBe("输入 App Secret");
  fireEvent.change(field("飞书 App Secret"), { target: { value: "typed" } });
  fireEvent.click(button("保存飞书配置"));
  await settle();
  expect(shown.notices).toEqual(["HTTPS 模式需要填写飞书 App ID"]);
  expect(field("飞书 App Secret").value).toBe("typed");
});

test("sign-in: its own flag, the user code, the finished status and a refusal", async () => {
  let release = () => {};
  const shown = await show(undefined, status(), (fake) => {
    fake.on("feishuCliLoginStart", () => ({ started: true, url: "https://accounts.feishu.cn/x", userCode: "ABCD-1234" }));
    fake.on("feishuCliLoginFinish", () => ({ authorized: true, status: status({ userReady: true, userName: "张三" }) }));
    release = fake.hold("feishuCliLoginFinish");
  });
  expect(within(feishu()).getByText("待一键授权")).toBeTruthy();
  fireEvent.click(button("一键授权飞书"));
  await settle();
  expect(button("等待浏览器确认授权…").disabled).toBe(true);
  expect(button("一键自动建表并开启同步").disabled).toBe(true);
  // The sign-in does not hold the rest of the view.
  expect((screen.getByRole("button", { name: "检查更新" }) as HTMLButtonElement).disabled).toBe(false);
  expect(shown.notices).toEqual(["已在浏览器打开飞书授权页（验证码 ABCD-1234），请完成确认…"]);

  release();
  await settle();
  expect(shown.notices.pop()).toBe("飞书授权成功，现在可以一键自动建表并开启同步");
  expect(within(feishu()).getByText("已授权 · 张三").className).toBe("state online");
  expect(button("重新授权飞书").className).not.toContain("primary");
  expect(shown.fake.callsOf("snapshot")).toHaveLength(1);

  shown.fake.on("feishuCliLoginStart", () => {
    throw "飞书授权正在进行中，请勿重复操作";
  });
  fireEvent.click(button("重新授权飞书"));
  await settle();
  expect(shown.notices.pop()).toBe("飞书授权正在进行中，请勿重复操作");
  expect(button("重新授权飞书").disabled).toBe(false);
});

test("bootstrap fills the inputs from the answer and notices its default text", async () => {
  const shown = await show(undefined, status({ userReady: true }), (fake) =>
    fake.on("feishuCliBootstrap", () => ({
      summary: feishuSummary({ baseToken: "bascnCreated00001", assetTableId: "tblC0000001", commentTableId: "tblC0000002" }),
      baseUrl: "https://acme.feishu.cn/base/bascnCreated00001",
      warning: null,
    })),
  );
  fireEvent.change(within(feishu()).getByLabelText("同步通道"), { target: { value: "https" } });
  fireEvent.click(toggle());
  fireEvent.click(button("一键自动建表并开启同步"));
  await settle();
  expect(shown.fake.callsOf("feishuCliBootstrap").map((c) => c.args)).toEqual([{}]);
  expect(shown.notices).toEqual(["已自动创建「作品素材库」(21列) 与「笔记评论库」(8列)，并开启自动同步"]);
  expect((within(feishu()).getByLabelText("同步通道") as HTMLSelectElement).value).toBe("cli");
  expect([field("App Token").value, field("作品主表 ID（必填）").value, field("评论子表 ID（选填）").value]).toEqual([
    "bascnCreated00001",
    "tblC0000001",
    "tblC0000002",
  ]);
  expect(toggle().checked).toBe(true);
});

test("the inputs are filled once, from the first summary seen; the probe runs once", async () => {
  const shown = await show(undefined, null);
  // The failed probe is ignored; the summary says lark-cli is there.
  expect(shown.notices).toEqual([]);
  expect(field("App Token").value).toBe("");

  shown.state.feishu = { ...bound, autoSync: false, cliAvailable: true };
  shown.fake.on("openCreatorCenter", () => null);
  fireEvent.click(screen.getByRole("button", { name: "打开抖音创作者中心" }));
  await settle();
  expect(field("App Token").value).toBe("bascnSaved0000001");
  expect(toggle().checked).toBe(false);
  expect(within(feishu()).getByText("待一键授权")).toBeTruthy();

  fireEvent.change(field("App Token"), { target: { value: "bascnTyping00001" } });
  shown.state.feishu = { ...bound, baseToken: "bascnLater000001" };
  fireEvent.click(screen.getByRole("button", { name: "打开抖音创作者中心" }));
  await settle();
  expect(field("App Token").value).toBe("bascnTyping00001");
  expect(shown.fake.callsOf("feishuCliStatus")).toHaveLength(1);
});
