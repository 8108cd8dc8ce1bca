// Transcript documents for the editor's tests.
import type { TranscriptSegment, VersionDocument } from "../../core/types";

export const line = (seq: number, startMs: number, endMs: number, text: string): TranscriptSegment => ({
  seq,
  startMs,
  endMs,
  speaker: null,
  text,
});

/** A machine transcript of asset "a1" unless the fields say otherwise; its full text is its lines. */
export function version(
  id: string,
  versionNo: number,
  segments: TranscriptSegment[],
  fields: Partial<VersionDocument> = {},
): VersionDocument {
  return {
    id,
    assetId: "a1",
    versionNo,
    parentVersionId: null,
    kind: "machine_raw",
    engineName: "云端转写",
    fullText: segments.map((s) => s.text).join("\n"),
    createdAt: "2024-01-01T00:00:00+00:00",
    segments,
    ...fields,
  };
}
