// The AI creation panel shown under the script panel's "create" and "audit"
// tabs of the transcript editor: AI analyses and rewrites of one asset, the
// brand personas behind the rewrites, and the compliance audit with its
// one-click compliance rewrite.
import { useMemo, useState } from "react";
import { cloudWorkflows } from "../../cloud/api";
import type { PolishRequest } from "../../cloud/api";
import { checkCompliance } from "../../compliance";
import { callOp } from "../../core/client";
import { copyText } from "../../core/clipboard";
import { saveExportBytes } from "../../core/exportBytes";
import type { AssetDetail, AssetDocument, CreatorPlatform, PersonaProfile, Snapshot } from "../../core/types";
import { safeFileStem } from "../../writers";
import { PublishDialog } from "../publish/PublishDialog";
import { creatorPlatformOf, newestEditedVersion, newestMachineVersion } from "../publish/draft";
import {
  auditList,
  commentTexts,
  creationModes,
  cutUtf16,
  latestAnalysis,
  personaFieldUnits,
  personaFormInUse,
  personaInUse,
  personaTotalUnits,
  personaUnits,
  pickBaseVersion,
  prefillText,
  sentLimit,
  targetPlatformLabels,
  timedTranscript,
  workingText,
  type CreationMode,
} from "./creativeText";

export interface CreativePanelProps {
  asset: AssetDocument;
  detail: AssetDetail | null;
  snapshot: Snapshot;
  /** True under the "audit" tab. */
  audit: boolean;
  busy: boolean;
  /** The editor's single-flight action runner: shows the label, reloads on success, reports failures. */
  run: (label: string, action: () => Promise<void>) => Promise<void>;
  goAudit: () => void;
  refresh: () => Promise<void>;
  notice: (value: unknown) => void;
}

const emptyDetail: AssetDetail = { versions: [], ocr: [], analyses: [], comments: [] };
const personaDimensions = [
  { key: "audience", label: "受众" },
  { key: "tone", label: "语气" },
  { key: "taboo", label: "禁忌" },
] as const;
const polishInstruction =
  "请将下面这段创作者人设与产品卖点润色为精炼、可直接用于短视频口播二创的 260 字以内中文人设简介（保留核心事实，不要加标题和多余客套）：";
const complianceEngine = "AI 合规改写";

function blank(text: string | undefined): boolean {
  return (text ?? "").trim() === "";
}

