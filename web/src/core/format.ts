// Figures as the interface writes them.

function pad2(n: number): string {
  return n < 10 ? "0" + n : String(n);
}

/** "1:02:03" with hours, "02:03" without. */
export function formatDuration(ms: unknown): string {
  const value = typeof ms === "number" && Number.isFinite(ms) ? ms : 0;
  const seconds = Math.max(0, Math.floor(value / 1000));
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor(seconds / 60) % 60;
  const rest = pad2(minutes) + ":" + pad2(seconds % 60);
  return hours !== 0 ? hours + ":" + rest : rest;
}

let compact: Intl.NumberFormat | null = null;

/** A count in the locale's compact units (万, 亿); "—" when unknown. */
export function formatCount(value: number | null | undefined): string {
  if (value === null || value === undefined) return "—";
  compact ??= new Intl.NumberFormat("zh-CN", { notation: "compact", maximumFractionDigits: 1 });
  return compact.format(value);
}
