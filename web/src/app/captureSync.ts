// The capture tick's synchronisation, which is the cloud workflows' own.
import { ensureCloudWorkflows } from "../cloud/setup";
import type { Snapshot } from "../core/types";

/** Applies pending captures, refreshes the rules, resumes a job; true when anything changed. */
export function syncCaptures(onSnapshot?: (snapshot: Snapshot) => void): Promise<boolean> {
  return ensureCloudWorkflows().syncCaptures(onSnapshot);
}
