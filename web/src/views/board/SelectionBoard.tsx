// The start view: every work of the library as a cover card, narrowed by
// platform, capture state, content type and viral ratio, sorted, and picked
// for the shell's batch actions. Cards are memoised and their callbacks
// stable, so a capture tick that brings the same assets re-renders none; the
// grid grows by a page of cards as the user scrolls towards its end, so a
// library of thousands opens, filters and sorts as quickly as a small one.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { AssetThumbnail } from "../../core/AssetThumbnail";
import { callOp } from "../../core/client";
import { contentTypeLabels, labelOf, platformLabels } from "../../core/labels";
import type { AssetDocument, Snapshot } from "../../core/types";
import { nearViewport } from "../../core/viewport";
import { EmptyState } from "../../design/EmptyState";
import { Icon } from "../../design/Icon";
import { Modal } from "../../design/Modal";
import { RatioBadge } from "../../design/RatioBadge";
import type { BatchKind } from "../../app/shellHandle";
import {
  captureCounts,
  defaultFilters,
  filterAssets,
  mediaBadge,
  mediaTypeLabel,
  recaptureLabel,
  sortAssets,
  type BoardFilters,
  type PlatformFilter,
  type SortKey,
  type StateFilter,
  type TypeFilter,
  type ViralFilter,
} from "./boardRules";

export interface SelectionBoardProps {
  snapshot: Snapshot;
  selectIds: Set<string>;
  select: (ids: Set<string>) => void;
  batch: (kind: BatchKind) => void;
  busy: boolean;
  downloadingId: string;
  open: (asset: AssetDocument) => void;
  importFile: () => void;
  removeOne: (asset: AssetDocument) => void;
  remove: () => void;
  settings: () => void;
  notice: (value: unknown) => void;
}

export const recaptureOpenedNotice = "已在浏览器打开原作品页，请点右上角扩展「一键采当前作品」完成补采";

const platformPills: [PlatformFilter, string][] = [
  ["all", "全部"],
  ["douyin", labelOf(platformLabels, "douyin")],
  ["xiaohongshu", labelOf(platformLabels, "xiaohongshu")],
  ["wechat_channels", labelOf(platformLabels, "wechat_channels")],
  ["local", labelOf(platformLabels, "local")],
];

const statePills: [StateFilter, string][] = [
  ["all", "全部"],
  ["no_media", "缺原片"],
  ["no_comments", "缺评论"],
];

/** Cards rendered at first, and added each time the grid's end comes near. */
export const cardPage = 48;

