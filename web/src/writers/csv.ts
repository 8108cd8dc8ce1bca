// CSV as spreadsheet programs open it: UTF-8 with a byte-order mark, CRLF
// between rows, every text quoted, and formula-like texts defused.
import { numberText } from "./ooxml";
import type { TableCell } from "./types";

// A text a spreadsheet would run as a formula: "=", "+", "@" or "-" after any
// white space, or a leading tab or carriage return.
const FORMULA_LIKE = /^(?:[\s\ufeff]*[=+@-]|[\t\r])/;

export function csvCell(cell: TableCell): string {
  if (typeof cell === "number") {
    const text = numberText(cell);
    if (text !== null) return text;
    cell = "";
  }
  const guarded = FORMULA_LIKE.test(cell) ? "'" + cell : cell;
  return '"' + guarded.replace(/"/g, '""') + '"';
}

export function buildCsv(rows: readonly (readonly TableCell[])[]): Uint8Array {
  const text = rows.map((row) => row.map(csvCell).join(",")).join("\r\n");
  return new TextEncoder().encode("\ufeff" + text);
}
