// File-name stems that every desktop file system accepts.

const RESERVED_CHARS = /[<>:/\\|?*"\u0000-\u001f\u007f]/g;
// Space separators (Zs covers space, no-break space and the typographic
// spaces), line and paragraph separators and the byte-order mark.
const SPACE_RUNS = /[\p{Zs}\u2028\u2029\ufeff]+/gu;
const EDGE_DOTS_SPACES = /^[. ]+|[. ]+$/g;
const TRAILING_DOTS_SPACES = /[. ]+$/;
const DEVICE_NAME = /^(?:CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(?:\.[\s\S]*)?$/i;

export const DEFAULT_STEM_LENGTH = 72;

/** True for a Windows device name, alone or followed by a dot and anything. */
export function isDeviceName(name: string): boolean {
  return DEVICE_NAME.test(name);
}

/** Cuts a text to its first `count` code points, never inside a character. */
export function cutCodePoints(text: string, count: number): string {
  let units = 0;
  let points = 0;
  for (const ch of text) {
    if (points === count) break;
    units += ch.length;
    points += 1;
  }
  return text.slice(0, units);
}

export function safeFileStem(title?: string | null, maxLength: number = DEFAULT_STEM_LENGTH): string {
  let stem = String(title ?? "")
    .replace(RESERVED_CHARS, "_")
    .replace(SPACE_RUNS, " ")
    .replace(EDGE_DOTS_SPACES, "");
  stem = cutCodePoints(stem, Math.max(0, maxLength)).replace(TRAILING_DOTS_SPACES, "");
  if (stem === "") return "untitled";
  return isDeviceName(stem) ? "_" + stem : stem;
}

/** The stem of an export file whose whole name stays within 72 code points. */
export function exportStem(title: string | null | undefined, extension: string): string {
  return safeFileStem(title, 71 - extension.length);
}
