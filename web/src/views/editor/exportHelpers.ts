// One asset's document export and its Feishu synchronisation, as the editor
// needs them.
import { loadDetail } from "../../core/detail";
import { callOp } from "../../core/client";
import { saveExportBytes } from "../../core/exportBytes";
import { labelOf, platformLabels } from "../../core/labels";
import type { AssetDetail, AssetDocument, FeishuSyncItem, FeishuSyncResult, Snapshot, VersionDocument } from "../../core/types";
import { FeishuRecordBuilder } from "../../integrations/feishu";
import { writeExportFile } from "../../writers/exportFile";
import type { ExportDocument, ExportFormat } from "../../writers/types";

export function buildExportDocument(
  asset: AssetDocument,
  detail: Pick<AssetDetail, "ocr">,
  version: VersionDocument | null,
): ExportDocument {
  const document: ExportDocument = {
    title: asset.title || "未命名素材",
    segments: version ? version.segments : [],
    ocr: detail.ocr,
    meta: {
      ...asset.metrics,
      platform: labelOf(platformLabels, asset.platform),
      author: asset.authorName || asset.authorId,
      url: asset.url,
      publishedAt: asset.publishedAt,
    },
  };
  if (version) document.fullText = version.fullText;
  return document;
}

/** The saved path, or null when the user cancelled the save dialog. */
export function exportAsset(
  asset: AssetDocument,
  detail: Pick<AssetDetail, "ocr">,
  version: VersionDocument | null,
  format: ExportFormat,
): Promise<string | null> {
  const file = writeExportFile(format, buildExportDocument(asset, detail, version));
  return saveExportBytes(file.name, file.bytes);
}

export async function syncAssetsToFeishu(snapshot: Snapshot, assets: readonly AssetDocument[]): Promise<FeishuSyncResult> {
  const collectionNames = new Map(snapshot.collections.map((c) => [c.id, c.name]));
  const items: FeishuSyncItem[] = [];
  for (const asset of assets) {
    const detail = await loadDetail(asset.id);
    items.push(
      FeishuRecordBuilder({
        asset,
        collectionName: collectionNames.get(asset.collectionId) ?? null,
        versions: detail.versions,
        ocr: detail.ocr,
        analyses: detail.analyses,
        comments: detail.comments,
      }),
    );
  }
  return callOp("syncFeishu", { items });
}
