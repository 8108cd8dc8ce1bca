// The command client: every operation of the core goes through `callOp` as
// the `marrowlake` command, and media bytes come through `read_media`.
import type { OpArgs, OpName, OpResult } from "./ops";
import { shellBridge } from "./transport";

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

/** Runs one operation; rejects with the core's message text. */
export async function callOp<K extends OpName>(op: K, ...rest: ArgsParam<K>): Promise<OpResult<K>> {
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
