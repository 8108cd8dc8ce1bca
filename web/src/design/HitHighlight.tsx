// Marks the first case-insensitive occurrence of the query in a text.

export interface HitParts {
  before: string;
  hit: string;
  after: string;
}

/**
 * Lower-cases one code point at a time and remembers where each lowered unit
 * came from, so a match in the lowered text maps back to whole characters of
 * the original even where lower-casing changes the length ("İ" → "i̇").
 */
function lowerWithOrigins(text: string): { lowered: string; starts: number[]; ends: number[] } {
  let lowered = "";
  const starts: number[] = [];
  const ends: number[] = [];
  let offset = 0;
  for (const ch of text) {
    const low = ch.toLocaleLowerCase();
    for (let i = 0; i < low.length; i++) {
      starts.push(offset);
      ends.push(offset + ch.length);
    }
    lowered += low;
    offset += ch.length;
  }
  return { lowered, starts, ends };
}

function lowerEach(text: string): string {
  let lowered = "";
  for (const ch of text) lowered += ch.toLocaleLowerCase();
  return lowered;
}

/** The text split around its first match, or null when nothing is marked. */
export function findHit(text: string, query: string): HitParts | null {
  if (query === "" || text === "") return null;
  const needle = lowerEach(query);
  const { lowered, starts, ends } = lowerWithOrigins(text);
  const at = lowered.indexOf(needle);
  if (at < 0 || needle === "") return null;
  const from = starts[at];
  const to = ends[at + needle.length - 1];
  return { before: text.slice(0, from), hit: text.slice(from, to), after: text.slice(to) };
}

export function HitHighlight({ text, query }: { text: string; query: string }) {
  const parts = findHit(text ?? "", query ?? "");
  if (!parts) return <>{text}</>;
  return (
    <>
      {parts.before}
      <mark>{parts.hit}</mark>
      {parts.after}
    </>
  );
}
