// @vitest-environment jsdom
import { fireEvent, render, screen } from "@testing-library/react";
import { FakeCore } from "../core/testing/fakeCore";
import { PublishView } from "./publish/PublishView";
import { showSettings } from "./settings/testing";
import { polyfillDialogs, settle } from "./viewTesting";

// Rendering is slow on a busy machine; the tests measure no time.
vi.setConfig({ testTimeout: 30_000 });

beforeAll(polyfillDialogs);
afterEach(() => {
  delete globalThis.__MARROWLAKE_IPC__;
});

/** A view over the fake core, where every opening operation succeeds; what it noticed. */
const views = {
  settings: async () => {
    const shown = await showSettings({}, (fake) => {
      fake.on("openBundledExtension", () => null);
      fake.on("openCreatorCenter", () => null);
    });
    return { fake: shown.fake, notices: shown.notices };
  },
  publish: async () => {
    const fake = new FakeCore();
    fake.on("openBundledExtension", () => null);
    fake.on("openCreatorCenter", () => null);
    globalThis.__MARROWLAKE_IPC__ = fake.bridge();
    const notices: unknown[] = [];
    render(<PublishView snapshot={fake.snapshot()} openAsset={() => {}} refresh={async () => {}} notice={(v) => notices.push(v)} />);
    await settle();
    return { fake, notices };
  },
};

type Row = [view: keyof typeof views, button: string, op: "openBundledExtension" | "openCreatorCenter", args: object];
const rows: Row[] = [
  ["settings", "打开内置扩展文件夹", "openBundledExtension", {}],
  ["publish", "打开内置 V1.5 扩展文件夹", "openBundledExtension", {}],
];
const centres = [
  ["打开抖音创作者中心", "douyin"],
  ["打开小红书创作者中心", "xiaohongshu"],
  ["打开视频号创作者中心", "wechat_channels"],
] as const;
for (const view of ["settings", "publish"] as const) {
  for (const [button, platform] of centres) rows.push([view, button, "openCreatorCenter", { platform }]);
}

// What opens lies outside the window: each button says it has.
test.each(rows)("%s: 「%s」 says what it opened once it has", async (view, name, op, args) => {
  const shown = await views[view]();
  fireEvent.click(screen.getByText(name, { selector: "button" }));
  await settle();
  expect(shown.fake.callsOf(op).map((c) => c.args)).toEqual([args]);
  expect(shown.notices).toEqual(["已" + name]);
});
