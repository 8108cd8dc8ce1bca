// The player frame of the editor: the local original (video, audio or the
// images of a note) from the asset protocol, the subtitle of the current
// line, and the playback controls. Media is streamed by the web view with
// Range requests; nothing is read into memory here.
import { useEffect, useRef, useState, type RefObject } from "react";
import { localImageUrls, localMediaUrls } from "../../core/assets";
import { formatDuration } from "../../core/format";
import { stripMarkdown } from "../../core/markdown";
import { assetUrl } from "../../core/transport";
import type { AssetDocument } from "../../core/types";
import { Icon } from "../../design/Icon";
import { isImageNote } from "./scriptModel";

const rates = [1, 1.5, 2] as const;

export interface PlayerMeta {
  source: string;
  landscape: boolean;
}

// The WebKit-prefixed forms that macOS 11's web view still needs.
type FullscreenDocument = Document & {
  webkitFullscreenElement?: Element | null;
  webkitFullscreenEnabled?: boolean;
  webkitExitFullscreen?: () => Promise<void> | void;
};
type FullscreenElement = HTMLElement & { webkitRequestFullscreen?: () => Promise<void> | void };
type FullscreenVideo = HTMLMediaElement & { webkitEnterFullscreen?: () => void };

function fullscreenElement(doc: FullscreenDocument): Element | null {
  return doc.fullscreenElement ?? doc.webkitFullscreenElement ?? null;
}

export interface PlayerState {
  mediaRef: RefObject<HTMLVideoElement | null>;
  frameRef: RefObject<HTMLDivElement | null>;
  source: string | null;
  playing: boolean;
  rate: number;
  durationMs: number;
  meta: PlayerMeta | null;
  fullscreen: boolean;
  /** The media's own size is known for the source that plays. */
  metaKnown: boolean;
  /** Moves the media to ms now, or as soon as its metadata has arrived. */
  seekMedia(ms: number): void;
  onError(): void;
  onLoadedMetadata(): void;
  onTimeUpdate(): void;
  onPlay(): void;
  onPause(): void;
  togglePlay(): void;
  cycleRate(): void;
  toggleFullscreen(): void;
}

export function usePlayer(
  asset: AssetDocument,
  setCurrentMs: (ms: number) => void,
  notice: (value: unknown) => void,
): PlayerState {
  const mediaRef = useRef<HTMLVideoElement | null>(null);
  const frameRef = useRef<HTMLDivElement | null>(null);
  const pendingSeekMs = useRef<number | null>(null);
  const [failedSources, setFailedSources] = useState<string[]>([]);
  const [playing, setPlaying] = useState(false);
  const [rate, setRate] = useState<number>(1);
  const [durationMs, setDurationMs] = useState(0);
  const [meta, setMeta] = useState<PlayerMeta | null>(null);
  const [fullscreen, setFullscreen] = useState(false);

  const source = localMediaUrls(asset).find((url) => !failedSources.includes(url)) ?? null;

  useEffect(() => setPlaying(false), [source]);

  useEffect(() => {
    const doc = document as FullscreenDocument;
    const follow = () => setFullscreen(frameRef.current !== null && fullscreenElement(doc) === frameRef.current);
    doc.addEventListener("fullscreenchange", follow);
    doc.addEventListener("webkitfullscreenchange", follow);
    return () => {
      doc.removeEventListener("fullscreenchange", follow);
      doc.removeEventListener("webkitfullscreenchange", follow);
    };
  }, []);

  const media = () => mediaRef.current;

  return {
    mediaRef,
    frameRef,
    source,
    playing,
    rate,
    durationMs,
    meta,
    fullscreen,
    metaKnown: source !== null && meta?.source === source,
    seekMedia(ms) {
      const element = media();
      if (element && element.readyState > 0) {
        element.currentTime = ms / 1000;
        pendingSeekMs.current = null;
      } else {
        pendingSeekMs.current = ms;
      }
    },
    onError() {
      if (source) setFailedSources((failed) => (failed.includes(source) ? failed : [...failed, source]));
    },
    onLoadedMetadata() {
      const element = media();
      if (!element || !source) return;
      const width = element.videoWidth || 0;
      const height = element.videoHeight || 0;
      setMeta(width > 0 && height > 0 ? { source, landscape: width > height } : null);
      setDurationMs(element.duration * 1000);
      element.playbackRate = rate;
      if (pendingSeekMs.current !== null) {
        element.currentTime = pendingSeekMs.current / 1000;
        pendingSeekMs.current = null;
      }
    },
    onTimeUpdate() {
      const element = media();
      if (element) setCurrentMs(element.currentTime * 1000);
    },
    onPlay: () => setPlaying(true),
    onPause: () => setPlaying(false),
    togglePlay() {
      const element = media();
      if (!element) return;
      if (!element.paused) {
        element.pause();
        return;
      }
      try {
        Promise.resolve(element.play()).catch(notice);
      } catch (failure) {
        notice(failure);
      }
    },
    cycleRate() {
      const next = rates[(rates.indexOf(rate as (typeof rates)[number]) + 1) % rates.length];
      setRate(next);
      const element = media();
      if (element) element.playbackRate = next;
    },
    toggleFullscreen() {
      const doc = document as FullscreenDocument;
      const frame = frameRef.current as FullscreenElement | null;
      const video = media() as FullscreenVideo | null;
      const failed = () => notice("全屏切换失败，请重试");
      const attempt = (step: () => Promise<void> | void) => {
        try {
          Promise.resolve(step()).catch(failed);
        } catch {
          failed();
        }
      };
      if (frame && fullscreenElement(doc) === frame) {
        const exit = doc.exitFullscreen ?? doc.webkitExitFullscreen;
        if (exit) attempt(() => exit.call(doc));
        return;
      }
      const request = frame?.requestFullscreen ?? frame?.webkitRequestFullscreen;
      const allowed = doc.fullscreenEnabled ?? doc.webkitFullscreenEnabled ?? false;
      if (frame && request && allowed) {
        // The frame, not the video, goes full screen, so subtitles and controls stay.
        attempt(() => request.call(frame));
      } else if (video?.webkitEnterFullscreen) {
        attempt(() => video.webkitEnterFullscreen!());
      } else {
        notice("当前播放器无法进入全屏");
      }
    },
  };
}

