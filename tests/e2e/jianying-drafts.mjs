// Builds JianYing drafts with the web interface's own JianyingDraftBuilder
// (loaded through Vite from web/src) and prints them as saveJianyingDraft
// arguments, one JSON object per line: a draft with the imported video and a
// subtitle-only draft.
//
//   node jianying-drafts.mjs WEB_DIR ASSET_ID VIDEO_PATH
import path from "node:path";
import { pathToFileURL } from "node:url";

const [webDir, assetId, videoPath] = process.argv.slice(2);
const vite = await import(pathToFileURL(path.join(webDir, "node_modules/vite/dist/node/index.js")).href);
const server = await vite.createServer({
  root: webDir,
  configFile: false,
  logLevel: "silent",
  server: { middlewareMode: true, hmr: false },
  optimizeDeps: { noDiscovery: true, include: [] },
});
try {
  const { JianyingDraftBuilder } = await server.ssrLoadModule("/src/integrations/jianying.ts");
  const segments = [
    { startMs: 0, endMs: 1200, text: "第一句字幕" },
    { startMs: 1200, endMs: 2500, text: "second line" },
  ];
  const common = { segments, durationMs: 5000, draftId: "0b1f2a3c-0000-4000-8000-00000000d1af", nowMs: 1_700_000_000_000 };
  const withVideo = JianyingDraftBuilder({ ...common, title: "口播 草稿", videoPath, videoName: "clip.mp4" });
  const subtitles = JianyingDraftBuilder({ ...common, title: "只有字幕" });
  for (const draft of [withVideo, subtitles]) {
    console.log(JSON.stringify({ ...draft, assetId, reportMedia: true }));
  }
} finally {
  await server.close();
}
