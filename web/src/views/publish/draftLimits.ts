// The sizes the core accepts for a stored publish draft, counted in
// characters (code points), from the values the core reads too. The dialog
// checks them before it saves, so a draft it lets through is never refused
// for its size.
import shared from "@config/marrowlake.json";

const { titleChars, bodyChars, tags, tagChars } = shared.publishDraftLimits;

export const draftLimits = { titleChars, bodyChars, tags, tagChars } as const;
