import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import { Icon } from "../design/Icon";
import { AssetCover } from "./AssetCover";
import { localImageUrls, localMediaUrls } from "./assets";
import type { AssetDocument } from "./types";
import { watchViewport } from "./viewport";

/** Where a local video's still is taken. */
export const stillSeconds = 0.1;

// The still stands where the video stood and fills the box the same way.
const stillStyle: CSSProperties = { display: "block", width: "100%", height: "100%", objectFit: "cover" };
const hidden: CSSProperties = { display: "none" };

type Stage = "waiting" | "queued" | "loading" | "still";
/** Where a card stands, and how many times it has come near the window (each time it queues anew). */
interface StillState {
  stage: Stage;
  visit: number;
}

/**
 * Setting up a media pipeline holds the page up for a moment, so stills are
 * taken a few at a time: a card near the viewport waits for a turn, and
 * leaves the queue while it is scrolled away, so that the cards in view go
 * first.
 */
export const stillsAtOnce = 2;
/**
 * A video whose still is not drawn by then is given up: a file that holds
 * only sound, or bytes that do not decode, may never fail nor get a size,
 * and its element would hold a media pipeline for as long as the card shows.
 */
export const stillLimitMs = 15_000;
let turnsTaken = 0;
const turnQueue: (() => void)[] = [];

/** Calls `start` once a turn is free; the answer gives the turn back (or leaves the queue). */
function takeTurn(start: () => void): () => void {
  let state: "queued" | "running" | "done" = "queued";
  const run = () => {
    state = "running";
    turnsTaken++;
    start();
  };
  if (turnsTaken < stillsAtOnce) run();
  else turnQueue.push(run);
  return () => {
    if (state === "done") return;
    if (state === "queued") {
      const at = turnQueue.indexOf(run);
      if (at >= 0) turnQueue.splice(at, 1);
    } else if (state === "running") {
      turnsTaken--;
      turnQueue.shift()?.();
    }
    state = "done";
  };
}

/** Sound and no picture: such a file never gets a size. Without track lists nothing is known. */
function soundOnly(video: HTMLVideoElement): boolean {
  const tracks = video as unknown as { videoTracks?: { length: number }; audioTracks?: { length: number } };
  return tracks.videoTracks?.length === 0 && (tracks.audioTracks?.length ?? 0) > 0;
}

/** Lets a media element go: its decoder and pipeline close with its source. */
function release(video: HTMLVideoElement | null) {
  if (!video?.hasAttribute("src")) return;
  video.pause();
  video.removeAttribute("src");
  video.load();
}

/**
 * A local video's frame at 0.1 s. The video element is mounted only once the
 * card comes near the visible area, and once its frame is drawn into a
 * canvas the element is released, so no card keeps a media pipeline open.
 * Until the still is drawn the card shows the placeholder: a video that has
 * not decoded its frame yet paints nothing. A video that fails, holds no
 * picture or gets none within `stillLimitMs` is given up (`failed`): the
 * element leaves with its source and the card keeps the placeholder.
 */
function VideoStill({ url, failed }: { url: string; failed: () => void }) {
  // One element per address: the caller keys it by the address.
  const [{ stage, visit }, setState] = useState<StillState>({ stage: "waiting", visit: 0 });
  const box = useRef<HTMLDivElement>(null);
  const video = useRef<HTMLVideoElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const giveUp = useRef(failed);
  giveUp.current = failed;

  // Until its turn comes the card is watched: scrolled away (past its
  // margin) it gives its place in the queue up, and back it queues again.
  // A still that has started loading keeps its turn wherever the card goes.
  const watching = stage === "waiting" || stage === "queued";
  useEffect(() => {
    const target = box.current;
    if (!watching || !target) return;
    return watchViewport(target, (near) =>
      setState((now) => {
        if (now.stage === "waiting" && near) return { stage: "queued", visit: now.visit + 1 };
        if (now.stage === "queued" && !near) return { ...now, stage: "waiting" };
        return now;
      }),
    );
  }, [watching]);

  // The turn is held while the video loads, and given back once the still is
  // drawn, the video fails or is given up, or the card goes away: the video
  // is mounted only while its card holds a turn, so no more than
  // `stillsAtOnce` ever load, however long one takes.
  const queuedVisit = stage === "queued" || stage === "loading" ? visit : 0;
  useEffect(() => {
    if (!queuedVisit) return;
    let stillTimer: ReturnType<typeof setTimeout> | undefined;
    const giveBack = takeTurn(() => {
      // The turn can come from another card's still, drawn in the very
      // render in which this card is scrolled away (or away and back): then
      // it does not load, and its leaving this visit gives the turn on.
      setState((now) => (now.stage === "queued" && now.visit === queuedVisit ? { ...now, stage: "loading" } : now));
      stillTimer = setTimeout(() => giveUp.current(), stillLimitMs);
    });
    return () => {
      clearTimeout(stillTimer);
      giveBack();
    };
  }, [queuedVisit]);

  // The element is released whenever it leaves, also with a card that goes
  // away while its video loads.
  const holdVideo = useCallback((element: HTMLVideoElement | null) => {
    if (!element) release(video.current);
    video.current = element;
  }, []);

  // Called on each step of the video's loading; draws once the frame at
  // 0.1 s is there and its size is known. WebKit can announce the frame's
  // data, and even the seek to it, before its size: it comes with a later
  // "resize", and a canvas sized before it would hold nothing.
  const capture = () => {
    const element = video.current;
    const target = canvas.current;
    if (!element || !target || element.readyState < 2) return;
    if (element.currentTime + 0.001 < stillSeconds && element.duration > stillSeconds) {
      element.currentTime = stillSeconds;
      return;
    }
    if (!element.videoWidth || !element.videoHeight) {
      if (soundOnly(element)) giveUp.current();
      return;
    }
    target.width = element.videoWidth;
    target.height = element.videoHeight;
    const context = target.getContext("2d");
    if (!context) return;
    context.drawImage(element, 0, 0, target.width, target.height);
    release(element);
    setState((now) => ({ ...now, stage: "still" }));
  };

  return (
    <>
      <canvas ref={canvas} style={stage === "still" ? stillStyle : hidden} />
      {stage !== "still" && (
        <div ref={box} className="cover-fallback" aria-hidden="true">
          <Icon name="film" size={26} />
        </div>
      )}
      {stage === "loading" && (
        <video
          ref={holdVideo}
          src={url + "#t=" + stillSeconds}
          muted
          playsInline
          preload="metadata"
          style={hidden}
          onLoadedData={capture}
          onSeeked={capture}
          onResize={capture}
          onError={failed}
        />
      )}
    </>
  );
}

/** The asset's own picture when a local file can show it, else its cover. */
export function AssetThumbnail({ asset }: { asset: AssetDocument }) {
  const [failedUrl, setFailedUrl] = useState("");

  if (asset.contentType === "image_note") {
    const image = localImageUrls(asset)[0];
    if (image && image !== failedUrl) {
      return (
        <img
          src={image}
          alt=""
          loading="lazy"
          referrerPolicy="no-referrer"
          onError={() => setFailedUrl(image)}
        />
      );
    }
  } else if (asset.contentType === "video" && asset.mediaLocalPath) {
    const video = localMediaUrls(asset)[0];
    if (video && video !== failedUrl) {
      return <VideoStill key={video} url={video} failed={() => setFailedUrl(video)} />;
    }
  }
  return <AssetCover asset={asset} />;
}
