// The shell's view of its batch and queue work: one `WorkQueues` for the
// shell's lifetime, and the bar that shows while a batch or the
// auto-download queue runs.
import { useRef, useSyncExternalStore, type ReactNode } from "react";
import type { ShellHandle } from "./shellHandle";
import { WorkQueues, type WorkState } from "./workQueues";

export interface BackgroundWork {
  runBatch: WorkQueues["runBatch"];
  queueNewAssets: WorkQueues["queueNewAssets"];
  /** Called after every applied snapshot: starts the queue runners that have work. */
  startRunners: WorkQueues["startRunners"];
  /** The asset the auto-download queue is fetching, empty when none. */
  downloadingId: string;
  /** A batch runs: its bar shows the busy label, so the toast need not. */
  batchRunning: boolean;
  /** The batch or auto-download bar, null when neither shows. */
  bar: ReactNode;
}

export function QueueBar({ state, work }: { state: WorkState; work: WorkQueues }) {
  if (state.batchRunning) {
    return (
      <div className="queue-control" role="region" aria-label="批量队列">
        <span role="status">{state.batchLabel}</span>
        <button type="button" disabled={state.stopping} onClick={work.stopBatch}>
          {state.stopping ? "正在结束当前项" : "停止队列"}
        </button>
      </div>
    );
  }
  if (state.downloadingId !== "") {
    return (
      <div className="queue-control" role="region" aria-label="自动下载队列">
        <span role="status">{"正在自动下载原片（剩余 " + state.remaining + " 条）…"}</span>
        <button type="button" onClick={work.stopAutoDownload}>
          停止后续
        </button>
      </div>
    );
  }
  return null;
}

export function useBackgroundWork(shell: ShellHandle): BackgroundWork {
  const work = useRef<WorkQueues | null>(null);
  work.current ??= new WorkQueues(shell);
  const queues = work.current;
  const state = useSyncExternalStore(queues.subscribe, queues.getState);
  const showsBar = state.batchRunning || state.downloadingId !== "";
  return {
    runBatch: queues.runBatch,
    queueNewAssets: queues.queueNewAssets,
    startRunners: queues.startRunners,
    downloadingId: state.downloadingId,
    batchRunning: state.batchRunning,
    bar: showsBar ? <QueueBar state={state} work={queues} /> : null,
  };
}
