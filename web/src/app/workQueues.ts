// The work that runs over many assets: the batch actions on the board's
// selection, and the two background queues that follow newly captured works
// (automatic download of missing originals, automatic Feishu sync). A plain
// object the shell owns for as long as the page lives; the bars only read its
// state.
import { hasLocalOriginal, needsOriginal } from "../core/assets";
import { callOp } from "../core/client";
import { friendlyError } from "../core/errors";
import {
  exportAssets,
  feishuWaitLabel,
  isFeishuSyncBusy,
  pause,
  syncAssetsToFeishu,
  type FeishuWait,
} from "../core/exports";
import { expiredOriginalMessage } from "../core/labels";
import type { AssetDocument, FeishuSyncResult, Snapshot } from "../core/types";
import { ensureCloudWorkflows } from "../cloud/setup";
import { autoSyncStored } from "../integrations/feishu";
import type { BatchKind, ShellHandle } from "./shellHandle";

/** What the bars show. A new object on every change. */
export interface WorkState {
  /** True while an item-by-item batch runs (it has an abort controller). */
  batchRunning: boolean;
  /** The user pressed the batch's stop button. */
  stopping: boolean;
  /** The running batch's label, as the shell's busy label shows it. */
  batchLabel: string;
  /** The asset the auto-download queue is fetching, empty when none. */
  downloadingId: string;
  /** The number shown in the auto-download bar. */
  remaining: number;
}

const idle: WorkState = { batchRunning: false, stopping: false, batchLabel: "", downloadingId: "", remaining: 0 };

export const batchLabel = "处理中";
export const exclusivePauseMs = 600;
export const feishuChunk = 20;

export function feishuAutoSyncOn(snapshot: Pick<Snapshot, "feishu">): boolean {
  return autoSyncStored(snapshot.feishu);
}

/** The stored Feishu configuration as far as the snapshot shows it. */
function feishuConfigKey(snapshot: Pick<Snapshot, "feishu">): string {
  const feishu = snapshot.feishu;
  if (!feishu) return "";
  const { mode, baseToken, assetTableId, commentTableId, appId, hasSecret } = feishu;
  return JSON.stringify([mode, baseToken, assetTableId, commentTableId, appId, hasSecret]);
}

/** "…新增 1 条、更新 2 条", with the comments only when there are any. */
export function feishuResultText(lead: string, result: FeishuSyncResult): string {
  const text = lead + "新增 " + result.created + " 条、更新 " + result.updated + " 条";
  return result.comments ? text + "、评论 " + result.comments + " 条" : text;
}

function hasCandidates(asset: AssetDocument): boolean {
  return (asset.mediaCandidates?.length ?? 0) > 0;
}

export class WorkQueues {
  private state: WorkState = idle;
  private listeners = new Set<() => void>();
  private controller: AbortController | null = null;
  private downloads: string[] = [];
  private downloadRunning = false;
  private feishu: string[] = [];
  private feishuRunning = false;
  /** The auto-sync failure reported last, with the configuration it met. */
  private reportedFailure = "";

  constructor(private readonly shell: ShellHandle) {}

  // ------------------------------------------------------------ state

  getState = (): WorkState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(change: Partial<WorkState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }

  private label(text: string): void {
    this.shell.setBusyLabel(text);
    this.set({ batchLabel: text });
  }

  // ------------------------------------------------------------ batches

  /** Runs one batch over the selected assets of the latest snapshot, under the shell's gate. */
  runBatch = (kind: BatchKind): Promise<void> =>
    this.shell.runExclusive(batchLabel, async () => {
      const snapshot = this.shell.latestSnapshot();
      const selected = this.shell.selection();
      const assets = snapshot.assets.filter((asset) => selected.has(asset.id));
      if (kind === "feishu") {
        await this.runFeishuBatch(snapshot, assets);
      } else if (kind === "asr" || kind === "download" || kind === "save") {
        await this.runItems(kind, assets);
      } else {
        await exportAssets(assets, kind);
      }
    });

  /** Aborts the running batch; the item in progress finishes. */
  stopBatch = (): void => {
    if (!this.controller) return;
    this.controller.abort();
    this.set({ stopping: true });
  };

