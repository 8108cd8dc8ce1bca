// The board over a 5,000-work library, measured in the page: first render,
// re-applying an unchanged snapshot, and a filter and a sort change. Each
// figure is the median time to a committed render plus the layout it causes.
// Beside each, a baseline from the same run: the plain React rendering of
// the same number of title buttons (first render) and the same board given
// fresh asset objects, so every card renders again (re-apply).
import { memo } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import "../../src/index.css";
import { makeAsset, makeMetrics } from "../../src/core/testing/fakeCore";
import type { AssetDocument, Platform, Snapshot } from "../../src/core/types";
import { emptySnapshot } from "../../src/app/shellViews";
import { SelectionBoard, type SelectionBoardProps } from "../../src/views/board/SelectionBoard";

// Covers come through the cover queue as in the program; the runner serves
// the asset-protocol addresses.
globalThis.__MARROWLAKE_IPC__ = {
  invoke: async (_command, args) => "/media/cover-" + String((args.args as { assetId?: string })?.assetId) + ".jpg",
};

const count = 5_000;
const rounds = 7;

// A small deterministic generator, so every run measures the same library.
let seed = 42;
function random(): number {
  seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648;
  return seed / 2_147_483_648;
}
const pickOne = <T,>(items: readonly T[]): T => items[Math.floor(random() * items.length)];

const words = ["爆款", "干货", "教程", "vlog", "开箱", "测评", "穿搭", "护肤", "美食", "探店", "旅行", "健身", "职场", "育儿", "家居", "数码"];
const tails = ["一定要看到最后", "新手必看", "三分钟学会", "我后悔没早点知道", "真实测评不踩雷", "建议收藏", "附完整清单", "普通人也能做到"];
const platforms: Platform[] = ["douyin", "douyin", "douyin", "xiaohongshu", "xiaohongshu", "wechat_channels", "local"];

function library(): AssetDocument[] {
  const assets: AssetDocument[] = [];
  for (let i = 0; i < count; i++) {
    const platform = pickOne(platforms);
    const note = platform === "xiaohongshu" && random() < 0.6;
    const likes = random() < 0.05 ? null : Math.floor(random() ** 3 * 2_000_000);
    const fans = Math.floor(random() * 500_000) + 100;
    const collects = likes === null ? null : Math.floor(likes * random() * 0.9);
    const local = random() < 0.3;
    const candidates = random() < 0.8 ? [{ index: 0, url: "https://v3-web.douyinvod.com/" + i + ".mp4" }] : null;
    assets.push(
      makeAsset({
        id: "asset-" + i,
        platform,
        contentType: platform === "local" ? pickOne(["video", "audio"] as const) : note ? "image_note" : "video",
        title: pickOne(words) + "｜" + pickOne(words) + pickOne(tails) + (i % 3 === 0 ? "，" + pickOne(tails) : ""),
        coverUrl: "https://p3-pc.douyinpic.com/obj/cover-" + i + ".jpeg",
        durationMs: note ? null : Math.floor(random() * 600_000),
        capturedComments: random() < 0.5 ? 0 : Math.floor(random() * 200),
        mediaCandidates: note ? [0, 1, 2, 3].map((index) => ({ index, url: "https://sns-img.xhscdn.com/" + i + "-" + index })) : candidates,
        localImages: note && local ? ["/media/" + i + "-0.jpg", "/media/" + i + "-1.jpg"] : [],
        mediaLocalPath: !note && local ? "/media/" + i + ".mp4" : null,
        metrics: makeMetrics({
          likes,
          collects,
          authorFans: fans,
          likeToFansRatio: likes === null ? null : likes / fans,
          collectToLikeRatio: likes ? (collects ?? 0) / likes : null,
        }),
        updatedAt: new Date(Date.UTC(2025, 0, 1) + (count - i) * 60_000).toISOString(),
      }),
    );
  }
  return assets;
}

const noop = () => {};
function props(snapshot: Snapshot): SelectionBoardProps {
  // New callbacks every time, as the shell hands them on each render.
  return {
    snapshot,
    selectIds: new Set(["asset-3", "asset-7"]),
    select: () => {},
    batch: () => {},
    busy: false,
    downloadingId: "",
    open: () => {},
    importFile: noop,
    removeOne: () => {},
    remove: () => {},
    settings: () => {},
    notice: () => {},
  };
}

function settleLayout(): void {
  // Reading a box forces style and layout of what the render changed.
  document.body.getBoundingClientRect();
  document.querySelector(".cover-grid")?.getBoundingClientRect();
}

function timed(work: () => void): number {
  const start = performance.now();
  flushSync(work);
  settleLayout();
  return performance.now() - start;
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const Plain = memo(function Plain({ assets }: { assets: AssetDocument[] }) {
  return (
    <div>
      {assets.map((asset) => (
        <button key={asset.id} type="button">
          {asset.title}
        </button>
      ))}
    </div>
  );
});

async function run() {
  const assets = library();
  const snapshot = { ...emptySnapshot, assets };
  const figures: Record<string, number[]> = { first: [], firstBaseline: [], reapply: [], reapplyBaseline: [], filter: [], sort: [] };
  const host = document.getElementById("root")!;
  const baselineHost = document.getElementById("baseline")!;

  for (let round = 0; round < rounds; round++) {
    const baseline: Root = createRoot(baselineHost);
    figures.firstBaseline.push(timed(() => baseline.render(<Plain assets={assets} />)));
    baseline.unmount();
    await nextFrame();

    const root: Root = createRoot(host);
    figures.first.push(timed(() => root.render(<SelectionBoard {...props(snapshot)} />)));
    await nextFrame();

    // The capture tick: a new snapshot object holding the same assets.
    figures.reapply.push(timed(() => root.render(<SelectionBoard {...props({ ...snapshot })} />)));
    await nextFrame();
    // The same library as fresh objects: every card renders again.
    const fresh = { ...snapshot, assets: assets.map((asset) => ({ ...asset })) };
    figures.reapplyBaseline.push(timed(() => root.render(<SelectionBoard {...props(fresh)} />)));
    await nextFrame();
    root.render(<SelectionBoard {...props(snapshot)} />);
    await nextFrame();

    const douyin = [...document.querySelectorAll<HTMLButtonElement>(".pills button")].find((b) => b.textContent === "抖音")!;
    figures.filter.push(timed(() => douyin.click()));
    await nextFrame();
    const sort = document.querySelector<HTMLSelectElement>('select[aria-label="排序"]')!;
    figures.sort.push(
      timed(() => {
        sort.value = "likes";
        sort.dispatchEvent(new Event("change", { bubbles: true }));
      }),
    );
    await nextFrame();
    root.unmount();
    await nextFrame();
  }
  const out: Record<string, number> = {};
  for (const [name, values] of Object.entries(figures)) out[name] = median(values);
  out.cards = count;
  return out;
}

(window as unknown as { __runBench: typeof run }).__runBench = run;
