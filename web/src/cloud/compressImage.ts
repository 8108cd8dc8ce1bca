// One image made small enough for text recognition: at most 1,280 pixels on
// its longer side, on white, as a JPEG of at most 512 KiB in a data URL.

const maxSide = 1280;
const maxBytes = 524_288;
const quality = 0.82;
const tries = 10;
const shrink = 0.74;

function blobToDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error("图片编码失败"));
    reader.readAsDataURL(blob);
  });
}

function encodeJpeg(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", quality));
}

/** The canvas side for a scaled side: rounded half up, at least 1. */
export function scaledSide(side: number, scale: number): number {
  return Math.max(1, Math.round(side * scale));
}

export async function compressImage(bytes: Uint8Array): Promise<string> {
  // No declared type: the decoder recognises the format from the data.
  const bitmap = await createImageBitmap(new Blob([bytes as BlobPart]));
  try {
    const { width, height } = bitmap;
    const canvas = typeof document === "undefined" ? null : document.createElement("canvas");
    const context = canvas?.getContext("2d") ?? null;
    if (width === 0 || height === 0 || !canvas || !context) throw new Error("无法解码图片");
    let scale = Math.min(1, maxSide / Math.max(width, height));
    for (let attempt = 0; attempt < tries; attempt += 1) {
      canvas.width = scaledSide(width, scale);
      canvas.height = scaledSide(height, scale);
      context.fillStyle = "#fff";
      context.fillRect(0, 0, canvas.width, canvas.height);
      context.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      const jpeg = await encodeJpeg(canvas);
      if (!jpeg) throw new Error("图片编码失败");
      if (jpeg.size <= maxBytes) {
        try {
          return await blobToDataUrl(jpeg);
        } catch {
          throw new Error("图片编码失败");
        }
      }
      scale *= shrink;
    }
    throw new Error("无法将图片压缩至 512 KiB");
  } finally {
    bitmap.close();
  }
}
