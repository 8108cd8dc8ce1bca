// The capture tick fetches the whole library every few seconds, and nearly
// always nothing has changed. Keeping the parts that are equal to the ones
// already shown (the same objects, not copies) lets React skip the render
// entirely when nothing changed, and memoised cards skip the assets that
// did not.
import type { Snapshot } from "../core/types";

/** Deep equality of two JSON values. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  for (const key of keys) if (!Object.prototype.hasOwnProperty.call(right, key) || !sameJson(left[key], right[key])) return false;
  return true;
}

/** `next` array, with each element equal to the one of `previous` under the same key taken from `previous`. */
function shareElements<T>(previous: T[], next: T[], keyOf: (item: T) => unknown): T[] {
  const before = new Map<unknown, T>();
  for (const item of previous) before.set(keyOf(item), item);
  let all = previous.length === next.length;
  const shared = next.map((item, i) => {
    const old = before.get(keyOf(item));
    const kept = old !== undefined && sameJson(old, item) ? old : item;
    if (kept !== previous[i]) all = false;
    return kept;
  });
  return all ? previous : shared;
}

const idOf = (item: unknown) =>
  typeof item === "object" && item !== null && "id" in item ? (item as { id: unknown }).id : item;

/**
 * `next` with every part that equals the shown snapshot's replaced by that
 * part: assets (and other lists of records with ids) one by one, anything
 * else as a whole. When nothing changed the answer is `previous` itself.
 */
export function shareUnchanged(previous: Snapshot, next: Snapshot): Snapshot {
  // The command client hands out the applied snapshot itself when the core
  // reports no change.
  if (previous === next) return previous;
  const result: Record<string, unknown> = {};
  const before = previous as unknown as Record<string, unknown>;
  let all = Object.keys(before).length === Object.keys(next).length;
  for (const [key, value] of Object.entries(next)) {
    const old = before[key];
    let kept: unknown = value;
    if (sameJson(old, value)) kept = old;
    else if (Array.isArray(value) && Array.isArray(old)) kept = shareElements(old, value, idOf);
    if (kept !== old) all = false;
    result[key] = kept;
  }
  return all ? previous : (result as unknown as Snapshot);
}
