// Stand-ins with the final signatures for work that is not built yet: the
// batch actions with the two background queues. They keep the shell's
// contract (batches pass the exclusive gate) and do nothing more. The capture
// tick's synchronisation is the cloud workflows' own.
import type { ReactNode } from "react";
import { ensureCloudWorkflows } from "../cloud/setup";
import type { Snapshot } from "../core/types";
import type { BatchKind, ShellHandle } from "./shellHandle";

/** Applies pending captures, refreshes the rules, resumes a job; true when anything changed. */
export function syncCaptures(onSnapshot?: (snapshot: Snapshot) => void): Promise<boolean> {
  return ensureCloudWorkflows().syncCaptures(onSnapshot);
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
