// Finds restricted wording in an asset's texts for one target platform. Pure:
// the same texts and platform always give the same report.
import { ComplianceRuleSet } from "./ruleSet";
import type { ComplianceLevel, CompliancePatternId, ComplianceRule } from "./ruleSet";

export interface ComplianceTexts {
  title?: string | null;
  descText?: string | null;
  transcriptText?: string | null;
  ocrText?: string | null;
  polishedText?: string | null;
}

export type ComplianceField = keyof ComplianceTexts;

export interface ComplianceHit {
  field: ComplianceField;
  term: string;
  index: number;
  excerpt: string;
  level: ComplianceLevel;
  category: string;
  source: string;
  contextNote: string;
  suggestion: string;
}

export interface ComplianceReport {
  hits: ComplianceHit[];
  checklist?: readonly string[];
}

const FIELDS: readonly ComplianceField[] = ["title", "descText", "transcriptText", "ocrText", "polishedText"];
/** Severity order, most severe first. */
export const LEVEL_RANK: Record<ComplianceLevel, number> = { red: 1, orange: 2, yellow: 3, info: 4 };
const EXCERPT_MARGIN = 16;

// The patterns, as ECMAScript expressions over the unaltered text:
//   phone   (?<!\d)1[3-9]\d{9}(?!\d)
//   wechat  (?:微信(?:号)?|(?<!\w)(?:wechat|vx|weixin)(?=\s{0,3}[:：-]|\s{1,3}[a-z][\w-]{0,17}[\d_-]))[\s:：-]{0,6}[a-z][\w-]{5,19}(?![\w-])   (case ignored)
//   url_qr  https?:\/\/[^\s<>]{1,250}|二维码   (case ignored)
// They deliberately omit the "u" flag: with it, case-insensitive matching
// would fold non-ASCII letters such as U+017F (long s) or U+212A (Kelvin sign)
// into ASCII ones, while these patterns concern ASCII letters only. Without
// it, \d, \w and [a-z] stay ASCII and \s is ECMAScript white space.
// The look-behind assertions are checked in code rather than written into
// the expressions, because older WebKit releases cannot compile them.
interface PatternSpec {
  source: string;
  flags: string;
  /** The look-behind condition at a candidate match's start. */
  accepts: (text: string, index: number) => boolean;
}

const ASCII_DIGIT = /[0-9]/;
const ASCII_WORD = /[A-Za-z0-9_]/;

const PATTERNS: Record<CompliancePatternId, PatternSpec> = {
  phone: {
    source: String.raw`1[3-9]\d{9}(?!\d)`,
    flags: "g",
    accepts: (text, index) => index === 0 || !ASCII_DIGIT.test(text[index - 1]),
  },
  wechat: {
    source: String.raw`(?:微信(?:号)?|(?:wechat|vx|weixin)(?=\s{0,3}[:：-]|\s{1,3}[a-z][\w-]{0,17}[\d_-]))[\s:：-]{0,6}[a-z][\w-]{5,19}(?![\w-])`,
    flags: "gi",
    // Only the Latin lead words must not follow a word character.
    accepts: (text, index) => text.startsWith("微信", index) || index === 0 || !ASCII_WORD.test(text[index - 1]),
  },
  url_qr: { source: String.raw`https?:\/\/[^\s<>]{1,250}|二维码`, flags: "gi", accepts: () => true },
};

function isHighSurrogate(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

/** True when position `at` falls between the two halves of one character. */
function splitsPair(text: string, at: number): boolean {
  return (
    at > 0 && at < text.length && isHighSurrogate(text.charCodeAt(at - 1)) && isLowSurrogate(text.charCodeAt(at))
  );
}

/**
 * The stretch from `start` to `end` in UTF-16 units; a cut that would fall
 * inside a character moves inward, so no half character is ever returned.
 */
function sliceWhole(text: string, start: number, end: number): string {
  const from = splitsPair(text, start) ? start + 1 : start;
  const to = splitsPair(text, end) ? end - 1 : end;
  return text.slice(from, Math.max(from, to));
}

/**
 * Maps positions in the lowercased text back to the original text. Only
 * needed when lowercasing changed the length (U+0130 becomes two units).
 */
function positionTable(text: string, lower: string): number[] | null {
  if (lower.length === text.length) return null;
  const table: number[] = [];
  let at = 0;
  for (const ch of text) {
    const width = ch.toLowerCase().length;
    for (let i = 0; i < width; i++) table.push(at);
    at += ch.length;
  }
  return table;
}

export interface Found {
  index: number;
  term: string;
}

/** Every match of one pattern, left to right and without overlap. */
export function patternMatches(text: string, patternId: CompliancePatternId): Found[] {
  const { source, flags, accepts } = PATTERNS[patternId];
  const re = new RegExp(source, flags);
  const found: Found[] = [];
  let m: RegExpExecArray | null;
  while ((m = re.exec(text)) !== null) {
    const index = m.index;
    if (!accepts(text, index)) {
      // No other match can start here: resume one unit later, as the
      // engine would after a failed look-behind.
      re.lastIndex = index + 1;
      continue;
    }
    // A match whose length limit ends inside a character keeps the whole
    // characters only.
    found.push({ index, term: sliceWhole(text, index, index + m[0].length) });
  }
  return found;
}

function termMatches(text: string, lower: string, table: number[] | null, terms: readonly string[]): Found[] {
  const found: Found[] = [];
  for (const term of terms) {
    const p = lower.indexOf(term.toLowerCase());
    if (p < 0) continue;
    const index = table ? table[p] : p;
    found.push({ index, term: sliceWhole(text, index, index + term.length) });
  }
  return found;
}

function appliesTo(rule: ComplianceRule, platform: string): boolean {
  return rule.platforms.includes(platform);
}

export function checkCompliance(texts: ComplianceTexts, platform: string): ComplianceReport {
  const hits: ComplianceHit[] = [];
  const rules = ComplianceRuleSet.rules.filter((r) => appliesTo(r, platform));
  for (const field of FIELDS) {
    const text = texts[field];
    if (typeof text !== "string" || text === "") continue;
    const lower = text.toLowerCase();
    const table = positionTable(text, lower);
    const seen = new Set<string>();
    for (const rule of rules) {
      const found = rule.patternId
        ? patternMatches(text, rule.patternId)
        : termMatches(text, lower, table, rule.terms);
      for (const { index, term } of found) {
        const key = index + "|" + term.toLowerCase();
        if (seen.has(key)) continue;
        seen.add(key);
        hits.push({
          field,
          term,
          index,
          excerpt: sliceWhole(text, Math.max(0, index - EXCERPT_MARGIN), index + term.length + EXCERPT_MARGIN),
          level: rule.level,
          category: rule.category,
          source: rule.source,
          contextNote: rule.contextNote,
          suggestion: rule.suggestion,
        });
      }
    }
  }
  // Array sort is stable: equal levels keep the order in which they were found.
  hits.sort((a, b) => LEVEL_RANK[a.level] - LEVEL_RANK[b.level]);
  const checklist = Object.prototype.hasOwnProperty.call(ComplianceRuleSet.checklists, platform)
    ? ComplianceRuleSet.checklists[platform]
    : undefined;
  return checklist ? { hits, checklist } : { hits };
}
