import { encodeBase64, saveExportBytes } from "./exportBytes";
import { FakeCore } from "./testing/fakeCore";

test.each([0, 1, 2, 3, 24_575, 24_576, 24_577, 100_000])("%i bytes encode as one Base64 text", (size) => {
  const bytes = new Uint8Array(size).map((_, i) => (i * 7919) & 0xff);
  expect(encodeBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
});

test("the core's answer comes back: a path, or null for a cancelled dialog", async () => {
  const fake = new FakeCore();
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  try {
    expect(await saveExportBytes("文稿.txt", new TextEncoder().encode("你好"))).toBe("/exports/文稿.txt");
    expect(fake.callsOf("saveExport")[0].args).toEqual({ filename: "文稿.txt", base64: "5L2g5aW9" });
    fake.on("saveExport", () => null);
    expect(await saveExportBytes("a.txt", new Uint8Array())).toBeNull();
  } finally {
    delete globalThis.__MARROWLAKE_IPC__;
  }
});
