export { JianyingDraftBuilder, jianyingFolderName } from "./jianying";
export type { JianyingDraft, JianyingDraftInput } from "./jianying";
export {
  FeishuRecordBuilder,
  aggregateBenchmarkAuthors,
  assetSyncKey,
  authorProfileUrl,
  autoSyncStored,
  complianceLevelLabels,
  cutUtf16,
  feishuContentTypeLabels,
  feishuPlatformLabels,
  feishuSourceSceneLabels,
  isBound,
  parseFeishuLink,
} from "./feishu";
export type { BenchmarkAuthor, FeishuLinkTarget, FeishuRecordInput } from "./feishu";
export type * from "./types";