export function CreativePanel({ asset, detail, snapshot, audit, busy, run, goAudit, refresh, notice }: CreativePanelProps) {
  const [mode, setMode] = useState<CreationMode>("breakdown");
  const [platform, setPlatform] = useState<CreatorPlatform>(() => creatorPlatformOf(asset.platform));
  const [selectedId, setSelectedId] = useState("");
  const [form, setForm] = useState<PersonaProfile>({ name: "" });
  const [dialogOpen, setDialogOpen] = useState(false);

  const current = detail ?? emptyDetail;
  const versions = current.versions;
  const personas = snapshot.personas ?? [];
  const saved = selectedId === "" ? undefined : personas.find((p) => p.id === selectedId)?.profile;
  const persona = mode === "rewrite" ? personaInUse(form, saved) : null;

  const latestRewrite = latestAnalysis(current, "rewrite");
  const working = workingText(audit, latestRewrite, versions, asset);
  const source = audit
    ? working
    : mode === "comment_cluster"
      ? asset.title
      : mode === "chapters"
        ? timedTranscript(versions, asset)
        : working;
  const sent = cutUtf16(source, sentLimit(audit ? "audit" : mode, platform, persona));
  const comments = commentTexts(current.comments ?? [], platform, sent.length);
  const edited = newestEditedVersion(versions);
  const modeLabel = creationModes.find((m) => m.key === mode)?.label ?? "";
  const result = audit ? "" : latestAnalysis(current, mode);

  const report = useMemo(() => {
    if (!audit) return null;
    const machine = newestMachineVersion(versions);
    const assetReport = checkCompliance(
      {
        title: asset.title,
        descText: asset.descText,
        transcriptText: machine?.fullText,
        polishedText: edited?.fullText,
        ocrText: current.ocr.map((block) => block.text).join("\n"),
      },
      platform,
    );
    const rewriteReport = checkCompliance({ polishedText: latestRewrite }, platform);
    return { list: auditList(assetReport.hits, rewriteReport.hits), checklist: assetReport.checklist ?? [] };
  }, [audit, asset.title, asset.descText, versions, edited, current.ocr, latestRewrite, platform]);

  const personaSize = personaUnits(form);

  const generate = () =>
    run("AI 生成中", async () => {
      if (audit) {
        const answer = await cloudWorkflows().createText(asset.id, {
          mode: "compliance_polish",
          transcriptText: sent,
          targetPlatform: platform,
        });
        let base = pickBaseVersion(versions, latestRewrite, working);
        if (!base) {
          const fromRewrite = latestRewrite !== "";
          const stored = await callOp("saveVersion", {
            assetId: asset.id,
            kind: fromRewrite ? "ai_polished" : "manual_edit",
            engineName: fromRewrite ? "人设二创" : "合规改写前原稿",
            segments: [],
            fullText: working,
          });
          base = stored.versions[stored.versions.length - 1];
        }
        await callOp("saveVersion", {
          assetId: asset.id,
          kind: "ai_polished",
          engineName: complianceEngine,
          segments: [],
          fullText: answer,
          ...(base ? { parentVersionId: base.id } : {}),
        });
        notice("已保存独立合规稿，可在 AI 精修稿中查看。");
        return;
      }
      const request: Omit<PolishRequest, "idempotencyKey"> = { mode, transcriptText: sent, targetPlatform: platform };
      if (mode === "rewrite" && persona) {
        // An edited form is saved first, so the persona sent is one the user keeps.
        if (personaFormInUse(form, saved)) {
          const id = await callOp("savePersona", selectedId === "" ? { persona: form } : { id: selectedId, persona: form });
          setSelectedId(id);
          // The select lists it even when the AI call then fails.
          await refresh();
        }
        request.persona = persona;
      }
      if (mode === "comment_cluster") request.comments = comments;
      const answer = await cloudWorkflows().createText(asset.id, request);
      await callOp("saveAnalysis", { assetId: asset.id, kind: mode, content: answer });
      notice("已保存分析结果");
    });

  const polishPersona = () =>
    run("AI 润色人设", async () => {
      const joined = [form.name, form.product, form.audience, form.tone, form.taboo]
        .filter((field): field is string => typeof field === "string" && field !== "")
        .join("；");
      if (blank(joined)) throw "请先输入人设名称或简介";
      const answer = await cloudWorkflows().createText(asset.id, {
        mode: "polish",
        transcriptText: polishInstruction + "\n" + joined,
      });
      setForm((f) => ({ ...f, product: cutUtf16(answer.trim(), personaFieldUnits) }));
      notice("人设简介已由 AI 润色，点击「保存人设」生效");
    });

  const savePersona = () =>
    run("保存人设", async () => {
      const id = await callOp("savePersona", selectedId === "" ? { persona: form } : { id: selectedId, persona: form });
      setSelectedId(id);
      notice("已保存人设「" + form.name.trim() + "」");
    });

  const deletePersona = () =>
    run("删除人设", async () => {
      await callOp("deletePersona", { id: selectedId });
      setSelectedId("");
      setForm({ name: "" });
    });

  const choosePersona = (id: string) => {
    setSelectedId(id);
    const profile = personas.find((p) => p.id === id)?.profile;
    setForm(profile ? { ...profile } : { name: "" });
  };

  const copyResult = () =>
    copyText(result).then(
      () => notice("已复制"),
      (failure) => notice(failure),
    );

  const exportResult = async () => {
    try {
      const name = safeFileStem(asset.title, 48) + "-" + modeLabel + ".md";
      const path = await saveExportBytes(name, new TextEncoder().encode(result));
      if (path) notice("已保存到 " + path);
    } catch (failure) {
      notice(failure);
    }
  };

  const openOriginalPage = () => callOp("openOriginalPage", { assetId: asset.id }).catch((failure) => notice(failure));

  const generateDisabled =
    busy ||
    (sent === "" && (audit || mode !== "comment_cluster")) ||
    (!audit && mode === "rewrite" && !persona) ||
    (!audit && mode === "comment_cluster" && comments.length === 0);

  const field = (key: keyof PersonaProfile) => ({
    value: form[key] ?? "",
    maxLength: personaFieldUnits,
    onChange: (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value })),
  });

  return (
    <div className="creative-panel">
      <div className="creative-bar">
        {!audit && (
          <div className="pills">
            {creationModes.map((m) => (
              <button key={m.key} type="button" aria-pressed={mode === m.key} onClick={() => setMode(m.key)}>
                {m.label}
              </button>
            ))}
          </div>
        )}
        <label className="inline-select">
          目标平台{" "}
          <select value={platform} onChange={(e) => setPlatform(e.target.value as CreatorPlatform)}>
            {(Object.keys(targetPlatformLabels) as CreatorPlatform[]).map((p) => (
              <option key={p} value={p}>
                {targetPlatformLabels[p]}
              </option>
            ))}
          </select>
        </label>
      </div>

      {report && <AuditReport list={report.list} checklist={report.checklist} />}

      {!audit && mode === "rewrite" && (
        <div className="persona-card">
          <div className="persona-head">
            <label className="inline-select">
              品牌人设{" "}
              <select value={selectedId} onChange={(e) => choosePersona(e.target.value)}>
                <option value="">新建人设</option>
                {personas.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.profile.name}
                  </option>
                ))}
              </select>
            </label>
            <div className="button-row">
              <button type="button" disabled={busy || (blank(form.name) && blank(form.product))} onClick={polishPersona}>
                AI 润色人设
              </button>
              {selectedId !== "" && (
                <button type="button" disabled={busy} onClick={deletePersona}>
                  删除人设
                </button>
              )}
              <button
                type="button"
                className="primary"
                disabled={busy || blank(form.name) || personaSize > personaTotalUnits}
                onClick={savePersona}
              >
                保存人设
              </button>
            </div>
          </div>
          <div className="persona-grid">
            <label className="field">
              <span>名称</span>
              <input placeholder="如：AI效率博主 / 实体店老板" {...field("name")} />
            </label>
            <label className="field wide">
              <span>人设与产品描述</span>
              <textarea
                rows={3}
                aria-label="产品"
                placeholder="直接写你是谁、卖什么、给谁看、口播风格与禁用词，写完可点上方「AI 润色人设」一键整理"
                {...field("product")}
              />
            </label>
          </div>
          <details className="advanced-persona">
            <summary>展开细分维度（受众 / 语气 / 禁忌，选填）</summary>
            <div className="persona-grid">
              {personaDimensions.map((d) => (
                <label key={d.key} className="field">
                  <span>{d.label}</span>
                  <input {...field(d.key)} />
                </label>
              ))}
            </div>
          </details>
        </div>
      )}

      {!audit && mode === "comment_cluster" && (
        <div className="button-row">
          <span className="hint">{"本次分析 " + comments.length + " 条评论"}</span>
          {comments.length === 0 &&
            (asset.platform === "douyin" || asset.platform === "xiaohongshu") &&
            asset.workId !== "" && (
              <button type="button" onClick={() => void openOriginalPage()}>
                打开原作品页采评论
              </button>
            )}
        </div>
      )}

      {source.length > sent.length && (
        <p className="hint">{"本次仅发送前 " + sent.length + " 个字符，原文保留完整。"}</p>
      )}

      <div className="button-row">
        <button type="button" className="primary" disabled={generateDisabled} onClick={() => void generate()}>
          {audit ? "一键 AI 合规改写" : "生成" + modeLabel}
        </button>
        {(audit || mode === "rewrite") && (
          <button type="button" onClick={() => setDialogOpen(true)}>
            预填到创作者草稿箱
          </button>
        )}
      </div>

      {!audit && result !== "" && (
        <section className="creative-result">
          <pre className="creative-output">{result}</pre>
          <div className="button-row">
            <button type="button" onClick={() => void copyResult()}>
              复制结果
            </button>
            <button type="button" onClick={() => void exportResult()}>
              导出 Markdown
            </button>
            {mode === "rewrite" && (
              <button type="button" className="primary" onClick={goAudit}>
                检查二创稿合规性
              </button>
            )}
          </div>
        </section>
      )}

      {dialogOpen && (
        <PublishDialog
          asset={asset}
          source={prefillText(audit, edited, latestRewrite, working)}
          initial={platform}
          paired={snapshot.pairings.length > 0}
          close={() => setDialogOpen(false)}
          rewrite={() => {
            setDialogOpen(false);
            goAudit();
          }}
          refresh={refresh}
          notice={notice}
        />
      )}
    </div>
  );
}

