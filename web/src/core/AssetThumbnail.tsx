import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import { Icon } from "../design/Icon";
import { AssetCover, nearViewport } from "./AssetCover";
import { localImageUrls, localMediaUrls } from "./assets";
import type { AssetDocument } from "./types";

/** Where a local video's still is taken. */
export const stillSeconds = 0.1;

// The still stands where the video stood and fills the box the same way.
const stillStyle: CSSProperties = { display: "block", width: "100%", height: "100%", objectFit: "cover" };

type Stage = "waiting" | "loading" | "still";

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
 */
function VideoStill({ url, failed }: { url: string; failed: () => void }) {
  // One element per address: the caller keys it by the address.
  const [stage, setStage] = useState<Stage>("waiting");
  const box = useRef<HTMLDivElement>(null);
  const video = useRef<HTMLVideoElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const target = box.current;
    if (stage !== "waiting" || !target) return;
    return nearViewport(target, () => setStage("loading"));
  }, [stage]);

  // The element is released whenever it leaves, also with a card that goes
  // away while its video loads.
  const holdVideo = useCallback((element: HTMLVideoElement | null) => {
    if (!element) release(video.current);
    video.current = element;
  }, []);

  const capture = () => {
    const element = video.current;
    const target = canvas.current;
    if (!element || !target || element.readyState < 2) return;
    if (element.currentTime + 0.001 < stillSeconds && element.duration > stillSeconds) {
      element.currentTime = stillSeconds;
      return;
    }
    target.width = element.videoWidth || 1;
    target.height = element.videoHeight || 1;
    const context = target.getContext("2d");
    if (!context) return;
    context.drawImage(element, 0, 0, target.width, target.height);
    release(element);
    setStage("still");
  };

  if (stage === "waiting") {
    return (
      <div ref={box} className="cover-fallback" aria-hidden="true">
        <Icon name="film" size={26} />
      </div>
    );
  }
  return (
    <>
      <canvas ref={canvas} style={stage === "still" ? stillStyle : { display: "none" }} />
      {stage === "loading" && (
        <video
          ref={holdVideo}
          src={url + "#t=" + stillSeconds}
          muted
          playsInline
          preload="metadata"
          onLoadedData={capture}
          onSeeked={capture}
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
