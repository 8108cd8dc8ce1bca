// Outside hosts the capture readers need. They come from the shared config
// that the core compiles in too, so both sides name the same hosts.
import shared from "@config/marrowlake.json";

const { douyin, xiaohongshu } = shared.platforms;

/** Media CDN and public-site suffixes of both platforms: plain http on them is upgraded. */
export const mediaHostSuffixes: readonly string[] = Object.freeze([
  ...douyin.mediaHostSuffixes,
  ...xiaohongshu.mediaHostSuffixes,
]);

export const douyinWebOrigin: string = douyin.webOrigin;
export const xiaohongshuWebOrigin: string = xiaohongshu.webOrigin;
/** Xiaohongshu's video CDN, for streams known only by their origin key. */
export const xiaohongshuVideoOrigin: string = xiaohongshu.videoOrigin;
