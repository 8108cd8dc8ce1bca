// The command client: every operation of the core goes through `callOp` as
// the `marrowlake` command, and media bytes come through `read_media`.
import type { OpArgs, OpName, OpResult } from "./ops";
import { shellBridge } from "./transport";
import type { Snapshot } from "./types";

/** Shown when a command is asked for outside the desktop shell. */
export const desktopOnlyMessage = "请在桌面应用中使用此操作";

/** The text of a failure, whatever form the shell gave it. */
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (failure === null || failure === undefined) return "";
  return String(failure);
}

/** Runs one shell command; rejects with the failure's text. */
export async function invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
  const bridge = shellBridge();
  if (!bridge) throw desktopOnlyMessage;
  try {
    return await bridge.invoke(command, args);
  } catch (failure) {
    // Callers see the core's message text itself, never a wrapped object.
    throw failureText(failure);
  }
}

type ArgsParam<K extends OpName> = Record<string, never> extends OpArgs<K>
  ? [args?: OpArgs<K>]
  : [args: OpArgs<K>];

// The change mark the core sent with the last full snapshot. The capture
// tick asks for a snapshot every 2.5 s; while nothing was written since, the
// core answers "unchanged" without building the documents again, and the
// snapshot applied last is handed out again as the very same object, so
// nothing downstream re-renders.
let lastSnapshot: { version: string; snapshot: Snapshot } | null = null;

async function loadSnapshot(): Promise<Snapshot> {
  const since = lastSnapshot?.version ?? "";
  const answer = (await invoke("marrowlake", { op: "snapshot", args: { since } })) as
    | (Snapshot & { version?: unknown })
    | { unchanged: true; version: string }
    | null
    | undefined;
  if (!answer || typeof answer !== "object") {
    lastSnapshot = null;
    return (answer ?? null) as unknown as Snapshot;
  }
  if ("unchanged" in answer && answer.unchanged === true) {
    if (lastSnapshot && answer.version === lastSnapshot.version) return lastSnapshot.snapshot;
    lastSnapshot = null;
    return (await invoke("marrowlake", { op: "snapshot", args: {} })) as Snapshot;
  }
  const { version, ...snapshot } = answer as Snapshot & { version?: unknown };
  lastSnapshot = typeof version === "string" ? { version, snapshot } : null;
  return snapshot;
}

/** Runs one operation; rejects with the core's message text. */
export async function callOp<K extends OpName>(op: K, ...rest: ArgsParam<K>): Promise<OpResult<K>> {
  if (op === "snapshot") return (await loadSnapshot()) as OpResult<K>;
  const args = (rest[0] ?? {}) as Record<string, unknown>;
  const answer = await invoke("marrowlake", { op, args });
  return (answer === undefined ? null : answer) as OpResult<K>;
}

/** The raw bytes of one managed media file. */
export async function readMedia(path: string): Promise<Uint8Array> {
  const answer = await invoke("read_media", { path });
  if (answer instanceof Uint8Array) return answer;
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) {
    return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  }
  throw "Invalid media answer";
}
