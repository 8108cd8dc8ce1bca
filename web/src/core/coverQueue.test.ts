import { queueCoverCache } from "./coverQueue";
import { FakeCore } from "./testing/fakeCore";

test("covers are cached one at a time, and a failure does not stop the queue", async () => {
  const fake = new FakeCore();
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  try {
    const release = fake.hold("cacheCover");
    fake.on("cacheCover", ({ assetId }) => {
      if (assetId === "a") throw "封面缓存失败";
      return "/media/" + assetId + ".jpg";
    });
    const first = queueCoverCache("a");
    const second = queueCoverCache("b");
    await new Promise((resolve) => setTimeout(resolve, 0));
    // The second request has not started while the first waits.
    expect(fake.callsOf("cacheCover").map((c) => c.args.assetId)).toEqual(["a"]);
    release();
    await expect(first).rejects.toBe("封面缓存失败");
    await expect(second).resolves.toBe("/media/b.jpg");
    expect(fake.callsOf("cacheCover").map((c) => c.args.assetId)).toEqual(["a", "b"]);
  } finally {
    delete globalThis.__MARROWLAKE_IPC__;
  }
});
