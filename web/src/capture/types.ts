// Shapes the capture parser reads and writes. The envelope and the rules come
// from outside (the browser extension and the rules feed, through the core's
// snapshot), so the parser checks every value it reads at run time; the
// types describe the documented shapes, not a guarantee. The documents it
// shares with the core are defined once, with the core's.
import type { AssetInput, CaptureLayer, CapturedComment, PlatformRules, SourceScene } from "../core/types";

export type {
  AssetInput,
  CaptureEnvelope,
  CaptureLayer,
  CapturedComment,
  Codec,
  ContentType,
  DomFallbackRules,
  MediaCandidate,
  Metrics,
  ParsedCapture,
  PendingCapture,
  PlatformRules,
  RulesManifest,
  SafetyLimits,
} from "../core/types";

/** The scenes and layers a capture may carry; anything else is refused. */
export type CaptureScene = Extract<SourceScene, "creator" | "search" | "single" | "like" | "collection">;
export type ParsedLayer = Extract<CaptureLayer, "L1_PASSIVE_INTERCEPT" | "L2_DOM_FALLBACK">;

/**
 * What the parser accepts as rules: any manifest-like value. The rules come
 * from a signed feed whose newer versions may differ in shape, so every key
 * is checked where it is read.
 */
export interface ManifestInput {
  ruleVersion?: unknown;
  platforms?: unknown;
}

/** One platform's rules as the parser accepts them; checked where read. */
export type PlatformRulesInput = Partial<PlatformRules>;

/** One card of a list page, read from markup or sent ready-made by the extension. */
export interface DomCard {
  href: string;
  title: string;
  image: string;
  text: string;
  likes?: unknown;
  collects?: unknown;
  comments?: unknown;
  shares?: unknown;
  authorName?: unknown;
}

/** The flat record of one item: field name to the value found for it. */
export type ResolvedFields = Record<string, unknown>;

export interface CaptureParseResult {
  assets: AssetInput[];
  total: number;
  emptyRate: number;
}

export interface CommentParseResult {
  recognized: boolean;
  comments: CapturedComment[];
}

export interface WorkLink {
  workId?: string;
  canonicalUrl?: string;
}
