import type { IconName } from "../design/icons";
import type { Snapshot } from "../core/types";

export type ViewId = "board" | "editor" | "library" | "publish" | "settings";

export const shellViews: { id: ViewId; label: string; icon: IconName }[] = [
  { id: "board", label: "爆款选品台", icon: "board" },
  { id: "editor", label: "拉片精修台", icon: "cut" },
  { id: "library", label: "对标资产库", icon: "library" },
  { id: "publish", label: "发布与账号", icon: "send" },
  { id: "settings", label: "设置与诊断", icon: "settings" },
];

/** What the interface shows until the core's first snapshot arrives. */
export const emptySnapshot: Snapshot = {
  assets: [],
  collections: [],
  glossary: [],
  publishDrafts: [],
  pairings: [],
  jobs: [],
  settings: { cache: "", autoDelete: false },
  port: 0,
  rules: { schemaVersion: 1, ruleVersion: "", publishedAt: "", platforms: {} },
};

export const previewMessage = "浏览器预览。请在桌面应用中打开以访问本机工作区。";
