// The Feishu group of the settings view: sign-in through lark-cli, creating or
// binding a Base, the automatic synchronisation of new captures, and the
// advanced form with the HTTPS channel. The core stores and validates the
// configuration; the App Secret never comes back from it, so the secret field
// is never filled from the state and is emptied after every save.
import { useEffect, useRef, useState } from "react";
import { callOp } from "../../core/client";
import type { OpArgs } from "../../core/ops";
import type { FeishuCliStatus, FeishuMode, FeishuSummary } from "../../core/types";
import { autoSyncStored, isBound, parseFeishuLink } from "../../integrations/feishu";
import { SettingGroup, SettingSwitch, TrimmedField, type RunSetting } from "./SettingGroup";

export interface FeishuGroupProps {
  summary: FeishuSummary | undefined;
  busy: boolean;
  busyNow: () => boolean;
  setBusy: (value: boolean) => void;
  runSetting: RunSetting;
  refresh: () => Promise<void>;
  notice: (value: unknown) => void;
}

interface IncompatibleBase {
  baseToken: string;
  tableNames: string[];
}

interface FeishuForm {
  feishuMode: FeishuMode;
  baseTokenInput: string;
  assetTableInput: string;
  commentTableInput: string;
  appIdInput: string;
  autoSyncInput: boolean;
}

export const wikiNeedsCliMessage = "飞书知识库（/wiki/）链接需通过飞书 CLI 解析，请先授权飞书或粘贴 /base/ 链接";
const sampleBaseToken = "bascnAbCdEfGhIjKl1234567890";

function isWikiLink(text: string): boolean {
  return text.toLowerCase().includes("/wiki/");
}

function formFrom(summary: FeishuSummary | undefined): FeishuForm {
  return {
    feishuMode: summary?.mode ?? "cli",
    baseTokenInput: summary?.baseToken ?? "",
    assetTableInput: summary?.assetTableId ?? "",
    commentTableInput: summary?.commentTableId ?? "",
    appIdInput: summary?.appId ?? "",
    // The switch is the choice for the binding: what is stored once a table
    // is bound, else on, so that a binding made here synchronises new captures.
    autoSyncInput: isBound(summary) ? (summary?.autoSync ?? true) : true,
  };
}

