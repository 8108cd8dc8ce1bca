// The one seam between the page and the desktop shell. The shell puts a small
// bridge object on the page's window before the page's own script runs; the
// interface finds it there and sends every command through it. Without it the
// page runs as a browser preview and sends nothing.

export interface ShellBridge {
  /**
   * Runs one shell command. Resolves with the command's answer (a JSON value
   * for `marrowlake`, the raw bytes for `read_media`); rejects with the
   * failure's text.
   */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  // On the page's window (globalThis in a page is the window).
  var __MARROWLAKE_IPC__: ShellBridge | undefined;
}

export function shellBridge(): ShellBridge | null {
  const bridge = globalThis.__MARROWLAKE_IPC__;
  return bridge && typeof bridge.invoke === "function" ? bridge : null;
}

export function isDesktopShell(): boolean {
  return shellBridge() !== null;
}

/**
 * The asset-protocol address of a local file. The shell serves it only for
 * files the core has allowed (managed media of the snapshot, cached covers).
 */
export function assetUrl(path: string): string {
  return "http://asset.localhost/" + encodeURIComponent(path);
}
