// A viral-ratio chip: like-to-fans as "1.5×", collect-to-like as "12%".

export function ratioFigure(value: number, like: boolean): string {
  return like ? String(Math.round(value * 100) / 100) + "×" : String(Math.round(value * 100)) + "%";
}

export function RatioBadge({ value, like = false }: { value: number | null | undefined; like?: boolean }) {
  if (value === null || value === undefined) return null;
  return (
    <span className="ratio">
      {like ? "赞粉比 " : "藏赞比 "}
      <b>{ratioFigure(value, like)}</b>
    </span>
  );
}
