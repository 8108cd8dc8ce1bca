// The editor for one asset ("拉片精修台"): the player panel with the local
// original and what can be done with it, and the script panel with the
// asset's texts. A new asset always gets a new editor (the shell keys it by
// id), so nothing here carries over from one asset to the next.
import { useEffect, useRef, useState } from "react";
import { fromLocalFile, hasLocalOriginal, localImageUrls, needsOriginal } from "../../core/assets";
import { callOp } from "../../core/client";
import { loadDetail } from "../../core/detail";
import { formatCount } from "../../core/format";
import { labelOf, platformLabels } from "../../core/labels";
import { stripMarkdown } from "../../core/markdown";
import type { AssetDetail, AssetDocument, Snapshot } from "../../core/types";
import { Icon } from "../../design/Icon";
import { Modal } from "../../design/Modal";
import { RatioBadge } from "../../design/RatioBadge";
import { clearOfFloating } from "../../design/floating";
import { feishuWaitLabel, syncAssetsToFeishu } from "../../core/exports";
import { PlayerFrame, usePlayer } from "./Player";
import { ScriptPanel, type EditingSegment } from "./ScriptPanel";
import {
  canRevisit,
  emptyDetail,
  firstTab,
  folderOf,
  isImageNote,
  localFilePath,
  saveAsName,
  scriptView,
  tagLine,
  type ScriptTab,
} from "./scriptModel";

export interface TranscriptEditorProps {
  snapshot: Snapshot;
  asset: AssetDocument;
  jump: { ms: number; n: number };
  busy: boolean;
  importFile: () => void;
  remove: () => void;
  notice: (value: unknown) => void;
  refresh: () => Promise<void>;
}

const fetchLabel = "正在拉取原片";

function clampIndex(index: number, count: number): number {
  return Math.max(0, Math.min(count - 1, index));
}

/**
 * Scrolls `list` alone so that `row` shows in the part of it that is in the
 * window and clear of the notice and bars floating over the window's bottom,
 * moving it as little as needed. `scrollIntoView` would scroll the page as
 * well, and an editor opened at a search hit must stay at its top with the
 * hit in its list, though the list may run on below the window.
 */
export function revealInList(list: HTMLElement, row: HTMLElement) {
  const box = list.getBoundingClientRect();
  const top = Math.max(box.top, 0);
  const bottom = Math.max(top, Math.min(box.bottom, clearOfFloating()));
  const at = row.getBoundingClientRect();
  if (at.top < top) list.scrollTop += at.top - top;
  else if (at.bottom > bottom) list.scrollTop += Math.min(at.bottom - bottom, at.top - top);
}

