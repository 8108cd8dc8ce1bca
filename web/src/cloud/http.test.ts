import { shellFetch } from "./http";

/** The plug-in's four commands as the shell answers them, with what the page sent. */
function fakePlugin(pieces: Uint8Array[], hold = false) {
  const sent: [string, Record<string, unknown>][] = [];
  let release: (() => void) | null = null;
  const invoke = async (command: string, args: Record<string, unknown>): Promise<unknown> => {
    sent.push([command, args]);
    if (command === "plugin:http|fetch") return 7;
    if (command === "plugin:http|fetch_send") {
      if (hold) {
        await new Promise<void>((resolve) => (release = resolve));
        throw "Request cancelled";
      }
      return { status: 201, statusText: "Created", url: "", headers: [["etag", '"x"']], rid: 7 };
    }
    if (command === "plugin:http|fetch_read_body") return pieces.shift() ?? new Uint8Array(0);
    if (command === "plugin:http|fetch_cancel") release?.();
    return null;
  };
  return { sent, invoke };
}

test("a request goes out as the plug-in takes it and its body is read to the end", async () => {
  const plugin = fakePlugin([new TextEncoder().encode('{"a":'), new TextEncoder().encode("1}")]);
  const answer = await shellFetch(plugin.invoke)({
    method: "PUT",
    url: "https://bucket.example.test/o",
    headers: { "Content-Type": "audio/mpeg" },
    body: new Uint8Array([1, 2, 3]),
    timeoutMs: 1_000,
  });
  expect(plugin.sent[0]).toEqual([
    "plugin:http|fetch",
    { clientConfig: { method: "PUT", url: "https://bucket.example.test/o", headers: [["Content-Type", "audio/mpeg"]], data: "AQID" } },
  ]);
  expect(plugin.sent.map(([command]) => command)).toEqual([
    "plugin:http|fetch",
    "plugin:http|fetch_send",
    "plugin:http|fetch_read_body",
    "plugin:http|fetch_read_body",
    "plugin:http|fetch_read_body",
  ]);
  expect([answer.status, answer.header("ETag"), answer.header("x-none"), await answer.text()]).toEqual([201, '"x"', null, '{"a":1}']);
});

test("a request past its time limit is cancelled and fails as timed out", async () => {
  vi.useFakeTimers();
  try {
    const plugin = fakePlugin([], true);
    const pending = shellFetch(plugin.invoke)({ method: "GET", url: "https://api.example.test/v1/x", headers: {}, timeoutMs: 270_000 });
    const outcome = pending.catch((error) => error);
    await vi.advanceTimersByTimeAsync(269_999);
    expect(plugin.sent.some(([command]) => command === "plugin:http|fetch_cancel")).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("network error, timed out: api.example.test");
    expect(plugin.sent.at(-1)).toEqual(["plugin:http|fetch_cancel", { rid: 7 }]);
    expect(plugin.sent[0][1]).toMatchObject({ clientConfig: { data: null } });
  } finally {
    vi.useRealTimers();
  }
});
