export { JianyingDraftBuilder, jianyingFolderName } from "./jianying";
export type { JianyingDraft, JianyingDraftInput } from "./jianying";
export {
  FeishuRecordBuilder,
  aggregateBenchmarkAuthors,
  assetSyncKey,
  authorProfileUrl,
  complianceLevelLabels,
  cutUtf16,
  feishuContentTypeLabels,
  feishuPlatformLabels,
  feishuSourceSceneLabels,
  parseFeishuLink,
} from "./feishu";
export type { BenchmarkAuthor, FeishuLinkTarget, FeishuRecordInput } from "./feishu";
export type * from "./types";