export function FeishuGroup({ summary, busy, busyNow, setBusy, runSetting, refresh, notice }: FeishuGroupProps) {
  const [initial] = useState(() => formFrom(summary));
  const [feishuMode, setFeishuMode] = useState<FeishuMode>(initial.feishuMode);
  const [baseTokenInput, setBaseTokenInput] = useState(initial.baseTokenInput);
  const [assetTableInput, setAssetTableInput] = useState(initial.assetTableInput);
  const [commentTableInput, setCommentTableInput] = useState(initial.commentTableInput);
  const [appIdInput, setAppIdInput] = useState(initial.appIdInput);
  const [appSecretInput, setAppSecretInput] = useState("");
  const [autoSyncInput, setAutoSyncInput] = useState(initial.autoSyncInput);
  const [linkInput, setLinkInput] = useState("");
  const [cliStatus, setCliStatus] = useState<FeishuCliStatus | null>(null);
  const [signInRunning, setSignInRunning] = useState(false);
  const [incompatibleBase, setIncompatibleBase] = useState<IncompatibleBase | null>(null);
  const feishuFormFilled = useRef(summary !== undefined);
  const signInRef = useRef(false);
  const shown = useRef(true);

  // The inputs are taken from the first summary the view sees, once; later
  // snapshots never overwrite what the user is typing.
  useEffect(() => {
    if (feishuFormFilled.current || summary === undefined) return;
    feishuFormFilled.current = true;
    const form = formFrom(summary);
    setFeishuMode(form.feishuMode);
    setBaseTokenInput(form.baseTokenInput);
    setAssetTableInput(form.assetTableInput);
    setCommentTableInput(form.commentTableInput);
    setAppIdInput(form.appIdInput);
    setAutoSyncInput(form.autoSyncInput);
  }, [summary]);

  useEffect(() => {
    shown.current = true;
    callOp("feishuCliStatus")
      .then((status) => {
        if (shown.current && status) setCliStatus(status);
      })
      .catch(() => {});
    return () => {
      shown.current = false;
    };
  }, []);

  const cliInstalled = cliStatus ? cliStatus.installed : (summary?.cliAvailable ?? false);
  const userReady = cliStatus?.userReady ?? false;
  const bound = isBound(summary);
  const cliBlocked = busy || signInRunning || !cliInstalled;

  let loginState = "待一键授权";
  if (!cliInstalled) loginState = "未检测到 lark-cli";
  else if (userReady) loginState = "已授权" + (cliStatus?.userName ? " · " + cliStatus.userName : "");
  let syncState = "尚未绑定多维表格";
  if (bound) syncState = autoSyncStored(summary) ? "已绑定 · 自动同步已开" : "已绑定 · 手动同步";

  const signIn = async () => {
    if (busyNow() || signInRef.current) return;
    signInRef.current = true;
    setSignInRunning(true);
    try {
      const started = await callOp("feishuCliLoginStart");
      notice(
        started?.userCode
          ? "已在浏览器打开飞书授权页（验证码 " + started.userCode + "），请完成确认…"
          : "已在浏览器打开飞书授权页，请完成确认…",
      );
      const finished = await callOp("feishuCliLoginFinish");
      if (finished?.status) setCliStatus(finished.status);
      await refresh();
      notice(finished?.authorized ? "飞书授权成功，现在可以一键自动建表并开启同步" : "飞书授权尚未生效，请重试");
    } catch (failure) {
      notice(failure);
    } finally {
      signInRef.current = false;
      setSignInRunning(false);
    }
  };

  const bootstrap = (baseToken: string | null, defaultNotice: string) =>
    runSetting(async () => {
      const answer = await callOp("feishuCliBootstrap", baseToken !== null ? { baseToken } : {});
      if (answer?.summary) {
        setFeishuMode("cli");
        setBaseTokenInput(answer.summary.baseToken);
        setAssetTableInput(answer.summary.assetTableId);
        setCommentTableInput(answer.summary.commentTableId);
        setAutoSyncInput(true);
      }
      setIncompatibleBase(null);
      notice(answer?.warning ? answer.warning : defaultNotice);
    });

  const saveConfig = async (args: OpArgs<"saveFeishuConfig">) => {
    await callOp("saveFeishuConfig", args);
    setAppSecretInput("");
  };

  const bind = () => {
    const link = linkInput.trim();
    if (link === "") return;
    // The channel chosen when the form was sent, before the binding changes it.
    const modeAtSubmit = feishuMode;
    // The comment table as the binding leaves it: the resolved one replaces the input.
    let commentTableId = commentTableInput;
    void runSetting(async () => {
      setIncompatibleBase(null);
      const isWiki = isWikiLink(link);
      const canUseCli = (cliStatus?.installed ?? false) || (summary?.cliAvailable ?? false);
      if (isWiki && !canUseCli) throw wikiNeedsCliMessage;
      if (canUseCli) {
        const answer = await callOp("feishuCliResolveUrl", { url: link });
        if (!answer?.baseToken) throw "未能从该链接解析出多维表格 App Token";
        if (answer.compatible === false) {
          setBaseTokenInput(summary?.baseToken ?? "");
          setAssetTableInput(summary?.assetTableId ?? "");
          setCommentTableInput(summary?.commentTableId ?? "");
          setIncompatibleBase({ baseToken: answer.baseToken, tableNames: answer.tableNames ?? [] });
          notice("该多维表格暂无标准「作品素材库」，不会自动覆盖原有表，可点击下方按钮在其中新建标准库");
          return;
        }
        const assetTableId = answer.assetTableId || answer.tableId || "";
        if (Object.prototype.hasOwnProperty.call(answer, "commentTableId")) {
          commentTableId = answer.commentTableId ?? "";
          setCommentTableInput(commentTableId);
        }
        setFeishuMode("cli");
        setBaseTokenInput(answer.baseToken);
        if (assetTableId !== "") setAssetTableInput(assetTableId);
        if (assetTableId !== "") {
          await saveConfig({
            mode: "cli",
            baseToken: answer.baseToken,
            assetTableId,
            commentTableId,
            appId: appIdInput,
            appSecret: appSecretInput,
            autoSync: autoSyncInput,
          });
          notice("已匹配标准表「作品素材库」并绑定飞书多维表格");
          return;
        }
      }
      const target = isWiki ? null : parseFeishuLink(link);
      if (!target) throw "未能识别该飞书多维表格链接，请粘贴官方表格或知识库链接";
      setBaseTokenInput(target.baseToken);
      if (target.tableId === undefined) {
        notice("已解析 App Token，请在「高级设置」补填作品主表 ID（tbl 开头）或使用一键自动建表");
        return;
      }
      setAssetTableInput(target.tableId);
      await saveConfig({
        mode: modeAtSubmit,
        baseToken: target.baseToken,
        assetTableId: target.tableId,
        commentTableId,
        appId: appIdInput,
        appSecret: appSecretInput,
        autoSync: autoSyncInput,
      });
      notice("已解析并绑定飞书多维表格");
    });
  };

  const changeLink = (text: string) => {
    setLinkInput(text);
    if (isWikiLink(text)) return;
    const target = parseFeishuLink(text);
    if (!target) return;
    setBaseTokenInput(target.baseToken);
    if (target.tableId !== undefined) setAssetTableInput(target.tableId);
  };

  const switchAutoSync = async (next: boolean) => {
    const previous = autoSyncInput;
    setAutoSyncInput(next);
    if (incompatibleBase !== null || !bound || summary === undefined) return;
    if (busyNow()) {
      setAutoSyncInput(previous);
      return;
    }
    setBusy(true);
    try {
      await saveConfig({
        mode: summary.mode,
        baseToken: summary.baseToken,
        assetTableId: summary.assetTableId,
        commentTableId: summary.commentTableId,
        appId: summary.appId,
        // Empty keeps the stored secret.
        appSecret: "",
        autoSync: next,
      });
      await refresh();
      notice(next ? "已开启采集自动同步" : "已关闭采集自动同步");
    } catch (failure) {
      setAutoSyncInput(previous);
      notice(failure);
    } finally {
      setBusy(false);
    }
  };

  const formArgs = {
    baseToken: baseTokenInput,
    assetTableId: assetTableInput,
    commentTableId: commentTableInput,
    appId: appIdInput,
    autoSync: autoSyncInput,
  };
  const saveBlocked = busy || baseTokenInput === "" || assetTableInput === "";
  const hasSecret = summary?.hasSecret === true;

  return (
    <SettingGroup icon="file" title="飞书多维表格同步">
      <div className="setting-row">
        <span>飞书登录状态</span>
        <span className={userReady ? "state online" : "state"}>{loginState}</span>
      </div>
      <div className="setting-row">
        <span>表格同步状态</span>
        <span className={autoSyncStored(summary) ? "state online" : "state"}>{syncState}</span>
      </div>
      <div className="button-row">
        <button
          type="button"
          className={userReady ? undefined : "primary"}
          disabled={cliBlocked}
          onClick={() => void signIn()}
        >
          {signInRunning ? "等待浏览器确认授权…" : userReady ? "重新授权飞书" : "一键授权飞书"}
        </button>
        <button
          type="button"
          className="primary"
          disabled={cliBlocked}
          onClick={() =>
            void bootstrap(null, "已自动创建「作品素材库」(21列) 与「笔记评论库」(8列)，并开启自动同步")
          }
        >
          一键自动建表并开启同步
        </button>
      </div>
      <form
        className="inline-form"
        onSubmit={(event) => {
          event.preventDefault();
          bind();
        }}
      >
        <input
          type="text"
          aria-label="粘贴已有表格链接"
          placeholder="粘贴已有表格链接（支持飞书 Base / Wiki 链接）"
          value={linkInput}
          onChange={(event) => changeLink(event.target.value)}
        />
        <button type="submit" disabled={busy || linkInput.trim() === ""}>
          解析绑定
        </button>
      </form>
      {incompatibleBase !== null && (
        <div className="setting-row" style={{ flexDirection: "column", alignItems: "stretch", gap: 8 }}>
          <p className="hint" role="alert">
            {"当前多维表格缺少标准「作品素材库」（现有表：" +
              (incompatibleBase.tableNames.length > 0 ? incompatibleBase.tableNames.join("、") : "无") +
              "），为避免写入失败已跳过自动绑定。"}
          </p>
          <button
            type="button"
            className="primary"
            disabled={cliBlocked}
            onClick={() =>
              void bootstrap(
                incompatibleBase.baseToken,
                "已在当前多维表格中创建「作品素材库」(21列) 与「笔记评论库」(8列)，并开启自动同步",
              )
            }
          >
            在此多维表格中创建标准『作品素材库』与『笔记评论库』
          </button>
        </div>
      )}
      <SettingSwitch
        label="采集入库后自动同步到飞书"
        checked={autoSyncInput}
        disabled={busy}
        change={(next) => void switchAutoSync(next)}
      />
      <details className="advanced-persona">
        <summary>高级设置（手动填写表格 ID / HTTPS 开放平台模式）</summary>
        <label className="field">
          <span>同步通道</span>
          <select value={feishuMode} onChange={(event) => setFeishuMode(event.target.value as FeishuMode)}>
            <option value="cli">飞书官方 CLI（lark-cli，免配密钥）</option>
            <option value="https">飞书开放平台 HTTPS（App ID/Secret）</option>
          </select>
        </label>
        <TrimmedField
          label="App Token"
          value={baseTokenInput}
          placeholder={"如 " + sampleBaseToken}
          change={setBaseTokenInput}
        />
        <TrimmedField label="作品主表 ID（必填）" value={assetTableInput} placeholder="tbl 开头" change={setAssetTableInput} />
        <TrimmedField
          label="评论子表 ID（选填）"
          value={commentTableInput}
          placeholder="tbl 开头，留空仅同步主表"
          change={setCommentTableInput}
        />
        {feishuMode === "https" && (
          <>
            <TrimmedField label="飞书 App ID" value={appIdInput} change={setAppIdInput} />
            <label className="field">
              <span>{"飞书 App Secret" + (hasSecret ? "（已保存，留空保持不变）" : "")}</span>
              <input
                type="password"
                autoComplete="off"
                value={appSecretInput}
                placeholder={hasSecret ? "••••••••" : "输入 App Secret"}
                onChange={(event) => setAppSecretInput(event.target.value)}
              />
            </label>
          </>
        )}
        <div className="button-row">
          <button
            type="button"
            className="primary"
            disabled={saveBlocked}
            onClick={() =>
              void runSetting(async () => {
                await saveConfig({ mode: feishuMode, ...formArgs, appSecret: appSecretInput });
                notice("飞书同步配置已保存" + (autoSyncInput ? "，已开启采集自动同步" : ""));
              })
            }
          >
            保存飞书配置
          </button>
          {hasSecret && (
            <button
              type="button"
              disabled={saveBlocked}
              onClick={() =>
                void runSetting(async () => {
                  await saveConfig({ mode: "cli", ...formArgs, appSecret: "", clearSecret: true });
                  setFeishuMode("cli");
                  notice("已清除飞书 App Secret 并切回 CLI 模式");
                })
              }
            >
              清除已存密钥
            </button>
          )}
        </div>
      </details>
    </SettingGroup>
  );
}