  /**
   * One call for the whole selection. A synchronisation already running (the
   * automatic one, the editor's or another process's) is waited for, not
   * failed; the stop button ends the wait, and the selection stays.
   */
  private async runFeishuBatch(snapshot: Snapshot, assets: AssetDocument[]): Promise<void> {
    const controller = new AbortController();
    this.controller = controller;
    this.set({ batchRunning: true, stopping: false, batchLabel: batchLabel });
    try {
      const waiting: FeishuWait = {
        wait: () => {
          this.label(feishuWaitLabel);
          return this.shell.isAlive();
        },
        resume: () => this.label(batchLabel),
        signal: controller.signal,
        latest: () => this.shell.latestSnapshot(),
      };
      const result = await syncAssetsToFeishu(snapshot, assets, waiting);
      this.shell.notice(feishuResultText("飞书同步完成：", result));
      this.shell.select(new Set());
    } finally {
      this.controller = null;
      this.set({ batchRunning: false, stopping: false, batchLabel: "" });
      // What shows until the shell ends the batch, never the wait's label.
      this.shell.setBusyLabel(batchLabel);
    }
  }

  private async runItems(kind: "asr" | "download" | "save", assets: AssetDocument[]): Promise<void> {
    const remaining = new Set(this.shell.selection());
    const failures: string[] = [];
    const controller = new AbortController();
    this.controller = controller;
    this.set({ batchRunning: true, stopping: false, batchLabel: batchLabel });
    const n = assets.length;
    try {
      for (let i = 0; i < n; i++) {
        if (controller.signal.aborted) break;
        const asset = assets[i];
        const prefix = i + 1 + " / " + n + " · ";
        this.label(prefix + asset.title);
        try {
          if (kind === "asr") {
            await ensureCloudWorkflows().transcribe(asset, (text) => this.label(prefix + text));
          } else if (kind === "download") {
            await this.download(asset, prefix);
          } else if (!(await this.saveOriginals(asset, prefix, controller.signal))) {
            // A cancelled save dialog or the stop ends the whole batch; the
            // asset stays selected.
            break;
          }
          remaining.delete(asset.id);
        } catch (failure) {
          failures.push(asset.title + " · " + friendlyError(failure));
        }
      }
    } finally {
      this.controller = null;
      this.set({ batchRunning: false, stopping: false, batchLabel: "" });
      this.shell.select(remaining);
    }
    const stopped = controller.signal.aborted ? "队列已停止，" : "";
    this.shell.notice([stopped + "已处理 " + (n - remaining.size) + " 项", ...failures].join(" / "));
  }

  private async download(asset: AssetDocument, prefix: string): Promise<void> {
    if (!needsOriginal(asset)) return;
    if (!hasCandidates(asset)) throw expiredOriginalMessage;
    this.label(prefix + "正在下载原片");
    await callOp("ensureOriginal", { assetId: asset.id });
  }

  /** Saves every file of the asset's original; false when fewer were saved than planned. */
  private async saveOriginals(asset: AssetDocument, prefix: string, signal: AbortSignal): Promise<boolean> {
    let current = asset;
    if (!hasLocalOriginal(current)) {
      if (!hasCandidates(current)) throw expiredOriginalMessage;
      this.label(prefix + "正在拉取原片");
      current = await callOp("ensureOriginal", { assetId: asset.id });
    }
    const images = current.contentType === "image_note";
    const files = images ? (current.localImages?.length ?? 0) : 1;
    if (images && files === 0) throw "请等待图片存入本机";
    let saved = 0;
    for (let index = 0; index < files && !signal.aborted; index++) {
      const path = await callOp("saveOriginal", images ? { assetId: asset.id, index } : { assetId: asset.id });
      if (path === null) break;
      saved += 1;
    }
    return saved === files;
  }

  // ------------------------------------------------------------ background queues

