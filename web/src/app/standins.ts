// Stand-ins with the final signatures for work that is not built yet: the
// capture synchronisation of the cloud workflows, and the batch actions with
// the two background queues. They keep the shell's contract (a tick fetches
// and hands over a snapshot; batches pass the exclusive gate) and do nothing
// more.
import type { ReactNode } from "react";
import { callOp } from "../core/client";
import type { Snapshot } from "../core/types";
import type { BatchKind, ShellHandle } from "./shellHandle";

/** Fetches a snapshot, hands it over, and reports whether anything changed. */
export async function syncCaptures(onSnapshot?: (snapshot: Snapshot) => void): Promise<boolean> {
  const snapshot = await callOp("snapshot");
  onSnapshot?.(snapshot);
  return false;
}

export interface BackgroundWork {
  runBatch(kind: BatchKind): Promise<void>;
  queueNewAssets(ids: string[]): void;
  /** Called after every applied snapshot: starts the queue runners that have work. */
  startRunners(): void;
  /** The asset the auto-download queue is fetching, empty when none. */
  downloadingId: string;
  /** The batch or auto-download bar, which stands in the toast's place while shown. */
  bar: ReactNode;
}

export function useBackgroundWork(shell: ShellHandle): BackgroundWork {
  return {
    runBatch: (_kind) => shell.runExclusive("处理中", async () => {}),
    queueNewAssets: () => {},
    startRunners: () => {},
    downloadingId: "",
    bar: null,
  };
}
