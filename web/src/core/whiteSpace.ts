// The white space the core trims, read from the values both sides share, so
// that a text the interface calls blank is blank to the core and the other
// way round. JavaScript's own trim() differs: it keeps U+0085 (next line)
// and removes U+FEFF (the byte order mark).
import shared from "@config/marrowlake.json";

type CodePointRange = readonly [number, number];

function parseRange(item: string): CodePointRange {
  const [first, last = first] = item.split("..").map((hex) => Number.parseInt(hex, 16));
  return [first, last];
}

const ranges: readonly CodePointRange[] = shared.whiteSpace.codePoints.map(parseRange);

export function isWhiteSpace(codePoint: number): boolean {
  return ranges.some(([first, last]) => codePoint >= first && codePoint <= last);
}

/** True when the text holds nothing but white space (or nothing). */
export function isBlank(text: string): boolean {
  for (const ch of text) if (!isWhiteSpace(ch.codePointAt(0)!)) return false;
  return true;
}
