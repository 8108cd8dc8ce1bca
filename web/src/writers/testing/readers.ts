// Independent readers for the writers' tests: Python's zipfile and Info-ZIP's
// `unzip -t`, run as child processes when the machine has them.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

function available(command: string, args: string[]): boolean {
  const r = spawnSync(command, args, { stdio: "ignore" });
  return r.error === undefined && r.status === 0;
}

export const hasPython = available("python3", ["-c", "import zipfile"]);
export const hasUnzip = available("unzip", ["-v"]);

function withFile<T>(bytes: Uint8Array, use: (path: string) => T): T {
  const dir = mkdtempSync(join(tmpdir(), "marrowlake-writers-"));
  try {
    const path = join(dir, "archive.zip");
    writeFileSync(path, bytes);
    return use(path);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export interface PythonZipEntry {
  name: string;
  dateTime: number[];
  compressType: number;
  flagBits: number;
  headerOffset: number;
  crc: number;
  size: number;
  data: string; // base64
}

export interface PythonZipReport {
  firstBad: string | null;
  entries: PythonZipEntry[];
}

const PYTHON_READER = `
import base64, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    out = [{"name": i.filename, "dateTime": list(i.date_time), "compressType": i.compress_type,
             "flagBits": i.flag_bits, "headerOffset": i.header_offset, "crc": i.CRC,
             "size": i.file_size, "data": base64.b64encode(z.read(i)).decode()} for i in z.infolist()]
print(json.dumps({"firstBad": bad, "entries": out}))
`;

/** The archive as Python's zipfile reads it (every CRC checked by testzip). */
export function readWithPython(bytes: Uint8Array): PythonZipReport {
  return withFile(bytes, (path) => {
    const r = spawnSync("python3", ["-c", PYTHON_READER, path], { encoding: "utf8", maxBuffer: 1 << 28 });
    if (r.status !== 0) throw new Error("python zipfile failed: " + r.stderr);
    return JSON.parse(r.stdout) as PythonZipReport;
  });
}

/** `unzip -t`: exit status 0 and its report. */
export function testWithUnzip(bytes: Uint8Array): { ok: boolean; output: string } {
  return withFile(bytes, (path) => {
    const r = spawnSync("unzip", ["-t", path], { encoding: "utf8", maxBuffer: 1 << 28 });
    return { ok: r.status === 0, output: r.stdout + r.stderr };
  });
}

const PYTHON_CSV_READER = `
import csv, json, sys
with open(sys.argv[1], newline="", encoding="utf-8-sig") as f:
    print(json.dumps(list(csv.reader(f))))
`;

/** The rows of a CSV file as Python's csv module reads them (all cells as texts). */
export function readCsvWithPython(bytes: Uint8Array): string[][] {
  return withFile(bytes, (path) => {
    const r = spawnSync("python3", ["-c", PYTHON_CSV_READER, path], { encoding: "utf8" });
    if (r.status !== 0) throw new Error("python csv failed: " + r.stderr);
    return JSON.parse(r.stdout) as string[][];
  });
}
