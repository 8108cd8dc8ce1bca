// The view "发布与账号": the creator accounts the browser extension bound, the
// local draft box, and a workbench that opens the publish dialog for an asset
// with its best text.
import { useEffect, useRef, useState } from "react";
import { callOp } from "../../core/client";
import { copyText } from "../../core/clipboard";
import { loadDetail } from "../../core/detail";
import { contentTypeLabels, labelOf, platformLabels } from "../../core/labels";
import type { AssetDetail, AssetDocument, PublishDraft, Snapshot } from "../../core/types";
import { EmptyState } from "../../design/EmptyState";
import { Icon } from "../../design/Icon";
import { creatorCentreButton, creatorPlatforms, openAndSay } from "../openers";
import { useViewAction } from "../useViewAction";
import { PublishDialog } from "./PublishDialog";
import { bestText, creatorPlatformOf, draftText } from "./draft";

export interface PublishViewProps {
  snapshot: Snapshot;
  openAsset: (asset: AssetDocument) => void;
  refresh: () => Promise<void>;
  notice: (value: unknown) => void;
}

const extensionButton = "打开内置 V1.5 扩展文件夹";
const pickerSize = 30;

/** A loaded detail with the asset it belongs to, so one asset's texts never show under another. */
interface LoadedDetail {
  assetId: string;
  detail: AssetDetail;
}

