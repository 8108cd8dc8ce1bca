// The cloud workflows as the views and the shell see them. The interface
// installs one implementation when it loads; tests install doubles.
import type {
  AssetDocument,
  CreatorPlatform,
  JobDocument,
  PersonaProfile,
  Snapshot,
  VersionDocument,
} from "../core/types";

export type PolishMode = "polish" | "breakdown" | "rewrite" | "comment_cluster" | "chapters" | "compliance_polish";

/** The body of "ai/polish". */
export interface PolishRequest {
  idempotencyKey: string;
  mode: PolishMode;
  transcriptText: string;
  glossaryTerms?: string[];
  targetPlatform?: CreatorPlatform;
  persona?: PersonaProfile;
  comments?: string[];
}

/** A job record as op `job` takes it; one taken from the snapshot also carries its id. */
export type JobRecord = Omit<JobDocument, "id"> & { id?: string };

export interface CloudWorkflowsApi {
  /** Completes when the machine transcript is saved. */
  transcribe(asset: AssetDocument, progress?: (text: string) => void, job?: JobRecord): Promise<void>;
  /** Completes when the polished version is saved. */
  polishAsset(asset: AssetDocument, source: VersionDocument, glossary: string[], job?: JobRecord): Promise<void>;
  /** One cloud text generation; the asset id names the asset worked on and is not sent. */
  createText(assetId: string, request: Omit<PolishRequest, "idempotencyKey">): Promise<string>;
  /** Applies pending captures, refreshes the rules, resumes a job; true when anything changed. */
  syncCaptures(onSnapshot?: (snapshot: Snapshot) => void): Promise<boolean>;
}

let installed: CloudWorkflowsApi | null = null;

/** The workflows installed for this load of the interface. */
export function cloudWorkflows(): CloudWorkflowsApi {
  if (!installed) throw new Error("云端工作流尚未就绪");
  return installed;
}

export function installCloudWorkflows(workflows: CloudWorkflowsApi | null): void {
  installed = workflows;
}

/** The installed workflows, or null before any is installed. */
export function installedCloudWorkflows(): CloudWorkflowsApi | null {
  return installed;
}
