// The right-hand column of the editor: the asset's texts by tab, the versions
// of its transcript, in-place revision, the glossary, transcription and
// polishing, and the exports. Every change of data goes through the editor's
// runner, so nothing here overlaps with the player panel's actions.
import { useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { cloudWorkflows } from "../../cloud/api";
import { callOp } from "../../core/client";
import { formatCount, formatDuration } from "../../core/format";
import { exportFormatLabels } from "../../core/labels";
import { stripMarkdown } from "../../core/markdown";
import type { AssetDetail, AssetDocument, Snapshot, TranscriptSegment, VersionDocument } from "../../core/types";
import { EmptyState } from "../../design/EmptyState";
import { Icon } from "../../design/Icon";
import { JianyingDraftBuilder } from "../../integrations/jianying";
import type { ExportFormat } from "../../writers/types";
import { CreativePanel } from "../creative/CreativePanel";
import { ExportDialog, noTimecodeTip } from "./ExportDialog";
import { GlossaryDialog } from "./GlossaryDialog";
import { exportAsset } from "../../core/exports";
import { inlineDiff } from "./inlineDiff";
import {
  canRevisit,
  commentLines,
  hasNoteTab,
  isImageNote,
  isTimed,
  ocrUnderSegment,
  ocrWithText,
  previousText,
  replaceAllLiteral,
  tagLine,
  versionText,
  type ScriptTab,
  type ScriptView,
} from "./scriptModel";

export interface EditingSegment {
  seq: number;
  text: string;
}

export interface ScriptPanelProps {
  asset: AssetDocument;
  snapshot: Snapshot;
  detail: AssetDetail;
  view: ScriptView;
  tab: ScriptTab;
  selectTab: (tab: ScriptTab) => void;
  selectVersion: (id: string) => void;
  editing: EditingSegment | null;
  setEditing: (editing: EditingSegment | null) => void;
  busyLabel: string;
  shellBusy: boolean;
  saveStatus: string;
  setSaveStatus: (text: string) => void;
  showImage: (frameIndex: number) => void;
  /** The editor's runner; false when another action was running and this one was dropped. */
  runAction: (label: string, action: () => Promise<void>) => Promise<boolean>;
  run: (label: string, action: () => Promise<void>) => Promise<void>;
  /** Replaces the running action's label while the editor is shown. */
  progress: (text: string) => void;
  isShown: () => boolean;
  seek: (ms: number) => void;
  copy: (text: string, done: string) => void;
  refresh: () => Promise<void>;
  notice: (value: unknown) => void;
  mediaDurationMs: number;
  landscape: boolean;
}

const tabLabels: [ScriptTab, string][] = [
  ["note", "笔记正文"],
  ["raw", "原始逐字稿"],
  ["ai", "AI 精修稿"],
  ["diff", "差异对比"],
  ["create", "AI 创作"],
  ["audit", "合规体检"],
  ["comments", "评论区"],
];

const emptyTitles: Partial<Record<ScriptTab, string>> = {
  raw: "还没有逐字稿",
  diff: "还没有可对比的版本",
  ai: "还没有 AI 精修稿",
};

const quickFormats: ExportFormat[] = ["srt", "xlsx", "docx", "md"];

export function ScriptPanel(props: ScriptPanelProps) {
  const { asset, snapshot, detail, view, tab, editing, busyLabel, notice } = props;
  const { shown, segments } = view;
  const [exportOpen, setExportOpen] = useState(false);
  const [glossaryOpen, setGlossaryOpen] = useState(false);
  const [glossaryWrong, setGlossaryWrong] = useState("");
  const [glossaryRight, setGlossaryRight] = useState("");
  const committing = useRef(false);
  const composing = useRef(false);

  const busy = busyLabel !== "";
  const imageNote = isImageNote(asset);
  const description = stripMarkdown(asset.descText);
  const tags = tagLine(asset);
  const transcribeLabel = imageNote ? "识别图片文字（OCR）" : "开始转写";
  const ocrText = ocrWithText(detail.ocr);

  /** Stores new texts for the base's lines as a manual revision of it. */
  const saveRevision = async (next: TranscriptSegment[], base: VersionDocument) => {
    await callOp("saveVersion", {
      assetId: asset.id,
      kind: "manual_edit",
      engineName: "人工校订",
      parentVersionId: base.id,
      segments: base.segments.length > 0 ? next : [],
      fullText: next.map((s) => s.text).join("\n"),
    });
    if (!props.isShown()) return;
    props.selectVersion("");
    props.setSaveStatus("已自动保存");
  };

  const commit = async () => {
    if (!shown || !editing || committing.current) return;
    const edited = editing;
    const base = shown;
    const line = segments.find((s) => s.seq === edited.seq);
    if (!line || line.text === edited.text) {
      props.setEditing(null);
      return;
    }
    committing.current = true;
    try {
      await props.runAction("保存中", async () => {
        await saveRevision(
          segments.map((s) => (s.seq === edited.seq ? { ...s, text: edited.text } : s)),
          base,
        );
        if (props.isShown()) props.setEditing(null);
      });
    } finally {
      committing.current = false;
    }
  };

  const onEditKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey) return;
    // An input method confirms its candidate with Enter; that Enter is not ours.
    if (composing.current || event.nativeEvent.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    event.currentTarget.blur();
  };

  const openGlossary = (wrong: string) => {
    setGlossaryWrong(wrong);
    setGlossaryRight("");
    setGlossaryOpen(true);
  };

  const saveGlossary = () =>
    props.run("保存热词", async () => {
      const wrong = glossaryWrong.trim();
      const right = glossaryRight.trim();
      if (wrong === "" || right === "" || wrong === right) throw "请输入不同的原词和替换词";
      await callOp("glossary", { wrong, right });
      if (shown && segments.some((s) => s.text.includes(wrong))) {
        await saveRevision(
          segments.map((s) => ({ ...s, text: replaceAllLiteral(s.text, wrong, right) })),
          shown,
        );
      }
      if (props.isShown()) setGlossaryOpen(false);
      notice("行业热词已保存");
    });

  const onTranscriptMenu = (event: MouseEvent) => {
    if (editing || tab === "diff") return;
    const selected = (window.getSelection()?.toString() ?? "").trim();
    if (selected === "" || !versionText(shown).includes(selected)) return;
    event.preventDefault();
    openGlossary(selected);
  };

  const transcribe = () =>
    props.run("转写中", async () => {
      await cloudWorkflows().transcribe(asset, props.progress);
      if (props.isShown()) props.selectTab("raw");
    });

  const polish = () => {
    const source = view.newestRaw;
    if (!source) return;
    void props.run("精修中", async () => {
      await cloudWorkflows().polishAsset(
        asset,
        source,
        snapshot.glossary.map((entry) => entry.right),
      );
      if (props.isShown()) props.selectTab("ai");
    });
  };

  const exportFormat = (format: ExportFormat) => {
    setExportOpen(false);
    const version = shown;
    if (!version) return;
    void props.run("导出中", async () => {
      // The path is not repeated: the user just chose it. A cancelled dialog exported nothing.
      const saved = await exportAsset(asset, detail, version, format);
      if (saved !== null) notice("已导出「" + exportFormatLabels[format] + "」");
    });
  };

  const exportJianying = () => {
    setExportOpen(false);
    void props.run("导出剪映草稿", async () => {
      const draft = JianyingDraftBuilder({
        title: asset.title,
        segments,
        videoPath: asset.contentType === "video" ? asset.mediaLocalPath : null,
        durationMs: asset.durationMs ?? props.mediaDurationMs,
        draftId: crypto.randomUUID(),
        nowMs: Date.now(),
        platformOs: navigator.platform.startsWith("Win") ? "windows" : "mac",
        landscape: props.landscape,
      });
      const saved = await callOp("saveJianyingDraft", { ...draft, assetId: asset.id, reportMedia: true });
      if (saved === null) return;
      const path = typeof saved === "string" ? saved : saved.path;
      const hasVideo = typeof saved === "object" && saved.hasVideo === true;
      notice((hasVideo ? "剪映草稿已保存至 " : "无本地原片，纯字幕草稿已保存至 ") + path);
    });
  };

  const openOriginalPage = () => {
    callOp("openOriginalPage", { assetId: asset.id }).catch(notice);
  };

  const copyAll = () => {
    if (tab === "note") props.copy(description || asset.title, "已复制内容");
    else if (tab === "comments") props.copy(commentLines(detail.comments), "已复制内容");
    else props.copy(versionText(shown), "已复制内容");
  };

  const creative = tab === "create" || tab === "audit";
  const locked = busy || editing !== null;

  const tabButton = ([id, label]: [ScriptTab, string]) => {
    if (id === "note" && !hasNoteTab(asset)) return null;
    const text = id === "comments" && detail.comments.length > 0 ? label + " (" + detail.comments.length + ")" : label;
    return (
      <button
        key={id}
        type="button"
        aria-pressed={tab === id}
        className={id === "create" || id === "audit" ? "v15-tab" : undefined}
        disabled={locked}
        onClick={() => props.selectTab(id)}
      >
        {id === "create" && <Icon name="spark" size={13} />}
        {id === "audit" && <Icon name="shield" size={13} />}
        {text}
      </button>
    );
  };

  const stamp = (segment: TranscriptSegment, i: number) => {
    const block = imageNote ? ocrText[i] : undefined;
    if (block) {
      return (
        <button type="button" className="stamp" title="跳至此图" onClick={() => props.showImage(block.frameIndex)}>
          {"图 " + (block.frameIndex + 1)}
        </button>
      );
    }
    const timed = isTimed(segment);
    return (
      <button
        type="button"
        className="stamp"
        title={timed ? "跳至此时间" : "无时间码"}
        disabled={!timed}
        onClick={() => props.seek(segment.startMs)}
      >
        {timed ? formatDuration(segment.startMs) : "—"}
      </button>
    );
  };

  const lineText = (segment: TranscriptSegment, i: number) => {
    if (editing && editing.seq === segment.seq) {
      return (
        <textarea
          aria-label="校订句子"
          autoFocus
          value={editing.text}
          onChange={(event) => props.setEditing({ seq: segment.seq, text: event.target.value })}
          onCompositionStart={() => {
            composing.current = true;
          }}
          onCompositionEnd={() => {
            composing.current = false;
          }}
          onKeyDown={onEditKey}
          onBlur={() => void commit()}
        />
      );
    }
    if (tab === "diff" && shown) {
      const d = inlineDiff(stripMarkdown(previousText(shown, view.parent, segment, i)), stripMarkdown(segment.text));
      return (
        <p>
          {d.prefix}
          <del>{d.removed}</del>
          <ins>{d.added}</ins>
          {d.suffix}
        </p>
      );
    }
    return <p>{stripMarkdown(segment.text)}</p>;
  };

  const transcript = (
    <div className="transcript" onContextMenu={onTranscriptMenu}>
      {segments.map((segment, i) => (
        <div
          key={segment.seq + ":" + i}
          className={segment === view.current ? "segment current" : "segment"}
          data-seq={segment.seq}
        >
          {stamp(segment, i)}
          <div className="seg-main">
            {lineText(segment, i)}
            {ocrUnderSegment(detail.ocr, segments, i).map((block) => (
              <div key={block.frameIndex} className="ocr-row">
                {"画面文字 · " + block.text}
              </div>
            ))}
          </div>
          {tab !== "diff" && editing === null && (
            <button
              type="button"
              className="edit-line"
              aria-label={"校订第 " + (i + 1) + " 句"}
              disabled={busy}
              onClick={() => props.setEditing({ seq: segment.seq, text: segment.text })}
            >
              <Icon name="edit" size={14} />
            </button>
          )}
        </div>
      ))}
      {detail.ocr
        .filter((block) => block.timestampMs === null)
        .map((block) => (
          <div key={"image-" + block.frameIndex} className="ocr-row">
            {"图片 " + (block.frameIndex + 1) + " · " + block.text}
          </div>
        ))}
    </div>
  );

  let body;
  if (creative) {
    body = (
      <CreativePanel
        asset={asset}
        detail={detail}
        snapshot={snapshot}
        audit={tab === "audit"}
        busy={busy || props.shellBusy}
        run={props.run}
        goAudit={() => props.selectTab("audit")}
        refresh={props.refresh}
        notice={notice}
      />
    );
  } else if (tab === "note") {
    body = (
      <div className="note-body">
        <div className="note-head">
          <span>{asset.authorName || "未知作者"}</span>
          {description !== "" && (
            <button type="button" onClick={() => props.copy(description, "已复制正文")}>
              复制正文
            </button>
          )}
        </div>
        <h3>{asset.title || "未命名素材"}</h3>
        <p>{description || "该作品暂无文字正文，可点击下方按钮识别图片/语音中的文字。"}</p>
        {tags !== "" && <p>{tags}</p>}
        <div className="note-actions">
          <button type="button" className="primary" disabled={busy} onClick={() => void transcribe()}>
            {busyLabel || transcribeLabel}
          </button>
        </div>
      </div>
    );
  } else if (tab === "comments") {
    body =
      detail.comments.length > 0 ? (
        <div className="comment-list">
          <div className="note-head">
            <span>{"已同步 " + detail.comments.length + " 条评论"}</span>
            <button type="button" onClick={() => props.copy(commentLines(detail.comments), "已复制全部评论")}>
              复制全部评论
            </button>
          </div>
          {detail.comments.map((comment) => (
            <div key={comment.id} className="comment-item">
              <header>
                <span>{comment.authorName}</span>
                <span>{formatCount(comment.likes) + " 赞"}</span>
              </header>
              <p>{comment.content}</p>
            </div>
          ))}
        </div>
      ) : (
        <div className="editor-empty">
          <EmptyState
            title="尚未同步到评论内容"
            text="在原作品页展开滚动评论区并用扩展采集，即可在此查看和复制热门评论。"
            action="link"
            {...(canRevisit(asset) ? { label: "打开原作品页采评论", onClick: openOriginalPage } : {})}
          />
        </div>
      );
  } else {
    const idleLabel = tab === "raw" ? transcribeLabel : "生成精修稿";
    body = (
      <>
        <div className="version-bar">
          {view.list.length > 0 ? (
            <select
              aria-label="文稿版本"
              value={shown?.id ?? ""}
              disabled={locked}
              onChange={(event) => props.selectVersion(event.target.value)}
            >
              {view.list.map((version) => (
                <option key={version.id} value={version.id}>
                  {"版本 " + version.versionNo + " · " + version.engineName}
                </option>
              ))}
            </select>
          ) : (
            <span>暂无版本</span>
          )}
          {tab !== "raw" && view.newestRaw && (
            <button type="button" disabled={locked} onClick={polish}>
              生成精修稿
            </button>
          )}
        </div>
        {shown ? (
          transcript
        ) : (
          <div className="editor-empty">
            <EmptyState
              title={emptyTitles[tab] ?? ""}
              text={
                tab === "raw"
                  ? "转写后可按时间码回看片段并校订。"
                  : view.newestRaw
                    ? "基于已有逐字稿生成一份独立版本。"
                    : "先生成原始逐字稿。"
              }
            />
            <button
              type="button"
              className="primary"
              disabled={busy || (tab !== "raw" && !view.newestRaw)}
              onClick={() => (tab === "raw" ? void transcribe() : polish())}
            >
              {busyLabel || idleLabel}
            </button>
            {detail.ocr.map((block) => (
              <div key={block.frameIndex} className="ocr-row">
                {"画面文字 · " + block.text}
              </div>
            ))}
          </div>
        )}
      </>
    );
  }

  const status = busyLabel || (editing ? "编辑中 · 离开句子时保存" : props.saveStatus || "已同步至本机");

  return (
    <section className="script-panel">
      <div className="script-head">
        <div className="pills">{tabLabels.map(tabButton)}</div>
        {!creative && (
          <div className="script-actions">
            <button type="button" className="mint" disabled={locked} onClick={() => openGlossary("")}>
              <Icon name="correct" size={15} />
              热词库
            </button>
            <button
              type="button"
              className="icon-btn"
              aria-label="复制全文"
              title="复制全文"
              disabled={!shown && description === ""}
              onClick={copyAll}
            >
              <Icon name="copy" size={15} />
            </button>
            <button type="button" className="primary" disabled={!shown || busy} onClick={() => setExportOpen(true)}>
              <Icon name="down" size={13} />
              导出
            </button>
          </div>
        )}
      </div>
      {body}
      <div className="script-footer">
        <span role="status">{status}</span>
        {!creative && (
          <div className="button-row">
            {quickFormats.map((format) => {
              const untimed = format === "srt" && !view.timed;
              return (
                <button
                  key={format}
                  type="button"
                  disabled={!shown || busy || untimed}
                  title={untimed ? noTimecodeTip : undefined}
                  onClick={() => exportFormat(format)}
                >
                  {exportFormatLabels[format]}
                </button>
              );
            })}
          </div>
        )}
      </div>
      {exportOpen && (
        <ExportDialog
          timed={view.timed}
          jianyingAllowed={view.timed || (asset.contentType === "video" && Boolean(asset.mediaLocalPath))}
          exportFormat={exportFormat}
          exportJianying={exportJianying}
          close={() => setExportOpen(false)}
        />
      )}
      {glossaryOpen && (
        <GlossaryDialog
          entries={snapshot.glossary}
          wrong={glossaryWrong}
          right={glossaryRight}
          setWrong={setGlossaryWrong}
          setRight={setGlossaryRight}
          busy={busy}
          submit={() => void saveGlossary()}
          close={() => setGlossaryOpen(false)}
        />
      )}
    </section>
  );
}
