// The library of what a creator studies: the assets by collection, or by the
// benchmark authors whose works were captured, with each author's recent
// activity and hit rate. The view keeps only its mode and two choices; the
// rows follow the shell's snapshot.
import { useMemo, useState, type ReactNode } from "react";
import { AssetThumbnail } from "../../core/AssetThumbnail";
import { callOp } from "../../core/client";
import { formatCount } from "../../core/format";
import { contentTypeLabels, labelOf, platformLabels } from "../../core/labels";
import type { AssetDocument, Snapshot } from "../../core/types";
import { EmptyState } from "../../design/EmptyState";
import { Icon } from "../../design/Icon";
import { aggregateBenchmarkAuthors, type BenchmarkAuthor } from "../../integrations/feishu";

export interface BenchmarkLibraryProps {
  snapshot: Snapshot;
  busy: boolean;
  open: (asset: AssetDocument, ms?: number) => void;
  search: () => void;
  importFile: () => void;
  removeOne: (asset: AssetDocument) => void;
  notice: (value: unknown) => void;
}

export type LibraryMode = "collections" | "creators";

const untitled = "未命名素材";

/** "7天新增 2 · 均赞 1.2万 · 爆款率 40%": an author's figures for the heading. */
export function authorStats(author: BenchmarkAuthor): string {
  return (
    "7天新增 " +
    author.recent7dWorks +
    " · 均赞 " +
    formatCount(author.avgLikes) +
    " · 爆款率 " +
    Math.round(author.viralRate * 100) +
    "%"
  );
}

/** "5 (+2)": all works, and the last 7 days' when there are any. */
export function authorWorks(author: BenchmarkAuthor): string {
  return author.recent7dWorks > 0 ? author.totalWorks + " (+" + author.recent7dWorks + ")" : String(author.totalWorks);
}

function AsideChoice({ chosen, choose, children }: { chosen: boolean; choose: () => void; children: ReactNode }) {
  return (
    <button type="button" className={chosen ? "chosen" : undefined} onClick={choose}>
      {children}
    </button>
  );
}

function LibraryRow({
  asset,
  busy,
  open,
  removeOne,
}: {
  asset: AssetDocument;
  busy: boolean;
  open: BenchmarkLibraryProps["open"];
  removeOne: BenchmarkLibraryProps["removeOne"];
}) {
  return (
    <div className="library-row">
      <button type="button" onClick={() => open(asset, 0)}>
        <span className="thumb">
          <AssetThumbnail asset={asset} />
        </span>
        <span className="row-title">
          <b>{asset.title !== "" ? asset.title : untitled}</b>
          <small>
            {labelOf(platformLabels, asset.platform)} · {labelOf(contentTypeLabels, asset.contentType)}
          </small>
        </span>
        <span className="list-likes">{formatCount(asset.metrics?.likes) + " 赞"}</span>
        <Icon name="chevron" size={14} />
      </button>
      <button
        type="button"
        className="icon-btn"
        style={{ alignSelf: "center" }}
        aria-label={"删除 " + asset.title}
        disabled={busy}
        onClick={(event) => {
          event.stopPropagation();
          removeOne(asset);
        }}
      >
        ×
      </button>
    </div>
  );
}

export function BenchmarkLibrary({ snapshot, busy, open, search, importFile, removeOne, notice }: BenchmarkLibraryProps) {
  const [libraryMode, setLibraryMode] = useState<LibraryMode>("collections");
  const [collectionChoice, setCollectionChoice] = useState("");
  const [authorChoice, setAuthorChoice] = useState("");

  const assets = snapshot.assets;
  const collections = snapshot.collections ?? [];
  const authors = useMemo(() => aggregateBenchmarkAuthors(assets), [assets]);
  // A choice whose author is gone falls back to all authors; the choice
  // itself stays, so the author is chosen again when works come back.
  const author = authorChoice === "" ? undefined : authors.find((a) => a.key === authorChoice);
  const collection = collectionChoice === "" ? undefined : collections.find((c) => c.id === collectionChoice);
  const creators = libraryMode === "creators";

  let listed: AssetDocument[];
  if (creators) {
    const ids = author ? new Set(author.assetIds) : null;
    listed = assets.filter((a) => (ids ? ids.has(a.id) : a.platform !== "local"));
  } else {
    listed = collectionChoice === "" ? assets : assets.filter((a) => a.collectionId === collectionChoice);
  }

  const title = creators ? (author?.authorName ?? "全部对标博主作品") : (collection?.name ?? "全部素材");

  const openProfile = async (chosen: BenchmarkAuthor) => {
    try {
      await callOp("openCreatorProfile", { platform: chosen.platform, authorId: chosen.authorId ?? "" });
    } catch (failure) {
      notice(failure);
    }
  };

  const modePill = (mode: LibraryMode, label: string) => (
    <button type="button" aria-pressed={libraryMode === mode} onClick={() => setLibraryMode(mode)}>
      {label}
    </button>
  );

  return (
    <>
      <div className="screen-head">
        <h1>对标资产库</h1>
        <button type="button" onClick={search}>
          <Icon name="search" />
          搜索资产
        </button>
      </div>
      <div className="library">
        <aside>
          <div className="pills" role="group" aria-label="视图切换">
            {modePill("collections", "项目集")}
            {modePill("creators", "对标博主")}
          </div>
          {creators ? (
            <>
              <h3>对标博主</h3>
              <AsideChoice chosen={!author} choose={() => setAuthorChoice("")}>
                <Icon name="library" />
                全部博主 <em>{authors.length}</em>
              </AsideChoice>
              {authors.map((a) => (
                <AsideChoice key={a.key} chosen={author?.key === a.key} choose={() => setAuthorChoice(a.key)}>
                  <span>
                    {a.authorName} · {labelOf(platformLabels, a.platform)}
                  </span>
                  <em>{authorWorks(a)}</em>
                </AsideChoice>
              ))}
            </>
          ) : (
            <>
              <h3>项目集</h3>
              <AsideChoice chosen={collectionChoice === ""} choose={() => setCollectionChoice("")}>
                <Icon name="library" />
                全部素材 <em>{assets.length}</em>
              </AsideChoice>
              {collections.map((c) => (
                <AsideChoice key={c.id} chosen={collectionChoice === c.id} choose={() => setCollectionChoice(c.id)}>
                  <Icon name="folder" />
                  {c.name}
                  <em>{assets.filter((a) => a.collectionId === c.id).length}</em>
                </AsideChoice>
              ))}
            </>
          )}
        </aside>
        <section>
          <div className="line-heading">
            <h2>{title}</h2>
            <span className="muted">{listed.length + " 项"}</span>
            {creators && author && <span className="muted">{authorStats(author)}</span>}
            {creators && author?.authorId && author.profileUrl && (
              <button type="button" disabled={busy} onClick={() => void openProfile(author)}>
                去主页补采新作品
              </button>
            )}
          </div>
          {listed.length > 0 ? (
            <div className="asset-list">
              {listed.map((asset) => (
                <LibraryRow key={asset.id} asset={asset} busy={busy} open={open} removeOne={removeOne} />
              ))}
            </div>
          ) : (
            <EmptyState
              title={creators ? "还没有可追踪的对标博主" : "项目集中还没有素材"}
              label="导入素材"
              onClick={importFile}
            />
          )}
        </section>
      </div>
    </>
  );
}
