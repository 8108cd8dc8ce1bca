// Writing text to the system clipboard. The web view may refuse (no focus, no
// permission, no clipboard at all); callers decide whether that matters.

/** Resolves once the text is on the clipboard; rejects with the reason otherwise. */
export async function copyText(text: string): Promise<void> {
  const clipboard = globalThis.navigator?.clipboard;
  if (!clipboard || typeof clipboard.writeText !== "function") throw "剪贴板不可用";
  await clipboard.writeText(text);
}
