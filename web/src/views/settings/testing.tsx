// The settings view as the shell shows it, over the fake core: `refresh`
// reloads the state with op `snapshot`, as the shell's does.
import { render } from "@testing-library/react";
import { useState } from "react";
import { callOp } from "../../core/client";
import { FakeCore } from "../../core/testing/fakeCore";
import type { FeishuSummary, Snapshot } from "../../core/types";
import { settle } from "../viewTesting";
import { SettingsView } from "./SettingsView";

export function feishuSummary(fields: Partial<FeishuSummary> = {}): FeishuSummary {
  return {
    mode: "cli",
    baseToken: "",
    assetTableId: "",
    commentTableId: "",
    appId: "",
    hasSecret: false,
    autoSync: true,
    cliAvailable: false,
    ...fields,
  };
}

export interface ShownSettings {
  fake: FakeCore;
  notices: string[];
  /** The state the next `snapshot` answers; tests change it as the core would. */
  state: Snapshot;
}

export async function showSettings(
  state: Partial<Snapshot> = {},
  script: (fake: FakeCore) => void = () => {},
): Promise<ShownSettings> {
  const fake = new FakeCore();
  const shown: ShownSettings = { fake, notices: [], state: { ...fake.snapshot(), ...state } };
  fake.on("snapshot", () => structuredClone(shown.state));
  fake.on("feishuCliStatus", () => ({ installed: false, brand: "", userReady: false, botReady: false, userName: "" }));
  script(fake);
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();

  function Shell() {
    const [snapshot, setSnapshot] = useState<Snapshot>(() => structuredClone(shown.state));
    const refresh = async () => setSnapshot(await callOp("snapshot"));
    return (
      <SettingsView snapshot={snapshot} refresh={refresh} notice={(value) => shown.notices.push(String(value))} />
    );
  }

  render(<Shell />);
  await settle();
  return shown;
}
