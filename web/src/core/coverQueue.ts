// Covers are cached one at a time for the whole page: each request waits for
// every earlier one, and a failure never stops the queue.
import { callOp } from "./client";

let tail: Promise<unknown> = Promise.resolve();

export function queueCoverCache(assetId: string): Promise<string> {
  const request = tail.then(() => callOp("cacheCover", { assetId }));
  tail = request.then(
    () => undefined,
    () => undefined,
  );
  return request;
}
