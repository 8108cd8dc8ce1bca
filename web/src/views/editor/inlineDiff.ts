// Where two versions of one sentence differ: the common start and end, and
// the old and the new middle between them.

export interface InlineDiff {
  prefix: string;
  removed: string;
  added: string;
  suffix: string;
}

const isHigh = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

/**
 * Compares unit by unit: the longest common prefix, then the longest common
 * suffix that does not reach into it. Neither cut falls between the two
 * halves of one character, so the marks never show half an emoji.
 */
export function inlineDiff(oldText: string, newText: string): InlineDiff {
  const shorter = Math.min(oldText.length, newText.length);
  let start = 0;
  while (start < shorter && oldText.charCodeAt(start) === newText.charCodeAt(start)) start++;
  if (start > 0 && isHigh(oldText.charCodeAt(start - 1))) start--;

  let end = 0;
  while (
    end < shorter - start &&
    oldText.charCodeAt(oldText.length - 1 - end) === newText.charCodeAt(newText.length - 1 - end)
  ) {
    end++;
  }
  if (end > 0 && isLow(oldText.charCodeAt(oldText.length - end))) end--;

  return {
    prefix: oldText.slice(0, start),
    removed: oldText.slice(start, oldText.length - end),
    added: newText.slice(start, newText.length - end),
    suffix: end > 0 ? oldText.slice(oldText.length - end) : "",
  };
}
