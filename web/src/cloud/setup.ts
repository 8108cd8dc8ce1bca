// The workflows of this load of the interface: the command client, the cloud
// client on the packager's origin through the shell's HTTP plug-in, the
// media reader and the image compressor. The cloud service's token is
// attached by the shell, never by the page.
import { sharedConfig } from "../config";
import { callOp, readMedia } from "../core/client";
import { type CloudWorkflowsApi, installCloudWorkflows, installedCloudWorkflows } from "./api";
import { ControlPlaneClient, timerWait } from "./client";
import { compressImage } from "./compressImage";
import { shellFetch } from "./http";
import { CloudWorkflows } from "./workflows";

export function createCloudWorkflows(): CloudWorkflows {
  const client = new ControlPlaneClient(sharedConfig.packager.cloudApiOrigin, shellFetch(), timerWait);
  return new CloudWorkflows(callOp, client, readMedia, compressImage);
}

/** The installed workflows, installing this load's own when none is yet. */
export function ensureCloudWorkflows(): CloudWorkflowsApi {
  const installed = installedCloudWorkflows();
  if (installed) return installed;
  const created = createCloudWorkflows();
  installCloudWorkflows(created);
  return created;
}
