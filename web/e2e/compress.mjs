// compressImage in the browser engine: PNG files made by ffmpeg are
// compressed in a page, and the JPEG that comes back is decoded again by
// ffmpeg, outside the browser, to check its size and its pixels.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import ts from "typescript";

function ffmpeg(args) {
  const run = spawnSync("ffmpeg", ["-v", "error", "-y", ...args], { encoding: "buffer", maxBuffer: 64 * 1024 * 1024 });
  if (run.status !== 0) throw new Error("ffmpeg " + args.join(" ") + ": " + run.stderr.toString());
  return run.stdout;
}

/** Width and height of a JPEG and its pixels as RGB, decoded by ffmpeg. */
function decodeJpeg(folder, base64) {
  const file = join(folder, "out.jpg");
  writeFileSync(file, Buffer.from(base64, "base64"));
  const probe = spawnSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,codec_name", "-of", "json", file], {
    encoding: "utf8",
  });
  const stream = JSON.parse(probe.stdout).streams[0];
  const rgb = ffmpeg(["-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]);
  return { codec: stream.codec_name, width: stream.width, height: stream.height, rgb, bytes: Buffer.from(base64, "base64").length };
}

/** The compressor as a classic script that leaves its export on the window. */
function compressScript(web) {
  const source = readFileSync(join(web, "src", "cloud", "compressImage.ts"), "utf8");
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2020 },
  });
  return "(function(){var exports={};\n" + outputText + "\nwindow.__compressImage=exports.compressImage;})();";
}

// In the page: compresses the bytes and records the size of every canvas encoded.
async function compressInPage(base64) {
  const tries = [];
  const encode = HTMLCanvasElement.prototype.toBlob;
  HTMLCanvasElement.prototype.toBlob = function (callback, type, quality) {
    tries.push([this.width, this.height, type, quality]);
    return encode.call(this, callback, type, quality);
  };
  try {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const dataUrl = await window.__compressImage(bytes);
    return { dataUrl, tries };
  } catch (error) {
    return { error: String(error?.message ?? error), tries };
  } finally {
    HTMLCanvasElement.prototype.toBlob = encode;
  }
}

export async function checkCompression({ browser, web, check, assert }) {
  const folder = mkdtempSync(join(tmpdir(), "marrowlake-compress-"));
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    // A blank page: no policy forbids the test's own script there.
    await page.goto("about:blank");
    await page.addScriptTag({ content: compressScript(web) });
    const compress = async (file) => page.evaluate(compressInPage, readFileSync(file).toString("base64"));

    await check("compressImage: a 4,000 x 3,000 PNG becomes one JPEG of 1,280 x 960 under 512 KiB", async () => {
      const png = join(folder, "large.png");
      ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=4000x3000", "-frames:v", "1", png]);
      const result = await compress(png);
      assert(!result.error, "failed: " + result.error);
      assert(JSON.stringify(result.tries) === JSON.stringify([[1280, 960, "image/jpeg", 0.82]]), "tries: " + JSON.stringify(result.tries));
      assert(result.dataUrl.startsWith("data:image/jpeg;base64,"), "a JPEG data URL");
      const jpeg = decodeJpeg(folder, result.dataUrl.slice("data:image/jpeg;base64,".length));
      assert(jpeg.codec === "mjpeg" && jpeg.width === 1280 && jpeg.height === 960, "decoded " + JSON.stringify([jpeg.codec, jpeg.width, jpeg.height]));
      assert(jpeg.bytes <= 524_288, "size " + jpeg.bytes);
    });

    await check("compressImage: a transparent PNG comes out on white, at its own size", async () => {
      const png = join(folder, "clear.png");
      ffmpeg(["-f", "lavfi", "-i", "color=c=black@0.0:size=64x48,format=rgba", "-frames:v", "1", "-pix_fmt", "rgba", png]);
      const result = await compress(png);
      assert(!result.error, "failed: " + result.error);
      const jpeg = decodeJpeg(folder, result.dataUrl.slice("data:image/jpeg;base64,".length));
      assert(jpeg.width === 64 && jpeg.height === 48, "size " + jpeg.width + " x " + jpeg.height);
      const darkest = jpeg.rgb.reduce((min, value) => Math.min(min, value), 255);
      assert(darkest >= 250, "every pixel white, the darkest channel is " + darkest);
    });

    await check("compressImage: bytes that are no image fail with the decoder's error", async () => {
      const junk = join(folder, "junk.png");
      writeFileSync(junk, "not an image");
      const result = await compress(junk);
      assert(result.error && result.tries.length === 0, "result: " + JSON.stringify(result));
    });
  } finally {
    await context.close();
    rmSync(folder, { recursive: true, force: true });
  }
}