export function PublishView({ snapshot, openAsset, refresh, notice }: PublishViewProps) {
  const assets = snapshot.assets;
  const accounts = snapshot.creatorAccounts ?? [];
  const drafts = snapshot.publishDrafts ?? [];
  const [selectedAssetId, setSelectedAssetId] = useState(() => assets[0]?.id ?? "");
  const [loaded, setLoaded] = useState<LoadedDetail | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const latestLoad = useRef(0);

  const selected = assets.find((a) => a.id === selectedAssetId) ?? assets[0];
  const selectedKey = selected ? selected.id + "\u0000" + selected.updatedAt : "";

  useEffect(() => {
    if (!selected) return;
    const request = ++latestLoad.current;
    const assetId = selected.id;
    loadDetail(assetId).then(
      (detail) => {
        // Only the newest request is kept: a slow answer for an asset no
        // longer selected would otherwise replace the right one.
        if (request === latestLoad.current) setLoaded({ assetId, detail });
      },
      () => {},
    );
    // The key names exactly the id and the change time.
  }, [selectedKey]);

  const detail = loaded && selected && loaded.assetId === selected.id ? loaded.detail : {};
  const best = selected ? bestText(selected, detail) : null;

  const { busy, run: runAction } = useViewAction(refresh, notice);

  const prefill = (draft: PublishDraft) =>
    runAction(async () => {
      await copyText(draftText(draft)).catch(() => {});
      await callOp("prepareCreatorDraft", {
        id: draft.id,
        ...(draft.assetId ? { assetId: draft.assetId } : {}),
        platform: draft.platform,
        publishType: draft.publishType,
        title: draft.title,
        body: draft.body,
        tags: draft.tags,
        aiDeclared: draft.aiDeclared,
        status: draft.status,
        revealMedia: false,
      });
      notice("已打开官方发布页并预填草稿（文案已复制）");
    });

  const copyDraft = (draft: PublishDraft) =>
    copyText(draftText(draft)).then(
      () => notice("已复制草稿全部内容"),
      (failure) => notice(failure),
    );

  return (
    <div>
      <div className="screen-head">
        <div>
          <h1>发布与账号</h1>
          <p>本地安全绑定三平台创作者账号（零密码、零 Cookie），过官方合规体检门后一键预填至官方草稿箱。</p>
        </div>
      </div>

      <section className="publish-section">
        <div className="line-heading">
          <h2>
            创作者账号矩阵 <span className="counter">{accounts.length}</span>
          </h2>
          <div className="button-row">
            <span className="hint">需加载 V1.5 浏览器扩展后，在官方创作者页点右上角「绑定当前账号」</span>
            <button
              type="button"
              disabled={busy}
              onClick={() => void runAction(() => openAndSay(extensionButton, () => callOp("openBundledExtension"), notice))}
            >
              {extensionButton}
            </button>
          </div>
        </div>
        <div className="account-grid">
          {creatorPlatforms.map((platform) => {
            const label = platformLabels[platform];
            const bound = accounts.filter((a) => a.platform === platform);
            return (
              <div key={platform} className="account-card">
                <div className="account-card-head">
                  <strong>{label}</strong>
                  <span className={bound.length > 0 ? "state online" : "state"}>
                    {bound.length > 0 ? "已绑 " + bound.length + " 个" : "未绑定"}
                  </span>
                </div>
                {bound.length > 0 ? (
                  <div className="account-list">
                    {bound.map((account) => (
                      <div key={account.id} className="account-item">
                        <div className="account-id">
                          <span>{account.nickname}</span>
                          {account.handle !== "" && <small>{account.handle}</small>}
                        </div>
                        <button
                          type="button"
                          disabled={busy}
                          onClick={() => void runAction(() => callOp("unbindCreatorAccount", { id: account.id }))}
                        >
                          解绑
                        </button>
                      </div>
                    ))}
                  </div>
                ) : (
                  <p className="muted">{"尚未同步 " + label + " 创作者公开资料。"}</p>
                )}
                <button
                  type="button"
                  disabled={busy}
                  onClick={() =>
                    void runAction(() =>
                      openAndSay(creatorCentreButton(platform), () => callOp("openCreatorCenter", { platform }), notice),
                    )
                  }
                >
                  <Icon name="link" size={14} />
                  {creatorCentreButton(platform)}
                </button>
              </div>
            );
          })}
        </div>
      </section>

      <section className="publish-section">
        <div className="line-heading">
          <h2>
            我的草稿箱 <span className="counter">{drafts.length}</span>
          </h2>
          <span className="hint">保存的二创/合规草稿永久留存在本地，支持随时复制、重新预填或标记已发</span>
        </div>
        {drafts.length === 0 ? (
          <p className="hint">
            还没有已保存草稿。可在下方选作品或在「拉片精修台 → AI 创作 / 合规体检」点击「预填到创作者草稿箱」存入。
          </p>
        ) : (
          <div className="draft-grid">
            {drafts.map((draft) => (
              <article key={draft.id} className="draft-card">
                <div className="draft-card-head">
                  <div>
                    <span className="pill">{labelOf(platformLabels, draft.platform)}</span>{" "}
                    <span className="pill">{draft.publishType === "image" ? "图文" : "视频"}</span>
                  </div>
                  <span className={draft.status === "published" ? "state online" : "state"}>
                    {draft.status === "published" ? "已发" : "待发布"}
                  </span>
                </div>
                <h3>{draft.title || "无标题草稿"}</h3>
                <div className="draft-preview">{draft.body || "（无正文）"}</div>
                {draft.tags.length > 0 && (
                  <div className="draft-tags">{draft.tags.map((tag) => "#" + tag).join(" ")}</div>
                )}
                <div className="button-row">
                  <button type="button" disabled={busy} onClick={() => void copyDraft(draft)}>
                    一键复制全部
                  </button>
                  <button type="button" className="primary" disabled={busy} onClick={() => void prefill(draft)}>
                    打开官方页预填
                  </button>
                  <button
                    type="button"
                    disabled={busy}
                    onClick={() =>
                      void runAction(() =>
                        callOp("markPublishDraftStatus", {
                          id: draft.id,
                          status: draft.status === "published" ? "ready" : "published",
                        }),
                      )
                    }
                  >
                    {draft.status === "published" ? "改为待发" : "标记已发"}
                  </button>
                  <button
                    type="button"
                    disabled={busy}
                    onClick={() => void runAction(() => callOp("deletePublishDraft", { id: draft.id }))}
                  >
                    删除
                  </button>
                </div>
              </article>
            ))}
          </div>
        )}
      </section>

      <section className="publish-section">
        <div className="line-heading">
          <h2>草稿箱一键预填</h2>
          <span className="hint">选择作品后自动带入二创稿/合规稿，经红线风控门核验后填入官方发布页</span>
        </div>
        {!selected || !best ? (
          <EmptyState
            title="暂无可发布素材"
            text="先在「爆款选品台」采集或导入素材，并在「拉片精修台」完成二创与合规体检。"
          />
        ) : (
          <div className="publish-workbench">
            <div className="publish-picker">
              {assets.slice(0, pickerSize).map((asset) => (
                <button
                  key={asset.id}
                  type="button"
                  className={asset.id === selected.id ? "chosen" : undefined}
                  onClick={() => setSelectedAssetId(asset.id)}
                >
                  <strong>{asset.title || "未命名素材"}</strong>
                  <small>
                    {labelOf(platformLabels, asset.platform) + " · " + labelOf(contentTypeLabels, asset.contentType)}
                  </small>
                </button>
              ))}
            </div>
            <div className="publish-preview">
              <div className="publish-preview-head">
                <h3>
                  <span className="pill">{labelOf(platformLabels, selected.platform)}</span>{" "}
                  {selected.title || "未命名素材"}
                </h3>
                <div className="button-row">
                  <button type="button" onClick={() => openAsset(selected)}>
                    去拉片二创 / 合规体检
                  </button>
                  <button type="button" className="primary" onClick={() => setDialogOpen(true)}>
                    <Icon name="send" size={14} />
                    预填到创作者草稿箱
                  </button>
                </div>
              </div>
              <div className="publish-meta-strip">
                <span>
                  文稿来源：<strong>{best.label}</strong>
                </span>
                <span>
                  本地原片：
                  <strong>
                    {selected.mediaLocalPath || (selected.localImages ?? []).length > 0 ? "已就绪（可自动定位拖入）" : "未下载"}
                  </strong>
                </span>
              </div>
              {best.text !== "" ? (
                <div className="creative-output">{best.text}</div>
              ) : (
                <p className="hint">该作品暂无文稿，点击「去拉片二创 / 合规体检」生成内容后再预填。</p>
              )}
            </div>
          </div>
        )}
      </section>

      {dialogOpen && selected && best && (
        <PublishDialog
          asset={selected}
          source={best.text}
          initial={creatorPlatformOf(selected.platform)}
          paired={snapshot.pairings.length > 0}
          close={() => setDialogOpen(false)}
          rewrite={() => {
            setDialogOpen(false);
            openAsset(selected);
          }}
          refresh={refresh}
          notice={notice}
        />
      )}
    </div>
  );
}
