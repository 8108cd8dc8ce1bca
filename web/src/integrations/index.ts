export { JianyingDraftBuilder, jianyingFolderName } from "./jianying";
export type { JianyingDraft, JianyingDraftInput, JianyingDraftRequest } from "./jianying";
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
export type {
  BenchmarkAuthor,
  FeishuAssetRecord,
  FeishuCommentItem,
  FeishuCommentRecord,
  FeishuLinkTarget,
  FeishuRecordInput,
  FeishuSyncItem,
} from "./feishu";
export type * from "./types";
