// Plain text from the AI service's answers: emoji and the common Markdown
// marks go, everything else (single-asterisk emphasis, lists, links) stays.

function pictographs(): RegExp {
  const extra = "\\u2600-\\u27BF\\uFE0E\\uFE0F\\u200D\\u20E3";
  try {
    return new RegExp("[\\p{Extended_Pictographic}" + extra + "]", "gu");
  } catch {
    // Engines without the property: the emoji blocks by range.
    return new RegExp(
      "[\\u{1F000}-\\u{1FAFF}\\u{2300}-\\u{23FF}\\u{2B00}-\\u{2BFF}\\u{3030}\\u{303D}\\u{3297}\\u{3299}" +
        extra +
        "]",
      "gu",
    );
  }
}

const pictographic = pictographs();
const keptSymbols = new Set(["©", "®", "™", "↔"]);

export function stripMarkdown(text: string | null | undefined): string {
  if (!text) return "";
  return (
    text
      .replace(pictographic, (ch) => (keptSymbols.has(ch) ? ch : ""))
      // Code fences lose their line, the break stays.
      .replace(/^[ \t]*```.*$/gm, "")
      .replace(/^[ \t]*#{1,6}[ \t]+/gm, "")
      .replace(/^[ \t]*>[ \t]?/gm, "")
      // Rules made of -, * and _.
      .replace(/^[ \t]*[-*_]{3,}[ \t]*$/gm, "")
      .replace(/\*\*([^*\r\n]+)\*\*/g, "$1")
      // __bold__ only as a word of its own, so snake_case names survive.
      .replace(
        /(^|[\s（(「『【])__([^_\r\n]+)__(?=[\s.,;:!?，。！？；：）)」』】]|$)/gm,
        "$1$2",
      )
      .replace(/`([^`\r\n]+)`/g, "$1")
      .replace(/\*\*/g, "")
      .replace(/[ \t]+(?=\r?\n|\r)/g, "")
      .replace(/(?:\r\n|\r|\n){3,}/g, (run) => (run.startsWith("\r\n") ? "\r\n\r\n" : "\n\n"))
      .trim()
  );
}