function AuditReport({ list, checklist }: { list: ReturnType<typeof auditList>; checklist: readonly string[] }) {
  const red = list.filter((entry) => entry.hit.level === "red").length;
  const all = list.length;
  const [bannerClass, bannerText] =
    red > 0
      ? ["danger", "发现 " + red + " 项高危红线，共 " + all + " 项需核对"]
      : all > 0
        ? ["warn", "共 " + all + " 项风险提示，建议核对后发布"]
        : ["clean", "体检清洁 · 未命中内置官方规则"];
  return (
    <>
      <div className={"audit-banner " + bannerClass}>
        <strong>{bannerText}</strong>
        <span>规则依据：三平台官方规范与《广告法》</span>
      </div>
      <section className="creative-section">
        <h3>需核对的表达</h3>
        {all === 0 ? (
          <p className="hint">未命中内置规则，发布前仍需核对语境。</p>
        ) : (
          list.map(({ location, hit }, i) => (
            <div key={i} className={"risk " + hit.level}>
              <div className="risk-head">
                <strong>{location + " · " + hit.term}</strong>
                <span className="pill">{hit.source}</span>
              </div>
              <div className="risk-excerpt">{hit.excerpt}</div>
              <div className="risk-tip">{hit.contextNote + " " + hit.suggestion}</div>
            </div>
          ))
        )}
      </section>
      <div className="checklist-card">
        <h3>发布前自查</h3>
        <ul>
          {checklist.map((item) => (
            <li key={item}>{item}</li>
          ))}
        </ul>
      </div>
    </>
  );
}