export function TranscriptEditor({ snapshot, asset, jump, busy, importFile, remove, notice, refresh }: TranscriptEditorProps) {
  const [detail, setDetail] = useState<AssetDetail>(emptyDetail);
  const [tab, setTab] = useState<ScriptTab>(() => firstTab(asset));
  const [selectedVersionId, setSelectedVersionId] = useState("");
  const [editing, setEditing] = useState<EditingSegment | null>(null);
  const [busyLabel, setBusyLabel] = useState("");
  const [saveStatus, setSaveStatus] = useState("");
  const [currentMs, setCurrentMs] = useState(0);
  const [imageIndex, setImageIndex] = useState(0);
  const [cleanupOpen, setCleanupOpen] = useState(false);

  const mounted = useRef(false);
  const actionRunning = useRef(false);
  const autoFetchedAssetId = useRef("");
  const detailRequestNo = useRef(0);
  const rootRef = useRef<HTMLDivElement>(null);
  // The state as it is when a synchronisation that waited tries again.
  const latestSnapshot = useRef(snapshot);
  latestSnapshot.current = snapshot;

  const player = usePlayer(asset, setCurrentMs, notice);
  const note = isImageNote(asset);
  const images = localImageUrls(asset);
  const candidates = asset.mediaCandidates?.length ?? 0;
  const missing = needsOriginal(asset);
  const revisit = canRevisit(asset);
  const commentsMissing = revisit && detail.comments.length === 0;
  const view = scriptView(asset, detail, tab, selectedVersionId, imageIndex, currentMs);
  const locked = busyLabel !== "" || busy;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  /** Only the answer of the latest request is kept, and none after closing. */
  const reloadDetail = async () => {
    const mine = ++detailRequestNo.current;
    const next = await loadDetail(asset.id);
    if (mounted.current && detailRequestNo.current === mine) setDetail(next);
  };

  const runAction = async (label: string, action: () => Promise<void>): Promise<boolean> => {
    if (actionRunning.current) return false;
    actionRunning.current = true;
    setBusyLabel(label);
    try {
      await action();
      await reloadDetail();
      await refresh();
    } catch (failure) {
      notice(failure);
    } finally {
      actionRunning.current = false;
      if (mounted.current) setBusyLabel("");
    }
    return true;
  };
  const run = async (label: string, action: () => Promise<void>) => {
    await runAction(label, action);
  };
  const progress = (text: string) => {
    if (mounted.current && actionRunning.current) setBusyLabel(text);
  };

  const fetchOriginal = () =>
    run(fetchLabel, async () => {
      await callOp("ensureOriginal", { assetId: asset.id });
    });

  const seek = (ms: number) => {
    setCurrentMs(ms);
    if (note) {
      const block = [...detail.ocr]
        .sort((a, b) => b.frameIndex - a.frameIndex)
        .find((b) => b.timestampMs !== null && b.timestampMs <= ms);
      if (block) setImageIndex(clampIndex(block.frameIndex, images.length));
    }
    player.seekMedia(ms);
  };

  const selectTab = (next: ScriptTab) => {
    setTab(next);
    setSelectedVersionId("");
    setEditing(null);
  };

  useEffect(() => {
    reloadDetail().catch((failure) => {
      if (mounted.current) notice(failure);
    });
  }, [asset.id, asset.updatedAt, asset.capturedComments]);

  useEffect(() => {
    if (asset.originalDetached === true || !missing || candidates === 0) return;
    if (autoFetchedAssetId.current === asset.id) return;
    autoFetchedAssetId.current = asset.id;
    void fetchOriginal();
  }, [asset.id, candidates]);

  useEffect(() => seek(jump.ms), [jump.n]);

  useEffect(() => {
    if (note && detail.ocr.length > 0) seek(jump.ms);
  }, [detail.ocr]);

  useEffect(() => {
    const ms = jump.ms;
    if (ms === 0 || !view.shown) return;
    const line = view.segments.find((s) => s.startMs <= ms && ms < s.endMs);
    if (!line) return;
    const row = rootRef.current?.querySelector<HTMLElement>('[data-seq="' + line.seq + '"]');
    const list = row?.closest<HTMLElement>(".transcript");
    if (row && list) revealInList(list, row);
  }, [jump.n, view.shown?.id]);

  const copy = (text: string, done: string) => {
    const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    if (!clipboard) {
      notice("剪贴板不可用");
      return;
    }
    clipboard.writeText(text).then(() => notice(done), notice);
  };

  const openOriginalPage = (announce: boolean) => {
    callOp("openOriginalPage", { assetId: asset.id })
      .then(() => {
        if (announce) notice("已在浏览器打开原作品页，请点右上角扩展「一键采当前作品」完成补采");
      })
      .catch(notice);
  };

  const syncFeishu = () =>
    run("同步到飞书", async () => {
      const result = await syncAssetsToFeishu(snapshot, [asset], {
        wait: () => {
          progress(feishuWaitLabel);
          return mounted.current;
        },
        resume: () => progress("同步到飞书"),
        latest: () => latestSnapshot.current,
      });
      notice(
        "飞书同步完成：新增 " +
          result.created +
          " 条、更新 " +
          result.updated +
          " 条" +
          (result.comments !== 0 ? "、评论 " + result.comments + " 条" : ""),
      );
    });

  const imageArgs = note && (asset.localImages?.length ?? 0) > 0 ? { index: imageIndex } : {};
  const localPath = localFilePath(asset, imageIndex);

  const reveal = () => {
    callOp("revealOriginal", { assetId: asset.id, ...imageArgs }).catch(notice);
  };

  const saveAs = () => {
    const filename = saveAsName(asset, imageIndex, images.length);
    callOp("saveOriginal", { assetId: asset.id, ...imageArgs, filename })
      .then((path) => {
        if (path) notice("已另存至 " + path);
      })
      .catch(notice);
  };

  const cleanUp = () => {
    setCleanupOpen(false);
    void run("清理原片", async () => {
      autoFetchedAssetId.current = asset.id;
      await callOp("removeOriginal", { assetId: asset.id, force: true });
    });
  };

  let headAction = null;
  if (missing && candidates > 0) {
    headAction = (
      <button type="button" className="primary" disabled={locked} onClick={() => void fetchOriginal()}>
        拉取原片
      </button>
    );
  } else if ((missing || commentsMissing) && revisit) {
    headAction = (
      <button type="button" className="primary" disabled={locked} onClick={() => openOriginalPage(true)}>
        去原页补采原片/评论
      </button>
    );
  }

  const description = stripMarkdown(asset.descText);
  const tags = tagLine(asset);
  const ratio = asset.metrics.collectToLikeRatio;
  const figures: [string, string][] = [
    ["点赞", formatCount(asset.metrics.likes)],
    ["收藏", formatCount(asset.metrics.collects)],
    ["评论", formatCount(asset.metrics.comments)],
    ["分享", formatCount(asset.metrics.shares)],
    ["藏赞比", ratio === null || ratio === undefined ? "—" : Math.round(ratio * 100) + "%"],
  ];
  const localImport = fromLocalFile(asset);

  return (
    <div className="editor" ref={rootRef}>
      <div className="screen-head">
        <h1>拉片精修台</h1>
        <div className="button-row">
          {headAction}
          <button type="button" disabled={locked} onClick={() => void syncFeishu()}>
            同步飞书
          </button>
          <button type="button" disabled={locked} onClick={remove}>
            删除素材
          </button>
        </div>
      </div>
      <div className="edit-grid">
        <section className="player-panel">
          <div className="card-meta">
            <span className="pill">{labelOf(platformLabels, asset.platform)}</span>
            <RatioBadge value={ratio} />
          </div>
          <h2 title={asset.title || "未命名素材"}>{asset.title || "未命名素材"}</h2>
          <PlayerFrame
            asset={asset}
            player={player}
            currentMs={currentMs}
            subtitle={view.current ? view.current.text : null}
            imageIndex={imageIndex}
            setImageIndex={setImageIndex}
            fetching={busyLabel === fetchLabel}
            seek={seek}
          />
          {hasLocalOriginal(asset) && (
            <div className="local-file-bar">
              <div className="local-file-info">
                <span>{note ? "共 " + images.length + " 张原图已存本机" : "原片已下载至本机"}</span>
                <span title={localPath}>{localPath ? folderOf(localPath) : (snapshot.settings.cache ?? "")}</span>
              </div>
              <div className="local-file-actions">
                <button type="button" disabled={locked} onClick={reveal}>
                  定位本地文件
                </button>
                <button type="button" disabled={locked} onClick={() => setCleanupOpen(true)}>
                  清理本地原片（保留文稿）
                </button>
                <button type="button" disabled={locked} onClick={saveAs}>
                  另存为原片
                </button>
              </div>
            </div>
          )}
          {missing && (
            <div className="recapture">
              <strong>{candidates > 0 ? "待下载原片" : "需补采"}</strong>
              {candidates > 0 && (
                <button type="button" disabled={locked} onClick={() => void fetchOriginal()}>
                  拉取原片
                </button>
              )}
              <p>{candidates > 0 ? "原片存入本机后即可回看和导出。" : "补采原片后即可回看画面和导出原片。"}</p>
              {revisit && (
                <button type="button" onClick={() => openOriginalPage(false)}>
                  打开原作品页（去扩展补采原片）
                </button>
              )}
              <button type="button" disabled={locked} onClick={importFile}>
                导入本地文件
              </button>
            </div>
          )}
          {tab !== "note" && (
            <div className="work-description">
              <b>{asset.authorName || "未知作者"}</b>
              {description !== "" && (
                <>
                  <p>{description}</p>
                  <button type="button" onClick={() => copy(description, "已复制正文")}>
                    复制正文
                  </button>
                </>
              )}
              {tags !== "" && <p>{tags}</p>}
            </div>
          )}
          <div className="metrics">
            {figures.map(([label, value]) => (
              <div key={label}>
                <small>{label}</small>
                <b>{value}</b>
              </div>
            ))}
          </div>
        </section>
        <ScriptPanel
          asset={asset}
          snapshot={snapshot}
          detail={detail}
          view={view}
          tab={tab}
          selectTab={selectTab}
          selectVersion={setSelectedVersionId}
          editing={editing}
          setEditing={setEditing}
          busyLabel={busyLabel}
          shellBusy={busy}
          saveStatus={saveStatus}
          setSaveStatus={setSaveStatus}
          showImage={(frameIndex) => setImageIndex(clampIndex(frameIndex, images.length))}
          runAction={runAction}
          run={run}
          progress={progress}
          isShown={() => mounted.current}
          seek={seek}
          copy={copy}
          refresh={refresh}
          notice={notice}
          mediaDurationMs={player.durationMs}
          landscape={player.metaKnown && player.meta?.landscape === true}
        />
      </div>
      {cleanupOpen && (
        <Modal title="清理本地原片" close={() => setCleanupOpen(false)}>
          <p>{(localImport ? "本地导入原片清理后无法重新下载。" : "清理后可重新拉取或补采原片。") + "文稿会保留。"}</p>
          <div className="modal-actions">
            <button type="button" onClick={() => setCleanupOpen(false)}>
              取消
            </button>
            <button type="button" className="primary" disabled={locked} onClick={cleanUp}>
              确认清理
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
