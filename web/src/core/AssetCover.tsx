import { useEffect, useRef, useState } from "react";
import { Icon } from "../design/Icon";
import { queueCoverCache } from "./coverQueue";
import { assetUrl } from "./transport";
import type { AssetDocument } from "./types";
import { nearViewport } from "./viewport";

type CoverAsset = Pick<AssetDocument, "id" | "contentType" | "coverUrl" | "mediaCandidates">;

/** Where the platform keeps the cover; the core fetches it, the page never does. */
export function remoteCoverAddress(asset: Pick<AssetDocument, "coverUrl" | "mediaCandidates">): string {
  return asset.coverUrl || asset.mediaCandidates?.[0]?.url || "";
}

interface CoverState {
  key: string;
  url: string;
  failed: boolean;
}

/**
 * The cover of an asset, cached by the core once its placeholder comes near
 * the visible area and shown from the local copy.
 */
export function AssetCover({ asset }: { asset: CoverAsset }) {
  const remote = remoteCoverAddress(asset);
  const key = asset.id + "\n" + remote;
  const [state, setState] = useState<CoverState>({ key, url: "", failed: false });
  const placeholder = useRef<HTMLDivElement>(null);

  // Another asset or another remote address: start over from the placeholder.
  let current = state;
  if (state.key !== key) {
    current = { key, url: "", failed: false };
    setState(current);
  }
  const waiting = remote !== "" && current.url === "" && !current.failed;

  useEffect(() => {
    const target = placeholder.current;
    if (!waiting || !target) return;
    let live = true;
    const settle = (change: Partial<CoverState>) => {
      if (live) setState((s) => (s.key === key ? { ...s, ...change } : s));
    };
    const stop = nearViewport(target, () =>
      queueCoverCache(asset.id).then(
        (path) => settle({ url: assetUrl(path) }),
        () => settle({ failed: true }),
      ),
    );
    return () => {
      live = false;
      stop();
    };
  }, [key, waiting, asset.id]);

  if (current.url) {
    return (
      <img
        src={current.url}
        alt=""
        loading="lazy"
        onError={() => setState((s) => (s.key === key ? { ...s, url: "", failed: true } : s))}
      />
    );
  }
  const label = current.failed ? "封面未能加载" : remote ? "正在载入封面" : "暂无封面";
  return (
    <div ref={placeholder} className="cover-fallback" role="img" aria-label={label}>
      <Icon name={asset.contentType === "image_note" ? "image" : "film"} size={26} />
    </div>
  );
}
