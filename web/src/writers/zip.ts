// A ZIP writer that stores its entries uncompressed with one fixed date, so
// the same entries always give the same bytes.
import { isDeviceName } from "./fileStem";
import type { ZipEntry } from "./types";

const LOCAL_HEADER_SIZE = 30;
const CENTRAL_HEADER_SIZE = 46;
const END_RECORD_SIZE = 22;
const MAX_ENTRIES = 65535; // this many or more do not fit the end record
const MAX_NAME_BYTES = 65535;
const MAX_ARCHIVE_SIZE = 0xffffffff; // this size or more needs ZIP64
const VERSION = 20;
const FLAG_UTF8_NAME = 0x0800;
const METHOD_STORED = 0;
const DOS_TIME = 0; // 00:00:00
const DOS_DATE = 0x0021; // 1 January 1980

const BAD_NAME_CHARS = /[<>:\\|?*"\u0000-\u001f]/;

let crcTable: Uint32Array | null = null;

function table(): Uint32Array {
  if (crcTable) return crcTable;
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  crcTable = t;
  return t;
}

/** The CRC-32 of ISO 3309 / ITU-T V.42, as the ZIP format prescribes. */
export function crc32(bytes: Uint8Array): number {
  const t = table();
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = t[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function validName(name: string): boolean {
  return name.split("/").every(
    (piece) =>
      piece !== "" &&
      !BAD_NAME_CHARS.test(piece) &&
      !piece.endsWith(".") &&
      !piece.endsWith(" ") &&
      !isDeviceName(piece),
  );
}

interface Planned {
  name: Uint8Array;
  data: Uint8Array;
  offset: number;
}

export function writeStoredZip(entries: readonly ZipEntry[]): Uint8Array {
  if (entries.length >= MAX_ENTRIES) throw new Error("ZIP 条目过多");
  const encoder = new TextEncoder();
  const seen = new Set<string>();
  const planned: Planned[] = [];
  let localTotal = 0;
  let centralTotal = 0;
  for (const entry of entries) {
    if (!validName(entry.name)) throw new Error("无效 ZIP 文件名");
    const key = entry.name.normalize("NFC").toLowerCase();
    if (seen.has(key)) throw new Error("重复 ZIP 文件名");
    seen.add(key);
    const name = encoder.encode(entry.name);
    if (name.length > MAX_NAME_BYTES) throw new Error("ZIP 文件名过长");
    planned.push({ name, data: entry.bytes, offset: localTotal });
    localTotal += LOCAL_HEADER_SIZE + name.length + entry.bytes.length;
    centralTotal += CENTRAL_HEADER_SIZE + name.length;
  }
  const total = localTotal + centralTotal + END_RECORD_SIZE;
  if (total >= MAX_ARCHIVE_SIZE) throw new Error("超过 ZIP32 上限");

  // Checksums only once the archive is known to fit.
  const crcs = planned.map((p) => crc32(p.data));
  const out = new Uint8Array(total);
  const view = new DataView(out.buffer);
  let at = 0;
  const u16 = (v: number) => {
    view.setUint16(at, v, true);
    at += 2;
  };
  const u32 = (v: number) => {
    view.setUint32(at, v, true);
    at += 4;
  };
  const bytes = (b: Uint8Array) => {
    out.set(b, at);
    at += b.length;
  };

  // The run of fields a local header and its central directory header share,
  // from the version needed to extract to the extra field's length.
  const entryFields = (p: Planned, crc: number) => {
    u16(VERSION);
    u16(FLAG_UTF8_NAME);
    u16(METHOD_STORED);
    u16(DOS_TIME);
    u16(DOS_DATE);
    u32(crc);
    u32(p.data.length);
    u32(p.data.length);
    u16(p.name.length);
    u16(0); // extra field
  };

  planned.forEach((p, i) => {
    u32(0x04034b50);
    entryFields(p, crcs[i]);
    bytes(p.name);
    bytes(p.data);
  });
  planned.forEach((p, i) => {
    u32(0x02014b50);
    u16(VERSION); // made by
    entryFields(p, crcs[i]);
    u16(0); // comment
    u16(0); // disk number
    u16(0); // internal attributes
    u32(0); // external attributes
    u32(p.offset);
    bytes(p.name);
  });
  u32(0x06054b50);
  u16(0);
  u16(0);
  u16(planned.length);
  u16(planned.length);
  u32(centralTotal);
  u32(localTotal);
  u16(0);
  return out;
}
