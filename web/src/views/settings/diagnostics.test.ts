import { FakeCore, makeAsset } from "../../core/fakeCore";
import type { JobDocument, Snapshot } from "../../core/types";
import { hasPython, readWithPython } from "../../writers/testing/readers";
import { buildDiagnosticsZip, diagnosticsJson } from "./diagnostics";

// The Python reader is slow to start on a loaded machine; nothing here measures time.
vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  vi.useRealTimers();
});

function job(id: string, status: string): JobDocument {
  return { id, status, assetId: "asset-secret-id", key: "job-key-secret" } as unknown as JobDocument;
}

// A library full of things that must not leave the machine: paths, titles,
// ids, tokens and a pairing.
function busyLibrary(): Snapshot {
  const base = new FakeCore().snapshot();
  return {
    ...base,
    assets: [
      makeAsset({ id: "asset-secret-id", title: "私密标题", mediaLocalPath: "/home/me/Marrowlake-Media/a.mp4" }),
      makeAsset({ title: "第二条", authorId: "author_secret" }),
    ],
    collections: [{ id: "col-secret", name: "机密项目集" }],
    pairings: ["abcdefghijklmnopabcdefghijklmnop"],
    port: 17866,
    settings: { cache: "/home/me/Marrowlake-Media", autoDelete: true, hotFolder: "/home/me/hot" },
    jobs: [job("j1", "queued"), job("j2", "completed"), job("j3", "completed"), job("j4", "failed"), job("j5", "cancelled")],
    feishu: {
      mode: "https",
      baseToken: "bascnSecretBaseToken123",
      assetTableId: "tblSecretTable01",
      commentTableId: "",
      appId: "cli_secret_app",
      hasSecret: true,
      autoSync: true,
      cliAvailable: true,
    },
    glossary: [{ wrong: "错词", right: "正词" }],
  };
}

test("diagnostics.json of an empty library holds zeros, the bridge offline and all five job counts", () => {
  const empty = { ...new FakeCore().snapshot(), port: 0 };
  expect(diagnosticsJson(empty, new Date(Date.UTC(2026, 2, 10, 8, 5, 9, 7)))).toBe(
    [
      "{",
      '  "format": 1,',
      '  "createdAt": "2026-03-10T08:05:09.007Z",',
      '  "assets": 0,',
      '  "collections": 0,',
      '  "pairedBrowsers": 0,',
      '  "bridgeOnline": false,',
      '  "autoDelete": false,',
      '  "jobs": {',
      '    "queued": 0,',
      '    "running": 0,',
      '    "completed": 0,',
      '    "failed": 0,',
      '    "cancelled": 0',
      "  }",
      "}",
    ].join("\n"),
  );
});

test.skipIf(!hasPython)("the package read back holds one entry with counts only", () => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(Date.UTC(2026, 2, 10, 8, 0, 0));
  const bytes = buildDiagnosticsZip(busyLibrary());
  const report = readWithPython(bytes);
  expect(report.firstBad).toBeNull();
  expect(report.entries.map((e) => e.name)).toEqual(["diagnostics.json"]);
  const text = Buffer.from(report.entries[0].data, "base64").toString("utf8");
  expect(JSON.parse(text)).toEqual({
    format: 1,
    createdAt: "2026-03-10T08:00:00.000Z",
    assets: 2,
    collections: 1,
    pairedBrowsers: 1,
    bridgeOnline: true,
    autoDelete: true,
    jobs: { queued: 1, running: 0, completed: 2, failed: 1, cancelled: 1 },
  });
  // Nothing of the library's content, paths, ids or tokens, in any byte.
  const all = Buffer.from(bytes).toString("utf8");
  for (const secret of [
    "/home/",
    "私密标题",
    "第二条",
    "asset-secret-id",
    "author_secret",
    "col-secret",
    "机密项目集",
    "abcdefghijklmnop",
    "bascnSecretBaseToken123",
    "tblSecretTable01",
    "cli_secret_app",
    "job-key-secret",
    "17866",
    "错词",
  ]) {
    expect(all, secret).not.toContain(secret);
  }
});
