import { useEffect, useRef, useState } from "react";
import { callOp } from "../core/client";
import { friendlyError } from "../core/errors";
import { formatDuration } from "../core/format";
import type { AssetDocument, SearchHit } from "../core/types";
import { HitHighlight } from "../design/HitHighlight";
import { Icon } from "../design/Icon";
import { Modal } from "../design/Modal";

/** The search waits this long after the last keystroke. */
export const searchDelayMs = 160;

/** How far one page key moves a list this high: a page, keeping a little of the last in view. */
function pageStep(height: number): number {
  return Math.max(1, height * 0.875, height - 40);
}

export interface SearchDialogProps {
  assets: AssetDocument[];
  open: (asset: AssetDocument, ms: number) => void;
  notice: (value: unknown) => void;
  close: () => void;
}

export function SearchDialog({ assets, open, notice, close }: SearchDialogProps) {
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const resultsRef = useRef<HTMLDivElement>(null);
  const round = useRef(0);
  const trimmed = query.trim();

  useEffect(() => {
    input.current?.focus();
  }, []);

  useEffect(() => {
    const mine = ++round.current;
    if (trimmed === "") return;
    const timer = setTimeout(() => {
      callOp("search", { query: trimmed }).then(
        (answer) => {
          if (round.current === mine) setHits(answer);
        },
        (failure) => {
          if (round.current === mine) setError(friendlyError(failure));
        },
      ).finally(() => {
        if (round.current === mine) setLoading(false);
      });
    }, searchDelayMs);
    return () => clearTimeout(timer);
  }, [query]);

  const present = new Map(assets.map((asset) => [asset.id, asset]));
  const listed = hits.filter((hit) => present.has(hit.assetId));

  const openHit = (hit: SearchHit) => {
    const asset = present.get(hit.assetId);
    if (asset) open(asset, hit.startMs);
    else notice("素材已移除");
  };

  let results;
  if (error) results = <p role="alert">{error}</p>;
  else if (loading) results = <p>正在检索…</p>;
  else if (listed.length > 0)
    results = listed.map((hit, i) => (
      <button type="button" key={hit.assetId + ":" + hit.startMs + ":" + i} onClick={() => openHit(hit)}>
        <span>
          <strong>
            <HitHighlight text={hit.title} query={trimmed} />
          </strong>
          <small>
            <HitHighlight text={hit.text} query={trimmed} />
          </small>
        </span>
        <time>{formatDuration(hit.startMs)}</time>
      </button>
    ));
  else if (query !== "") results = <p>没有找到匹配的素材。</p>;
  else results = <p>输入关键词，搜索本机所有项目集。</p>;

  return (
    <Modal title="全局搜索" close={close}>
      <label className="search-input">
        <Icon name="search" />
        <input
          ref={input}
          value={query}
          maxLength={160}
          placeholder="输入标题、文稿或画面文字"
          aria-label="全局搜索"
          onChange={(event) => {
            const value = event.target.value;
            setQuery(value);
            setHits([]);
            setError("");
            setLoading(value.trim() !== "");
          }}
          onKeyDown={(event) => {
            if (event.nativeEvent.isComposing || event.keyCode === 229) return;
            const page = event.key === "PageDown" ? 1 : event.key === "PageUp" ? -1 : 0;
            if (page !== 0 && !(event.altKey || event.ctrlKey || event.metaKey || event.shiftKey)) {
              // A one-line field has nothing to page through: the keys page
              // through the hits, and nothing else moves.
              event.preventDefault();
              const list = resultsRef.current;
              if (list) list.scrollTop += page * pageStep(list.clientHeight);
              return;
            }
            if (event.key !== "Enter") return;
            if (listed.length > 0) {
              event.preventDefault();
              openHit(listed[0]);
            }
          }}
        />
      </label>
      <div className="search-results" ref={resultsRef}>
        {results}
      </div>
    </Modal>
  );
}
