// The library documents the builders read, and the rows they hand to the
// core: the core's own shapes, defined once with the core's.
export type {
  AnalysisDocument,
  AssetDetail,
  AssetDocument,
  DetailComment,
  FeishuAssetRecord,
  FeishuCommentItem,
  FeishuCommentRecord,
  FeishuFieldValue,
  FeishuSummary,
  FeishuSyncItem,
  JianyingDraftRequest,
  Metrics,
  OcrBlock,
  TranscriptSegment,
  VersionDocument,
} from "../core/types";
