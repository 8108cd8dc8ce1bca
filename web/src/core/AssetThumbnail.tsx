import { useState } from "react";
import { AssetCover } from "./AssetCover";
import { localImageUrls, localMediaUrls } from "./assets";
import type { AssetDocument } from "./types";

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
      return (
        <video
          src={video + "#t=0.1"}
          muted
          playsInline
          preload="metadata"
          onError={() => setFailedUrl(video)}
        />
      );
    }
  }
  return <AssetCover asset={asset} />;
}
