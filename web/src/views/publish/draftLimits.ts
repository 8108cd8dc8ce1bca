// The sizes the core accepts for a stored publish draft, counted in
// characters (code points). The dialog checks them before it saves, so a
// draft it lets through is never refused for its size.
export const draftLimits = {
  titleChars: 200,
  bodyChars: 10_000,
  tags: 30,
  tagChars: 40,
} as const;
