import { readFileSync } from "node:fs";
import { join } from "node:path";
import { callOp, desktopOnlyMessage, readMedia } from "./client";
import { FakeCore, makeAsset } from "./testing/fakeCore";
import { opNames } from "./ops";
import { isDesktopShell } from "./transport";

afterEach(() => {
  delete globalThis.__MARROWLAKE_IPC__;
});

test("the operation list is the core's table, name for name", () => {
  const table = readFileSync(join(process.cwd(), "../src/main/operations.cc"), "utf8");
  const coreNames = [...table.matchAll(/Operation\{"([A-Za-z]+)"/g)].map((m) => m[1]);
  expect(coreNames).toHaveLength(47);
  expect([...opNames].sort()).toEqual([...coreNames].sort());
});

test("an operation travels as {op, args} over the marrowlake command", async () => {
  const sent: unknown[] = [];
  globalThis.__MARROWLAKE_IPC__ = {
    invoke: async (command, args) => {
      sent.push([command, args]);
      return undefined;
    },
  };
  expect(isDesktopShell()).toBe(true);
  expect(await callOp("snapshot")).toBeNull();
  await callOp("detail", { assetId: "a" });
  expect(sent).toEqual([
    ["marrowlake", { op: "snapshot", args: { since: "" } }],
    ["marrowlake", { op: "detail", args: { assetId: "a" } }],
  ]);
});

test("an unchanged library hands out the snapshot applied last, the very same object", async () => {
  const sent: unknown[] = [];
  let version = "run:1";
  globalThis.__MARROWLAKE_IPC__ = {
    invoke: async (_command, args) => {
      const since = (args as { args: { since?: string } }).args.since;
      sent.push(since);
      if (since === version) return { unchanged: true, version };
      return { assets: [], port: 1, version };
    },
  };
  const first = await callOp("snapshot");
  expect(first).toEqual({ assets: [], port: 1 });
  expect(await callOp("snapshot")).toBe(first);
  version = "run:2";
  const changed = await callOp("snapshot");
  expect(changed).not.toBe(first);
  expect(changed).toEqual({ assets: [], port: 1 });
  expect(sent).toEqual(["", "run:1", "run:1"]);
});

test("a failure arrives as the core's message text, whatever the shell wrapped it in", async () => {
  const fake = new FakeCore([makeAsset({ id: "a" })]);
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  await expect(callOp("openCache")).rejects.toBe("Unknown desktop command");
  globalThis.__MARROWLAKE_IPC__ = {
    invoke: () => Promise.reject(new Error("Database unavailable")),
  };
  await expect(callOp("snapshot")).rejects.toBe("Database unavailable");
});

test("outside the desktop shell nothing is sent", async () => {
  expect(isDesktopShell()).toBe(false);
  await expect(callOp("snapshot")).rejects.toBe(desktopOnlyMessage);
  await expect(readMedia("/m/a.mp3")).rejects.toBe(desktopOnlyMessage);
});

test("read_media answers bytes, from a buffer or a view of one", async () => {
  const fake = new FakeCore();
  fake.media.set("/m/a.mp3", new Uint8Array([1, 2, 3]));
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  expect(Array.from(await readMedia("/m/a.mp3"))).toEqual([1, 2, 3]);
  await expect(readMedia("/m/none")).rejects.toBe("Invalid managed file");
  const backing = new Uint8Array([9, 8, 7, 6]);
  globalThis.__MARROWLAKE_IPC__ = { invoke: async () => new DataView(backing.buffer, 1, 2) };
  expect(Array.from(await readMedia("/x"))).toEqual([8, 7]);
  globalThis.__MARROWLAKE_IPC__ = { invoke: async () => [1, 2] };
  await expect(readMedia("/x")).rejects.toBe("Invalid media answer");
});