/** An empty block after the last card that asks for more when it nears the view. */
function MoreCards({ more }: { more: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const latest = useRef(more);
  latest.current = more;
  useEffect(() => {
    const target = ref.current;
    return target ? nearViewport(target, () => latest.current(), "800px") : undefined;
  }, []);
  return <div ref={ref} aria-hidden="true" />;
}

const exportChoices: [BatchKind, string][] = [
  ["xlsx", "批量汇总 Excel"],
  ["csv", "批量汇总 CSV（UTF-8 BOM）"],
  ["zip", "批量分条 Word ZIP"],
];

export function QuickStart({
  snapshot,
  settings,
  importFile,
  busy,
}: Pick<SelectionBoardProps, "snapshot" | "settings" | "importFile" | "busy">) {
  const paired = snapshot.pairings.length;
  const heading = "2 步极速上手";
  return (
    <section className="quickstart" aria-label={heading}>
      <h2>{heading}</h2>
      <ol>
        <li>
          <span className={paired > 0 ? "step done" : "step"}>
            {paired > 0 ? <Icon name="check" size={14} /> : 1}
          </span>
          <div>
            <h3>配对浏览器扩展</h3>
            <p>
              {paired > 0
                ? "已配对 " + paired + " 个扩展"
                : "在设置中添加扩展 ID，再将配对令牌粘贴到扩展侧边栏。"}
            </p>
            {paired === 0 && (
              <button type="button" onClick={settings}>
                去配对
              </button>
            )}
          </div>
        </li>
        <li>
          <span className="step">2</span>
          <div>
            <h3>开始使用</h3>
            <p>打开抖音或小红书，在扩展侧边栏点击「一键采当前作品（含原片）」或「自动采本页列表」。</p>
            <button type="button" className="primary" disabled={busy} onClick={importFile}>
              <Icon name="add" size={16} />
              导入本地素材
            </button>
          </div>
        </li>
      </ol>
    </section>
  );
}

/** The card's actions; one object for the board's lifetime. */
interface CardActions {
  open(asset: AssetDocument): void;
  removeOne(asset: AssetDocument): void;
  toggle(asset: AssetDocument, on: boolean): void;
  recapture(asset: AssetDocument): void;
}

interface AssetCardProps {
  asset: AssetDocument;
  selected: boolean;
  busy: boolean;
  downloading: boolean;
  actions: CardActions;
}

export const AssetCard = memo(function AssetCard({ asset, selected, busy, downloading, actions }: AssetCardProps) {
  const badge = mediaBadge(asset, downloading ? asset.id : "");
  const recapture = recaptureLabel(asset);
  return (
    <article className={selected ? "asset-card selected" : "asset-card"}>
      <button
        type="button"
        className={asset.platform === "xiaohongshu" ? "cover note" : "cover"}
        aria-label={"打开 " + asset.title}
        onClick={() => actions.open(asset)}
      >
        <AssetThumbnail asset={asset} />
        {badge !== null && <span className="metadata-badge">{badge}</span>}
        <span className="media-type">{mediaTypeLabel(asset)}</span>
      </button>
      <button
        type="button"
        className="card-delete"
        aria-label={"删除 " + asset.title}
        disabled={busy}
        onClick={() => actions.removeOne(asset)}
      >
        ×
      </button>
      <label className="card-check">
        <input
          type="checkbox"
          aria-label={"选择 " + asset.title}
          checked={selected}
          disabled={busy}
          onChange={(event) => actions.toggle(asset, event.target.checked)}
        />
      </label>
      <button type="button" className="card-title" onClick={() => actions.open(asset)}>
        <span>{asset.title || "未命名素材"}</span>
      </button>
      <div className="card-meta">
        <span>{labelOf(platformLabels, asset.platform)}</span>
        <RatioBadge value={asset.metrics?.likeToFansRatio} like />
        <RatioBadge value={asset.metrics?.collectToLikeRatio} />
      </div>
      {recapture !== null && (
        <button type="button" className="card-recapture" disabled={busy} onClick={() => actions.recapture(asset)}>
          {recapture}
        </button>
      )}
    </article>
  );
});

function BatchBar({ props, exportOpen }: { props: SelectionBoardProps; exportOpen: () => void }) {
  const { selectIds, select, batch, busy, remove } = props;
  return (
    <div className="batch-bar">
      <b>{"已选 " + selectIds.size + " 项"}</b>
      <button type="button" disabled={busy} onClick={() => batch("download")}>
        下载原片
      </button>
      <button type="button" disabled={busy} onClick={() => batch("asr")}>
        批量转写
      </button>
      <button type="button" disabled={busy} onClick={() => batch("save")}>
        批量存原片
      </button>
      <button type="button" disabled={busy} onClick={() => batch("feishu")}>
        同步飞书
      </button>
      <button type="button" disabled={busy} onClick={exportOpen}>
        批量导出
      </button>
      <button type="button" disabled={busy} onClick={remove}>
        删除
      </button>
      <button type="button" className="icon-btn" aria-label="清空选择" disabled={busy} onClick={() => select(new Set())}>
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}

function select<T extends string>(label: string, value: T, options: [T, string][], change: (value: T) => void) {
  return (
    <select aria-label={label} value={value} onChange={(event) => change(event.target.value as T)}>
      {options.map(([key, text]) => (
        <option key={key} value={key}>
          {text}
        </option>
      ))}
    </select>
  );
}

const typeOptions: [TypeFilter, string][] = [
  ["all", "全部形态"],
  ["video", labelOf(contentTypeLabels, "video")],
  ["audio", labelOf(contentTypeLabels, "audio")],
  ["image_note", labelOf(contentTypeLabels, "image_note")],
];
const viralOptions: [ViralFilter, string][] = [
  ["", "爆款系数"],
  ["fans", "赞粉比 ≥ 3×"],
  ["collects", "藏赞比 ≥ 50%"],
];
const sortOptions: [SortKey, string][] = [
  ["recent", "最近入库"],
  ["likes", "点赞最多"],
  ["collects", "藏赞比优先"],
];

export function SelectionBoard(props: SelectionBoardProps) {
  const { snapshot, selectIds, busy, downloadingId, importFile, settings } = props;
  const assets = snapshot.assets;
  const [filters, setFilters] = useState<BoardFilters>(defaultFilters);
  const [sortKey, setSortKey] = useState<SortKey>("recent");
  const [exportDialogOpen, setExportDialogOpen] = useState(false);
  // Without IntersectionObserver nothing would ask for more: all cards show.
  const [limit, setLimit] = useState(() => (typeof IntersectionObserver !== "undefined" ? cardPage : Infinity));

  // The cards' callbacks read the latest props through this, so they stay
  // the same functions while the shell hands new ones on every render.
  const latest = useRef(props);
  latest.current = props;
  const actions = useRef<CardActions>({
    open: (asset) => latest.current.open(asset),
    removeOne: (asset) => latest.current.removeOne(asset),
    toggle: (asset, on) => {
      const next = new Set(latest.current.selectIds);
      if (on) next.add(asset.id);
      else next.delete(asset.id);
      latest.current.select(next);
    },
    recapture: (asset) => {
      callOp("openOriginalPage", { assetId: asset.id }).then(
        () => latest.current.notice(recaptureOpenedNotice),
        (failure) => latest.current.notice(failure),
      );
    },
  }).current;

  const counts = useMemo(() => captureCounts(assets), [assets]);
  const shown = useMemo(() => sortAssets(filterAssets(assets, filters), sortKey), [assets, filters, sortKey]);
  const rendered = useMemo(() => (shown.length > limit ? shown.slice(0, limit) : shown), [shown, limit]);
  // A new filter or order starts again from the top of the grid.
  const firstPage = () => setLimit((current) => Math.min(current, cardPage));
  const change = <K extends keyof BoardFilters>(key: K) => (value: BoardFilters[K]) => {
    firstPage();
    setFilters((current) => ({ ...current, [key]: value }));
  };
  const sortBy = (key: SortKey) => {
    firstPage();
    setSortKey(key);
  };

  const pills = <T extends string>(label: string, value: T, options: [T, string][], pick: (value: T) => void, count?: (key: T) => number) => (
    <div className="pills" aria-label={label}>
      {options.map(([key, text]) => (
        <button key={key} type="button" aria-pressed={value === key} onClick={() => pick(key)}>
          {count ? text + " (" + count(key) + ")" : text}
        </button>
      ))}
    </div>
  );

  let grid;
  if (assets.length === 0) {
    grid = <QuickStart snapshot={snapshot} settings={settings} importFile={importFile} busy={busy} />;
  } else if (shown.length === 0) {
    grid =
      filters.platform === "wechat_channels" ? (
        <EmptyState
          title="V1.5 支持热目录/本地导入视频号素材"
          text="V1.5 支持热目录/本地导入视频号素材；微信视频号一键原生采集已排入 V2.0。请前往「设置与诊断 → 视频号热目录」选定文件夹，放入视频号导出的 .mp4 后 2 秒自动入库与转写。"
          label="去开启视频号热目录"
          onClick={settings}
        />
      ) : (
        <EmptyState title="没有符合条件的素材" text="调整平台、采集状态、内容形态或爆款系数。" />
      );
  } else {
    grid = (
      <div className="cover-grid asset-list">
        {rendered.map((asset) => (
          <AssetCard
            key={asset.id}
            asset={asset}
            selected={selectIds.has(asset.id)}
            busy={busy}
            downloading={asset.id === downloadingId}
            actions={actions}
          />
        ))}
      </div>
    );
  }

  return (
    <>
      <div className="screen-head">
        <h1>爆款选品台</h1>
        {assets.length > 0 && (
          <button type="button" className="primary" disabled={busy} onClick={importFile}>
            <Icon name="add" size={16} />
            导入素材
          </button>
        )}
      </div>
      {assets.length > 0 && (
        <>
          <div className="filters">
            {pills("平台", filters.platform, platformPills, change("platform"))}
            {pills("采集状态", filters.state, statePills, change("state"), (key) => counts[key])}
            <div className="filter-selects">
              {select("内容形态", filters.type, typeOptions, change("type"))}
              {select("爆款系数", filters.viral, viralOptions, change("viral"))}
            </div>
            <label className="sort">
              <Icon name="sliders" size={15} />
              {select("排序", sortKey, sortOptions, sortBy)}
            </label>
          </div>
          <div className="line-heading">
            <h2>
              素材 <span className="counter">{shown.length}</span>
            </h2>
          </div>
        </>
      )}
      {grid}
      {rendered.length < shown.length && <MoreCards key={limit} more={() => setLimit(limit + cardPage)} />}
      {selectIds.size > 0 && <BatchBar props={props} exportOpen={() => setExportDialogOpen(true)} />}
      {exportDialogOpen && (
        <Modal title="批量导出" close={() => setExportDialogOpen(false)}>
          <div className="format-list">
            {exportChoices.map(([kind, text]) => (
              <button
                key={kind}
                type="button"
                onClick={() => {
                  setExportDialogOpen(false);
                  props.batch(kind);
                }}
              >
                <Icon name="file" />
                {text}
              </button>
            ))}
          </div>
        </Modal>
      )}
    </>
  );
}
