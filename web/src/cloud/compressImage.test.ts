// @vitest-environment jsdom
import { compressImage, scaledSide } from "./compressImage";

// The browser's decoder and encoder stood in for: an image of the given size
// and an encoder whose output size the test chooses per canvas.
function stubImage(width: number, height: number, encodedBytes: (w: number, h: number) => number | null) {
  const sizes: [number, number][] = [];
  let closed = 0;
  vi.stubGlobal("createImageBitmap", async () => ({ width, height, close: () => (closed += 1) }));
  const context = { fillStyle: "", fillRect: vi.fn(), drawImage: vi.fn() };
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(context as never);
  vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation(function (this: HTMLCanvasElement, done) {
    sizes.push([this.width, this.height]);
    const n = encodedBytes(this.width, this.height);
    done(n === null ? null : new Blob([new Uint8Array(n)], { type: "image/jpeg" }));
  });
  return { sizes, context, closed: () => closed };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

test("an encoding that stays too large shrinks by 0.74 per try and gives up after ten", async () => {
  const image = stubImage(4_000, 3_000, () => 524_289);
  await expect(compressImage(new Uint8Array([1]))).rejects.toThrow("无法将图片压缩至 512 KiB");
  expect(image.sizes).toHaveLength(10);
  expect(image.sizes[0]).toEqual([1_280, 960]);
  expect(image.sizes[9]).toEqual([scaledSide(4_000, 0.32 * 0.74 ** 9), scaledSide(3_000, 0.32 * 0.74 ** 9)]);
  expect(image.context.fillStyle).toBe("#fff");
  expect(image.closed()).toBe(1);
});

test("the first encoding of at most 512 KiB is returned as a JPEG data URL", async () => {
  const image = stubImage(3_000, 10, (w) => (w > 1_000 ? 600_000 : 524_288));
  const url = await compressImage(new Uint8Array([1]));
  expect(url.startsWith("data:image/jpeg;base64,")).toBe(true);
  expect(image.sizes).toEqual([
    [1_280, 4],
    [947, 3],
  ]);
});

test.each([
  ["an empty image", 0, 10, "无法解码图片"],
  ["an encoder without a result", 10, 10, "图片编码失败"],
])("%s fails and releases the decoded image", async (_name, width, height, message) => {
  const image = stubImage(width, height, () => null);
  await expect(compressImage(new Uint8Array([1]))).rejects.toThrow(message);
  expect(image.closed()).toBe(1);
});

test("sides round half up and never reach zero", () => {
  expect([scaledSide(3, 0.5), scaledSide(5, 0.1), scaledSide(10, 0.001)]).toEqual([2, 1, 1]);
});