  /** Takes the platform assets that a snapshot brought new or changed, in snapshot order. */
  queueNewAssets = (ids: readonly string[]): void => {
    const snapshot = this.shell.latestSnapshot();
    const byId = new Map(snapshot.assets.map((asset) => [asset.id, asset]));
    const syncOn = feishuAutoSyncOn(snapshot);
    for (const id of ids) {
      const asset = byId.get(id);
      if (!asset) continue;
      if (!asset.originalDetached && needsOriginal(asset) && hasCandidates(asset) && !this.downloads.includes(id)) {
        this.downloads.push(id);
      }
      if (syncOn && !this.feishu.includes(id)) this.feishu.push(id);
    }
    if (this.downloads.length > 0) this.set({ remaining: this.downloads.length + (this.downloadRunning ? 1 : 0) });
  };

  /** Starts the runners that have work; called after every applied snapshot. */
  startRunners = (): void => {
    if (!this.shell.desktop) return;
    if (this.downloads.length > 0) void this.runAutoDownload();
    if (this.feishu.length > 0) void this.runFeishuAutoSync();
  };

  /** The auto-download bar's stop: the item in progress finishes, nothing after it starts. */
  stopAutoDownload = (): void => {
    this.downloads.length = 0;
    this.set({ remaining: 1 });
  };

  async runAutoDownload(): Promise<void> {
    if (this.downloadRunning) return;
    this.downloadRunning = true;
    try {
      while (this.shell.isAlive() && this.downloads.length > 0) {
        // A user operation goes first; the queue looks again in a moment.
        while (this.shell.exclusiveRunning() && this.shell.isAlive()) await pause(exclusivePauseMs);
        const id = this.downloads.shift();
        if (id === undefined || !this.shell.isAlive()) break;
        this.set({ downloadingId: id, remaining: this.downloads.length + 1 });
        try {
          await callOp("ensureOriginal", { assetId: id });
          if (this.shell.isAlive()) await this.shell.refreshSnapshot();
        } catch {
          // Silent by design: a work whose original cannot be fetched shows
          // its badge and recapture button on the board.
        }
      }
    } finally {
      this.downloadRunning = false;
      if (this.shell.isAlive()) this.set({ downloadingId: "", remaining: 0 });
    }
  }

  async runFeishuAutoSync(): Promise<void> {
    if (this.feishuRunning) return;
    this.feishuRunning = true;
    try {
      while (this.shell.isAlive() && this.feishu.length > 0) {
        const snapshot = this.shell.latestSnapshot();
        if (!feishuAutoSyncOn(snapshot)) {
          this.feishu.length = 0;
          break;
        }
        const ids = new Set(this.feishu.splice(0, feishuChunk));
        const assets = snapshot.assets.filter((asset) => ids.has(asset.id));
        if (assets.length === 0) continue;
        // While another synchronisation runs these works wait for it; they are
        // given up quietly when auto-sync is turned off or the page goes, and
        // with the refusal as the failure once the wait has lasted too long.
        const waiting: FeishuWait = {
          wait: () => this.shell.isAlive() && feishuAutoSyncOn(this.shell.latestSnapshot()),
          latest: () => this.shell.latestSnapshot(),
        };
        try {
          const result = await syncAssetsToFeishu(snapshot, assets, waiting);
          this.reportedFailure = "";
          if ((result.created || result.updated || result.comments) && this.shell.isAlive()) {
            this.shell.notice(feishuResultText("已自动同步到飞书：", result));
          }
        } catch (failure) {
          const gaveUp = isFeishuSyncBusy(failure) && !feishuAutoSyncOn(this.shell.latestSnapshot());
          if (!gaveUp) this.reportFailure(snapshot, friendlyError(failure));
        }
      }
    } finally {
      this.feishuRunning = false;
    }
  }

  /**
   * A failing auto-sync fails again with every change it follows; the
   * creator hears of a cause once, until a synchronisation succeeds or the
   * Feishu configuration changes.
   */
  private reportFailure(snapshot: Snapshot, text: string): void {
    const cause = JSON.stringify([feishuConfigKey(snapshot), text]);
    if (cause === this.reportedFailure || !this.shell.isAlive()) return;
    this.reportedFailure = cause;
    this.shell.notice("飞书自动同步失败：" + text);
  }
}