export interface PlayerFrameProps {
  asset: AssetDocument;
  player: PlayerState;
  currentMs: number;
  subtitle: string | null;
  imageIndex: number;
  setImageIndex: (index: number) => void;
  fetching: boolean;
  seek: (ms: number) => void;
}

export function PlayerFrame({ asset, player, currentMs, subtitle, imageIndex, setImageIndex, fetching, seek }: PlayerFrameProps) {
  const note = isImageNote(asset);
  const images = note ? localImageUrls(asset) : [];
  const image = images[imageIndex];
  const landscape = player.metaKnown && player.meta?.landscape;

  const imageControls = images.length > 0 && (
    <div className="glass-controls">
      <button type="button" aria-label="上一张" disabled={imageIndex <= 0} onClick={() => setImageIndex(imageIndex - 1)}>
        ‹
      </button>
      <span>
        {imageIndex + 1} / {images.length}
      </span>
      <button
        type="button"
        aria-label="下一张"
        disabled={imageIndex >= images.length - 1}
        onClick={() => setImageIndex(imageIndex + 1)}
      >
        ›
      </button>
    </div>
  );

  let content;
  if (note && image) {
    content = (
      <>
        <img src={image} alt={asset.title + " 第 " + (imageIndex + 1) + " 张"} referrerPolicy="no-referrer" />
        {imageControls}
      </>
    );
  } else if (!note && player.source) {
    const audioBadge =
      asset.contentType === "audio"
        ? "音频素材"
        : asset.audioLocalPath && player.source === assetUrl(asset.audioLocalPath)
          ? "原片缓存已清理 · 音频回放"
          : null;
    const duration = Number.isFinite(player.durationMs) ? player.durationMs : 0;
    content = (
      <>
        <video
          ref={player.mediaRef}
          src={player.source}
          playsInline
          preload="metadata"
          onError={player.onError}
          onLoadedMetadata={player.onLoadedMetadata}
          onTimeUpdate={player.onTimeUpdate}
          onPlay={player.onPlay}
          onPause={player.onPause}
        />
        {audioBadge && (
          <div className="audio-only">
            <Icon name="sound" size={26} />
            <span>{audioBadge}</span>
          </div>
        )}
        <div className="play-overlay">
          {subtitle !== null && <div className="subtitles">{stripMarkdown(subtitle)}</div>}
          <div className="glass-controls">
            <button type="button" aria-label={player.playing ? "暂停" : "播放"} onClick={player.togglePlay}>
              <Icon name={player.playing ? "pause" : "play"} size={16} />
            </button>
            <span>{formatDuration(currentMs)}</span>
            <input
              type="range"
              aria-label="播放进度"
              min={0}
              max={duration}
              value={Math.min(currentMs, duration)}
              onChange={(event) => seek(Number(event.target.value))}
            />
            <button type="button" aria-label="切换播放倍速" onClick={player.cycleRate}>
              {player.rate.toFixed(1) + "×"}
            </button>
            {player.metaKnown && (
              <button
                type="button"
                aria-label={player.fullscreen ? "退出全屏" : "全屏播放"}
                title={player.fullscreen ? "退出全屏" : "全屏播放"}
                onClick={player.toggleFullscreen}
              >
                <Icon name={player.fullscreen ? "collapse" : "expand"} size={16} />
              </button>
            )}
          </div>
        </div>
      </>
    );
  } else {
    content = (
      <>
        <div className="player-unavailable">
          <Icon name={note ? "image" : "film"} size={30} />
          <span>{fetching ? "正在加载原片…" : note ? "等待图片" : "原片暂不可播放"}</span>
        </div>
        {imageControls}
      </>
    );
  }

  return (
    <div ref={player.frameRef} className={landscape ? "player landscape" : "player"}>
      {content}
    </div>
  );
}
