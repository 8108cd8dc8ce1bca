// The diagnostics package: a small ZIP that describes the library by counts
// and switches only. It carries no paths, texts, identifiers, tokens or keys,
// so it can be sent to support as it is.
import type { Snapshot } from "../../core/types";
import { writeStoredZip } from "../../writers/zip";

export const diagnosticsFileName = "Marrowlake诊断.zip";

const jobStatuses = ["queued", "running", "completed", "failed", "cancelled"] as const;

/** The one entry's JSON: counts and switches of the state, nothing else. */
export function diagnosticsJson(snapshot: Snapshot, now: Date = new Date()): string {
  const jobs: Record<string, number> = {};
  for (const status of jobStatuses) {
    jobs[status] = (snapshot.jobs ?? []).filter((job) => (job.status as string) === status).length;
  }
  const report = {
    format: 1,
    createdAt: now.toISOString(),
    assets: (snapshot.assets ?? []).length,
    collections: (snapshot.collections ?? []).length,
    pairedBrowsers: (snapshot.pairings ?? []).length,
    bridgeOnline: Boolean(snapshot.port),
    autoDelete: snapshot.settings?.autoDelete === true,
    jobs,
  };
  return JSON.stringify(report, null, 2);
}

export function buildDiagnosticsZip(snapshot: Snapshot): Uint8Array {
  const bytes = new TextEncoder().encode(diagnosticsJson(snapshot));
  return writeStoredZip([{ name: "diagnostics.json", bytes }]);
}
