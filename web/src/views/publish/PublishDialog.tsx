// Turns one asset's text into a publish draft: the user checks the texts and
// the compliance hits, then saves the draft to the local draft box, or saves
// it, stages it for the browser extension and opens the platform's page.
import { useMemo, useRef, useState } from "react";
import { checkCompliance } from "../../compliance";
import { callOp } from "../../core/client";
import { copyText } from "../../core/clipboard";
import { platformLabels } from "../../core/labels";
import { stripMarkdown } from "../../core/markdown";
import type { AssetDocument, CreatorPlatform, PublishType } from "../../core/types";
import { Modal } from "../../design/Modal";
import { deriveDraftTitle, draftProblems, hashtagLine, initialTagText, splitTags } from "./draft";

export interface PublishDialogProps {
  asset: AssetDocument;
  /** The caller's best text of the asset. */
  source: string;
  initial: CreatorPlatform;
  /** A browser extension is paired. */
  paired: boolean;
  close: () => void;
  /** Back to the compliance rewriting. */
  rewrite: () => void;
  refresh?: () => Promise<void>;
  notice: (value: unknown) => void;
}

const creatorPlatformLabels: Record<CreatorPlatform, string> = {
  douyin: platformLabels.douyin,
  xiaohongshu: platformLabels.xiaohongshu,
  wechat_channels: platformLabels.wechat_channels,
};
const publishTypeLabels: Record<PublishType, string> = { video: "视频", image: "图文" };
const savedMessage = "草稿已存入『发布与账号 → 我的草稿箱』，可随时查看/复制/预填";

export function PublishDialog({ asset, source, initial, paired, close, rewrite, refresh, notice }: PublishDialogProps) {
  const [start] = useState(() => {
    const body = stripMarkdown(source);
    return { body, title: deriveDraftTitle(asset.title, body), tagText: initialTagText(asset.tags ?? [], body) };
  });
  const [platform, setPlatform] = useState<CreatorPlatform>(initial);
  const [publishType, setPublishType] = useState<PublishType>(asset.contentType === "image_note" ? "image" : "video");
  const [title, setTitle] = useState(start.title);
  const [body, setBody] = useState(start.body);
  const [tagText, setTagText] = useState(start.tagText);
  const [revealMedia, setRevealMedia] = useState(false);
  const [aiDeclared, setAiDeclared] = useState(true);
  const [redConfirmed, setRedConfirmed] = useState(false);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);

  const tags = useMemo(() => splitTags(tagText), [tagText]);
  const hashtags = hashtagLine(tags);
  const hits = useMemo(
    () => checkCompliance({ title, descText: body + "\n" + hashtags }, platform).hits,
    [title, body, hashtags, platform],
  );
  const redHits = hits.filter((hit) => hit.level === "red");
  const problems = draftProblems(title, body, tags);
  const blocked = problems.length > 0 || (redHits.length > 0 && !redConfirmed);

  // The confirmation covers the texts as they stand: any edit withdraws it.
  const edit =
    <T,>(set: (value: T) => void) =>
    (value: T) => {
      set(value);
      setRedConfirmed(false);
    };

  const save = async (open: boolean) => {
    if (blocked || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    try {
      const copied = await copyText([title, body, hashtags].filter((part) => part !== "").join("\n")).then(
        () => true,
        () => false,
      );
      const draft = { platform, publishType, title, body, tags, assetId: asset.id, aiDeclared };
      if (open) {
        const { revealed } = await callOp("prepareCreatorDraft", { ...draft, revealMedia });
        await refresh?.();
        notice(
          savedMessage +
            "。已打开官方发布页。" +
            (paired ? "" : "请先在设置页配对扩展，再刷新发布页。") +
            (copied ? "文案已复制，可直接粘贴。" : "剪贴板不可用。") +
            (revealMedia && !revealed ? "未能定位原片。" : ""),
        );
      } else {
        await callOp("savePublishDraft", draft);
        await refresh?.();
        notice(savedMessage);
      }
      close();
    } catch (failure) {
      notice(failure);
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const bannerClass = redHits.length > 0 ? "danger" : hits.length > 0 ? "warn" : "clean";

  return (
    <Modal title="预填到创作者草稿箱" close={close}>
      <fieldset className="draft-form" disabled={saving}>
        <ChoiceField label="草稿平台" value={platform} labels={creatorPlatformLabels} choose={edit(setPlatform)} />
        <ChoiceField label="发布形态" value={publishType} labels={publishTypeLabels} choose={edit(setPublishType)} />
        <label className="field">
          <span>草稿标题</span>
          <input value={title} onChange={(e) => edit(setTitle)(e.target.value)} />
        </label>
        <label className="field">
          <span>草稿正文</span>
          <textarea rows={6} value={body} onChange={(e) => edit(setBody)(e.target.value)} />
        </label>
        <label className="field">
          <span>话题标签</span>
          <input
            value={tagText}
            placeholder="空格分隔，自动加 #"
            onChange={(e) => edit(setTagText)(e.target.value)}
          />
        </label>
        <div className="check-stack">
          <label className="check-row">
            <input
              type="checkbox"
              checked={revealMedia}
              onChange={(e) => edit(setRevealMedia)(e.target.checked)}
            />
            同时在文件夹中定位本地原片
          </label>
          <label className="check-row">
            <input type="checkbox" checked={aiDeclared} onChange={(e) => edit(setAiDeclared)(e.target.checked)} />
            提醒我勾选 AI 生成内容声明
          </label>
        </div>
      </fieldset>
      {problems.length > 0 && (
        <ul className="alert-list" role="alert">
          {problems.map((problem) => (
            <li key={problem}>{problem}</li>
          ))}
        </ul>
      )}
      <div className={"audit-banner " + bannerClass}>
        {"合规体检命中 " + hits.length + " 项，其中红线 " + redHits.length + " 项。"}
      </div>
      {redHits.length > 0 && (
        <div className="risk red" role="alert">
          <strong>请先核对红线</strong>
          {redHits.map((hit) => (
            <div key={hit.field + hit.index + hit.term}>{hit.term + " · " + hit.source}</div>
          ))}
          <div className="button-row">
            <button type="button" onClick={rewrite}>
              返回做 AI 合规改写
            </button>
          </div>
          <label className="check-row">
            <input
              type="checkbox"
              checked={redConfirmed}
              disabled={saving}
              onChange={(e) => setRedConfirmed(e.target.checked)}
            />
            我已核对主观语境与资质，确认继续预填
          </label>
        </div>
      )}
      <div className="modal-actions">
        <button type="button" onClick={close}>
          取消
        </button>
        <button type="button" disabled={saving || blocked} onClick={() => void save(false)}>
          仅存到Marrowlake草稿箱
        </button>
        <button type="button" className="primary" disabled={saving || blocked} onClick={() => void save(true)}>
          存草稿并打开官方发布页
        </button>
      </div>
    </Modal>
  );
}

function ChoiceField<T extends string>(props: { label: string; value: T; labels: Record<T, string>; choose: (value: T) => void }) {
  return (
    <label className="field">
      <span>{props.label}</span>
      <select value={props.value} onChange={(e) => props.choose(e.target.value as T)}>
        {(Object.keys(props.labels) as T[]).map((key) => (
          <option key={key} value={key}>
            {props.labels[key]}
          </option>
        ))}
      </select>
    </label>
  );
}
