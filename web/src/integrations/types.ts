// The library documents the builders read, as the core sends them. Only the
// fields used here are listed; they match the shared library types.
import type { OcrBlock, TranscriptSegment } from "../writers/types";

export type { OcrBlock, TranscriptSegment };

export interface AssetMetrics {
  likes: number | null;
  comments: number | null;
  collects: number | null;
  shares: number | null;
  authorFans?: number | null;
  likeToFansRatio: number | null;
  collectToLikeRatio: number | null;
}

export interface AssetDocument {
  id: string;
  collectionId?: string | null;
  platform: string;
  workId: string;
  contentType?: string | null;
  sourceScene?: string | null;
  url?: string | null;
  authorId?: string | null;
  authorName?: string | null;
  title?: string | null;
  descText?: string | null;
  tags?: string[] | null;
  durationMs?: number | null;
  metrics?: Partial<AssetMetrics> | null;
  createdAt?: string | null;
  updatedAt?: string | null;
}

export interface VersionDocument {
  id: string;
  assetId?: string;
  versionNo: number;
  parentVersionId?: string | null;
  kind: string;
  engineName?: string | null;
  fullText?: string | null;
  createdAt?: string;
  segments?: TranscriptSegment[];
}

export interface AnalysisRecord {
  id?: string;
  kind: string;
  content?: string | null;
}

export interface DetailComment {
  id: string;
  authorName?: string | null;
  content?: string | null;
  likes?: number | null;
  createdAt?: string | null;
}
