// Saving an export file: the bytes travel to the core as Base64 and the core
// asks the user where to put them.
import { callOp } from "./client";

// A multiple of 3, so the pieces' Base64 texts join into the whole file's.
const pieceSize = 24_576;

function base64Piece(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 8192) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192) as unknown as number[]);
  }
  return btoa(binary);
}

export function encodeBase64(bytes: Uint8Array): string {
  const pieces: string[] = [];
  for (let start = 0; start < bytes.length; start += pieceSize) {
    pieces.push(base64Piece(bytes.subarray(start, start + pieceSize)));
  }
  return pieces.join("");
}

/** The saved path, or null when the user cancelled the save dialog. */
export function saveExportBytes(filename: string, bytes: Uint8Array): Promise<string | null> {
  return callOp("saveExport", { filename, base64: encodeBase64(bytes) });
}
