// Composes the two documents of a JianYing video-editor draft: the video (when
// there is one) and one subtitle track made of the transcript's timed lines.
// The desktop side picks the folder, copies the video and writes the files.
import { safeFileStem } from "../writers/fileStem";
import type { JianyingDraftRequest, TranscriptSegment } from "./types";

export interface JianyingDraftInput {
  title?: string | null;
  segments: readonly TranscriptSegment[];
  videoPath?: string | null;
  videoName?: string | null;
  durationMs?: number | null;
  draftId?: string;
  nowMs?: number;
  platformOs?: string;
  landscape?: boolean;
  draftFoldPath?: string;
  draftRootPath?: string;
}

/** The builder's result: a `JianyingDraftRequest` once the asset id and reportMedia are added. */
export type JianyingDraft = Pick<JianyingDraftRequest, "folderName" | "contentJson" | "metaJson">;

const DEFAULT_TITLE = "作品草稿";
const FOLDER_NAME_LENGTH = 48;
const MIN_LINE_US = 100_000;
const MIN_DRAFT_US = 1_000_000;

/** Milliseconds to whole microseconds, halves rounded up. */
function micros(ms: number): number {
  return Math.round(ms * 1000);
}

function isValidTime(ms: unknown): ms is number {
  return (
    typeof ms === "number" &&
    Number.isFinite(ms) &&
    ms >= 0 &&
    Number.isSafeInteger(micros(ms) + MIN_LINE_US)
  );
}

export function jianyingFolderName(title?: string | null): string {
  return safeFileStem(title ? title : DEFAULT_TITLE, FOLDER_NAME_LENGTH).replace(/\.{2,}/g, "_");
}

interface TimedLine {
  text: string;
  start: number;
  duration: number;
}

/** The kept lines in time order, moved so that none overlaps and each lasts at least 0.1 s. */
function timedLines(segments: readonly TranscriptSegment[]): TimedLine[] {
  const kept = segments
    .filter(
      (s) =>
        typeof s.text === "string" &&
        s.text.trim() !== "" &&
        isValidTime(s.startMs) &&
        isValidTime(s.endMs) &&
        s.endMs > s.startMs,
    )
    .sort((a, b) => a.startMs - b.startMs);
  let runningEnd = 0;
  return kept.map((s) => {
    const start = Math.max(micros(s.startMs), runningEnd);
    const end = Math.max(micros(s.endMs), start + MIN_LINE_US);
    runningEnd = end;
    return { text: s.text, start, duration: end - start };
  });
}

export function JianyingDraftBuilder(input: JianyingDraftInput): JianyingDraft {
  const folderName = jianyingFolderName(input.title);
  const id = input.draftId ?? crypto.randomUUID();
  const nowMs = input.nowMs ?? Date.now();
  const lines = timedLines(input.segments ?? []);
  const total = lines.reduce(
    (longest, l) => Math.max(longest, l.start + l.duration),
    Math.max(MIN_DRAFT_US, isValidTime(input.durationMs) ? micros(input.durationMs) : 0),
  );
  const canvas = input.landscape
    ? { width: 1920, height: 1080, ratio: "original" }
    : { width: 1080, height: 1920, ratio: "original" };
  const hasVideo = typeof input.videoPath === "string" && input.videoPath !== "";

  const videos = hasVideo
    ? [
        {
          id: id + "-video",
          type: "video",
          path: input.videoPath,
          material_name: input.videoName ? input.videoName : folderName,
          duration: total,
          width: canvas.width,
          height: canvas.height,
        },
      ]
    : [];
  const texts = lines.map((line, k) => ({
    id: id + "-text-" + k,
    type: "text",
    content: JSON.stringify({ text: line.text, styles: [{ range: [0, line.text.length], size: 8 }] }),
  }));
  const textTrack = {
    id: id + "-t",
    type: "text",
    segments: lines.map((line, k) => ({
      id: id + "-ts-" + k,
      material_id: id + "-text-" + k,
      target_timerange: { start: line.start, duration: line.duration },
    })),
  };
  const videoTrack = {
    id: id + "-v",
    type: "video",
    segments: [
      {
        id: id + "-vs",
        material_id: id + "-video",
        source_timerange: { start: 0, duration: total },
        target_timerange: { start: 0, duration: total },
        speed: 1,
      },
    ],
  };

  const content = {
    id,
    name: folderName,
    duration: total,
    canvas_config: canvas,
    fps: 30,
    new_version: "110.0.0",
    platform: { os: input.platformOs ?? "mac", app_id: 3704, app_source: "lv" },
    materials: { videos, texts, audios: [] },
    tracks: hasVideo ? [videoTrack, textTrack] : [textTrack],
  };
  const createdUs = micros(nowMs);
  const meta = {
    draft_id: id,
    draft_name: folderName,
    draft_fold_path: input.draftFoldPath ?? "",
    draft_root_path: input.draftRootPath ?? "",
    tm_draft_create: createdUs,
    tm_draft_modified: createdUs,
    tm_duration: total,
    draft_materials: [],
  };
  return { folderName, contentJson: JSON.stringify(content), metaJson: JSON.stringify(meta) };
}
