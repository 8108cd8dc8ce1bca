// Local .mp4 files whose still cannot be drawn arrive through the hot folder
// beside a normal clip: two that hold only sound (made with ffmpeg) and two
// of bytes that do not decode (random bytes, and random bytes behind a valid
// "ftyp" box). Each gets a 视频 card. Once they have settled the board holds
// no <video> element at all (a card whose still cannot be drawn lets its
// element and media pipeline go), those cards keep the film placeholder, and
// the normal clip shows its still.
import { execFile } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);
const normal = "正常的样片";
const broken = ["只有声音的一段", "另一段只有声音", "乱码的文件", "头部完好的乱码"];

// What each card's cover holds, and every <video> element of the page.
const coversScript = `
  const shown = (e) => !!e && getComputedStyle(e).display !== "none" && e.getBoundingClientRect().height > 0;
  const cards = {};
  for (const card of document.querySelectorAll("article.asset-card")) {
    const cover = card.querySelector("button.cover");
    const canvas = cover.querySelector("canvas");
    cards[card.querySelector(".card-title").textContent] = {
      still: shown(canvas) && canvas.width > 0 ? canvas.width + "x" + canvas.height : "",
      placeholder: shown(cover.querySelector(".cover-fallback")),
      type: card.querySelector(".media-type")?.textContent ?? "",
    };
  }
  return { cards, videos: document.querySelectorAll("video").length };`;

export default async function stillsWithoutPicture(h) {
  const ffmpeg = fs.existsSync(path.join(h.build, "ffmpeg")) ? path.join(h.build, "ffmpeg") : "ffmpeg";
  const soundOnly = async (frequency) => {
    const file = path.join(h.work, "sound-" + frequency + ".mp4");
    await run(ffmpeg, [
      "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", `sine=frequency=${frequency}:duration=2`,
      "-c:a", "aac", file,
    ]);
    return file;
  };
  const written = (name, bytes) => {
    const file = path.join(h.work, name);
    fs.writeFileSync(file, bytes);
    return file;
  };
  const ftyp = Buffer.from("000000186674797069736f6d0000020069736f6d69736f32", "hex");
  const files = [
    await soundOnly(440),
    await soundOnly(660),
    written("noise.mp4", crypto.randomBytes(96 * 1024)),
    written("noise-ftyp.mp4", Buffer.concat([ftyp, crypto.randomBytes(96 * 1024)])),
  ];

  await h.page();
  await h.hotClips([
    { title: normal, file: await h.sourceClip("smptebars") },
    ...broken.map((title, i) => ({ title, file: files[i] })),
  ]);

  const covers = () => h.execute(coversScript);
  let most = 0;
  const settled = await h.waitFor(
    "the cards to settle with no video element left",
    async () => {
      const seen = await covers();
      most = Math.max(most, seen.videos);
      const all = [normal, ...broken].every((title) => seen.cards[title]);
      return all && seen.videos === 0 && seen.cards[normal].still !== "" ? seen : null;
    },
    60_000,
    250,
  ).catch(async (failure) => {
    await h.screenshot("unsettled");
    throw new Error(failure.message + ": " + JSON.stringify(await covers()));
  });
  await h.screenshot("settled");

  if (settled.cards[normal].still !== "320x568") throw new Error("the normal clip's still: " + settled.cards[normal].still);
  for (const title of broken) {
    const card = settled.cards[title];
    if (card.type !== "视频") throw new Error(title + " is not a video card: " + card.type);
    if (!card.placeholder || card.still !== "") throw new Error(title + " does not keep its placeholder: " + JSON.stringify(card));
  }
  // Given up for good: nothing mounts an element again.
  await new Promise((resolve) => setTimeout(resolve, 3_000));
  const later = await covers();
  if (later.videos !== 0) throw new Error(later.videos + " video elements came back");
  console.log(`stills-without-picture: at most ${most} video elements while loading, none once settled`);
}
