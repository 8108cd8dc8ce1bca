// The board's frame: head, quick start for an empty library, and plain cover
// cards. Filters, badges, selection and batch bar arrive with the full board.
import { AssetThumbnail } from "../../core/AssetThumbnail";
import { labelOf, platformLabels } from "../../core/labels";
import type { AssetDocument, Snapshot } from "../../core/types";
import { Icon } from "../../design/Icon";
import { RatioBadge } from "../../design/RatioBadge";
import type { BatchKind } from "../../app/shellHandle";

export interface SelectionBoardProps {
  snapshot: Snapshot;
  selectIds: Set<string>;
  select: (ids: Set<string>) => void;
  batch: (kind: BatchKind) => void;
  busy: boolean;
  downloadingId: string;
  open: (asset: AssetDocument) => void;
  importFile: () => void;
  removeOne: (asset: AssetDocument) => void;
  remove: () => void;
  settings: () => void;
  notice: (value: unknown) => void;
}

export function QuickStart({
  snapshot,
  settings,
  importFile,
  busy,
}: Pick<SelectionBoardProps, "snapshot" | "settings" | "importFile" | "busy">) {
  const paired = snapshot.pairings.length;
  const heading = "2 步极速上手";
  return (
    <section className="quickstart" aria-label={heading}>
      <h2>{heading}</h2>
      <ol>
        <li>
          <span className={paired > 0 ? "step done" : "step"}>
            {paired > 0 ? <Icon name="check" size={14} /> : 1}
          </span>
          <div>
            <h3>配对浏览器扩展</h3>
            <p>
              {paired > 0
                ? "已配对 " + paired + " 个扩展"
                : "在设置中添加扩展 ID，再将配对令牌粘贴到扩展侧边栏。"}
            </p>
            {paired === 0 && (
              <button type="button" onClick={settings}>
                去配对
              </button>
            )}
          </div>
        </li>
        <li>
          <span className="step">2</span>
          <div>
            <h3>开始使用</h3>
            <p>打开抖音或小红书，在扩展侧边栏点击「一键采当前作品（含原片）」或「自动采本页列表」。</p>
            <button type="button" className="primary" disabled={busy} onClick={importFile}>
              <Icon name="add" size={16} />
              导入本地素材
            </button>
          </div>
        </li>
      </ol>
    </section>
  );
}

export function SelectionBoard(props: SelectionBoardProps) {
  const { snapshot, busy, open, importFile, removeOne } = props;
  const assets = snapshot.assets;
  return (
    <>
      <div className="screen-head">
        <h1>爆款选品台</h1>
        {assets.length > 0 && (
          <button type="button" className="primary" disabled={busy} onClick={importFile}>
            <Icon name="add" size={16} />
            导入素材
          </button>
        )}
      </div>
      {assets.length === 0 ? (
        <QuickStart {...props} />
      ) : (
        <div className="cover-grid asset-list">
          {assets.map((asset) => {
            const title = asset.title || "未命名素材";
            return (
              <article key={asset.id} className="asset-card">
                <button
                  type="button"
                  className={asset.platform === "xiaohongshu" ? "cover note" : "cover"}
                  aria-label={"打开 " + asset.title}
                  onClick={() => open(asset)}
                >
                  <AssetThumbnail asset={asset} />
                </button>
                <button
                  type="button"
                  className="card-delete"
                  aria-label={"删除 " + asset.title}
                  disabled={busy}
                  onClick={() => removeOne(asset)}
                >
                  ×
                </button>
                <button type="button" className="card-title" onClick={() => open(asset)}>
                  {title}
                </button>
                <div className="card-meta">
                  <span>{labelOf(platformLabels, asset.platform)}</span>
                  <RatioBadge value={asset.metrics?.likeToFansRatio} like />
                  <RatioBadge value={asset.metrics?.collectToLikeRatio} />
                </div>
              </article>
            );
          })}
        </div>
      )}
    </>
  );
}
