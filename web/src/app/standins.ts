// A stand-in with the final signature for work that is not built yet: the
// capture synchronisation of the cloud workflows. It keeps the shell's
// contract (a tick fetches and hands over a snapshot) and does nothing more.
import { callOp } from "../core/client";
import type { Snapshot } from "../core/types";

/** Fetches a snapshot, hands it over, and reports whether anything changed. */
export async function syncCaptures(onSnapshot?: (snapshot: Snapshot) => void): Promise<boolean> {
  const snapshot = await callOp("snapshot");
  onSnapshot?.(snapshot);
  return false;
}
