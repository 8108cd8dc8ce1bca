// An asset's detail as the views use it, and the lineage of its versions.
import { callOp } from "./client";
import type { AssetDetail, VersionDocument } from "./types";

// 4 to 8 numbers separated by commas, the first unsigned, an optional
// leading apostrophe: the coordinate dumps some recognisers answer with.
const coordinateLine = /^'?\d+(?:\.\d+)?(?:\s*,\s*-?\d+(?:\.\d+)?){3,7}$/;

export function looksLikeCoordinateList(text: string): boolean {
  const lines = text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
  if (lines.length < 2) return false;
  const coordinates = lines.filter((line) => coordinateLine.test(line)).length;
  return coordinates * 2 >= lines.length;
}

/** The detail without versions or recognised texts that carry nothing to read. */
export async function loadDetail(assetId: string): Promise<AssetDetail> {
  const detail = await callOp("detail", { assetId });
  return {
    ...detail,
    versions: detail.versions.filter(
      (version) => version.fullText.trim() !== "" && !looksLikeCoordinateList(version.fullText),
    ),
    ocr: detail.ocr.filter((block) => !block.text || !looksLikeCoordinateList(block.text)),
  };
}

/** "ai" when the version descends from an AI-polished text, else "raw". */
export function versionLine(
  versions: Pick<VersionDocument, "id" | "kind" | "parentVersionId">[],
  version: Pick<VersionDocument, "id" | "kind" | "parentVersionId">,
): "ai" | "raw" {
  const byId = new Map(versions.map((v) => [v.id, v]));
  const visited = new Set<string>();
  let current: typeof version | undefined = version;
  while (current) {
    if (current.kind === "ai_polished") return "ai";
    if (current.kind === "machine_raw" || visited.has(current.id)) return "raw";
    visited.add(current.id);
    current = current.parentVersionId ? byId.get(current.parentVersionId) : undefined;
  }
  return "raw";
}
