// The root of the interface: it holds the one snapshot of the library, keeps
// it fresh, runs the capture tick, and owns what spans the views (rail, top
// bar, search, toasts, the error strip, deletion, import and the exclusive
// gate for user operations).
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { callOp, desktopOnlyMessage } from "../core/client";
import { afterFirstPaint } from "../core/afterFirstPaint";
import { friendlyError } from "../core/errors";
import { isDesktopShell } from "../core/transport";
import type { AssetDocument, Snapshot } from "../core/types";
import { EmptyState } from "../design/EmptyState";
import { Icon } from "../design/Icon";
import { Modal } from "../design/Modal";
import { BenchmarkLibrary } from "../views/library/BenchmarkLibrary";
import { PublishView } from "../views/publish/PublishView";
import { SelectionBoard } from "../views/board/SelectionBoard";
import { SettingsView } from "../views/settings/SettingsView";
import { TranscriptEditor } from "../views/editor/TranscriptEditor";
import { SearchDialog } from "./SearchDialog";
import type { ShellHandle } from "./shellHandle";
import { emptySnapshot, previewMessage, shellViews, type ViewId } from "./shellViews";
import { compareSnapshots, newWorksNotice, platformAssetMap, pruneSelection, type PlatformAssetMap } from "./snapshotRules";
import { useBackgroundWork } from "./QueueBars";
import { useQueueRoom } from "./queueRoom";
import { syncCaptures } from "./captureSync";
import { feishuAutoSyncOn } from "./workQueues";
import { shareUnchanged } from "./stableSnapshot";

export const captureTickMs = 2_500;
export const toastMs = 5_500;

/** A value that the render reads and the long-lived callbacks read too. */
function useMirror<T>(initial: T): [T, (value: T) => void, { current: T }] {
  const [value, setValue] = useState(initial);
  const ref = useRef(value);
  const set = useRef((next: T) => {
    ref.current = next;
    setValue(next);
  }).current;
  return [value, set, ref];
}

function editorAsset(snapshot: Snapshot, selectedId: string): AssetDocument | undefined {
  return snapshot.assets.find((asset) => asset.id === selectedId) ?? snapshot.assets[0];
}

/**
 * A pointer on a rail button leaves the focus where a click on the page would
 * (nowhere), as a desktop's sidebar does: the keys then scroll the view just
 * opened instead of pressing the button again. From the keyboard the button
 * takes the focus as any button does.
 */
function leaveFocus(event: MouseEvent) {
  event.preventDefault();
  if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
}

export function AppShell() {
  const [desktop] = useState(isDesktopShell);
  const [snapshot, setSnapshot, snapshotRef] = useMirror<Snapshot>(emptySnapshot);
  const [view, setView, viewRef] = useMirror<ViewId>("board");
  const [selectedId, setSelectedId, selectedIdRef] = useMirror("");
  const [selection, setSelection, selectionRef] = useMirror<Set<string>>(new Set());
  const [jump, setJump, jumpRef] = useMirror({ ms: 0, n: 0 });
  // Counts the views opened from the rail, a card or the shell: each opens at its top.
  const [opened, setOpened, openedRef] = useMirror(0);
  const [searchOpen, setSearchOpen] = useState(false);
  const [toast, setToast, toastRef] = useMirror({ text: "", n: 0 });
  const [errorStrip, setErrorStrip, errorStripRef] = useMirror("");
  const [busyLabel, setBusyLabel] = useState("");
  const [pendingDeletes, setPendingDeletes] = useState<AssetDocument[]>([]);
  // Until the core's first snapshot arrives the library is loading, not empty.
  const [loaded, setLoaded, loadedRef] = useMirror(false);

  const requests = useRef(0);
  const exclusive = useRef(false);
  const alive = useRef(false);
  const tickRunning = useRef(false);
  const previousMap = useRef<PlatformAssetMap | null>(null);
  const latest = useRef<Snapshot>(emptySnapshot);

  // The shell's own functions live in one object made once, so the timer,
  // the key handler and the views always call the same, current code.
  const shell = useRef<ReturnType<typeof makeShell> | null>(null);

  function makeShell() {
    const openView = (id: ViewId) => {
      setView(id);
      setOpened(openedRef.current + 1);
    };

    const notice = (value: unknown) => {
      setToast({ text: friendlyError(value), n: toastRef.current.n + 1 });
    };

    const applySnapshot = (answer: Snapshot) => {
      // An unchanged library keeps the very objects on screen, so a tick
      // that brings nothing new renders nothing.
      const next = shareUnchanged(latest.current, answer);
      if (next === latest.current && loadedRef.current) {
        if (errorStripRef.current !== "") setErrorStrip("");
        work.current.startRunners();
        return;
      }
      latest.current = next;
      const map = platformAssetMap(next.assets);
      const { newCount, changedIds } = compareSnapshots(previousMap.current, map);
      if (newCount > 0) notice(newWorksNotice(newCount));
      if (changedIds.length > 0) work.current.queueNewAssets(changedIds);
      previousMap.current = map;
      const pruned = pruneSelection(selectionRef.current, next.assets);
      if (pruned !== selectionRef.current) setSelection(pruned);
      setSnapshot(next);
      setLoaded(true);
      setErrorStrip("");
      work.current.startRunners();
    };

    const refreshSnapshot = async () => {
      const mine = ++requests.current;
      const next = await callOp("snapshot");
      if (alive.current && requests.current === mine) applySnapshot(next);
    };

    const captureTick = async () => {
      if (tickRunning.current || !alive.current) return;
      tickRunning.current = true;
      const remembered = requests.current;
      try {
        const changed = await syncCaptures((next) => {
          if (alive.current && requests.current === remembered) applySnapshot(next);
        });
        if (changed && alive.current) await refreshSnapshot();
      } catch (failure) {
        if (alive.current) setErrorStrip(friendlyError(failure));
      } finally {
        tickRunning.current = false;
      }
    };

    const runExclusive = async (label: string, job: () => Promise<void>) => {
      if (exclusive.current) return;
      if (!desktop) {
        notice(desktopOnlyMessage);
        return;
      }
      exclusive.current = true;
      setBusyLabel(label);
      try {
        await job();
        await refreshSnapshot();
      } catch (failure) {
        notice(failure);
      } finally {
        exclusive.current = false;
        setBusyLabel("");
      }
    };

    const openAsset = (asset: AssetDocument, ms = 0) => {
      setSelectedId(asset.id);
      setJump({ ms, n: jumpRef.current.n + 1 });
      openView("editor");
      setSearchOpen(false);
    };

    const importAsset = () =>
      runExclusive("正在导入", async () => {
        const asset = await callOp("import");
        if (asset) {
          setSelectedId(asset.id);
          notice("素材已导入");
        }
      });

    const confirmDelete = (pending: AssetDocument[]) =>
      runExclusive("正在删除", async () => {
        setPendingDeletes([]);
        setSearchOpen(false);
        const shownInEditor = editorAsset(latest.current, selectedIdRef.current)?.id;
        const deleted: string[] = [];
        const failures: string[] = [];
        for (const asset of pending) {
          try {
            await callOp("deleteAsset", { assetId: asset.id });
            deleted.push(asset.id);
          } catch (failure) {
            failures.push(asset.title + " · " + friendlyError(failure));
          }
        }
        const gone = new Set(deleted);
        const remaining = new Set([...selectionRef.current].filter((id) => !gone.has(id)));
        if (remaining.size !== selectionRef.current.size) setSelection(remaining);
        if (shownInEditor !== undefined && gone.has(shownInEditor)) {
          setSelectedId("");
          if (viewRef.current === "editor") openView("board");
        }
        notice(["已删除 " + deleted.length + " 项", ...failures].join(" / "));
      });

    const retry = () => {
      refreshSnapshot().catch((failure) => setErrorStrip(friendlyError(failure)));
    };

    const handle: ShellHandle = {
      desktop,
      isAlive: () => alive.current,
      runExclusive,
      exclusiveRunning: () => exclusive.current,
      setBusyLabel,
      notice,
      refreshSnapshot,
      latestSnapshot: () => latest.current,
      selection: () => selectionRef.current,
      select: setSelection,
    };

    return { openView, notice, refreshSnapshot, captureTick, runExclusive, openAsset, importAsset, confirmDelete, retry, handle };
  }

  shell.current ??= makeShell();
  const s = shell.current;
  const backgroundWork = useBackgroundWork(s.handle);
  const work = useRef(backgroundWork);
  work.current = backgroundWork;
  const mainRef = useRef<HTMLElement>(null);
  const queueRoom = useQueueRoom(backgroundWork.bar !== null, mainRef);

  // Start: the capture tick once the first frame is on screen and from then
  // on a timer, inside the desktop shell only; in a plain browser the page is a
  // preview and calls nothing. The window's frame and the loading state are
  // painted first; reading and laying out the library comes after.
  useEffect(() => {
    alive.current = true;
    if (!desktop) {
      setErrorStrip(previewMessage);
      return () => {
        alive.current = false;
      };
    }
    let timer: ReturnType<typeof setInterval> | undefined;
    const cancelFirst = afterFirstPaint(() => {
      void s.captureTick();
      timer = setInterval(() => void s.captureTick(), captureTickMs);
    });
    return () => {
      alive.current = false;
      cancelFirst();
      if (timer !== undefined) clearInterval(timer);
    };
  }, []);

  // The page scrolls; every view opens at its top, whatever the one before
  // it was scrolled to.
  useLayoutEffect(() => {
    if (opened > 0) window.scrollTo(0, 0);
  }, [opened]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.metaKey || event.ctrlKey) || event.key.toLowerCase() !== "k") return;
      event.preventDefault();
      if (!document.querySelector("dialog[open]")) setSearchOpen(true);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // Each new notice shows for a while; a newer one restarts the count.
  useEffect(() => {
    if (toast.text === "") return;
    const n = toast.n;
    const timer = setTimeout(() => {
      if (toastRef.current.n === n) setToast({ text: "", n });
    }, toastMs);
    return () => clearTimeout(timer);
  }, [toast.n]);

  const busy = busyLabel !== "";
  const current = shellViews.find((entry) => entry.id === view) ?? shellViews[1];
  const onMac = typeof navigator !== "undefined" && navigator.platform.includes("Mac");
  const pairings = snapshot.pairings.length;
  const feishuOn = feishuAutoSyncOn(snapshot);
  const asset = editorAsset(snapshot, selectedId);

  const railButton = (entry: (typeof shellViews)[number]) => (
    <button
      key={entry.id}
      type="button"
      className={view === entry.id ? "active" : undefined}
      aria-current={view === entry.id ? "page" : undefined}
      onMouseDown={leaveFocus}
      onClick={() => s.openView(entry.id)}
    >
      <Icon name={entry.icon} />
      <span>{entry.label}</span>
    </button>
  );

  const statusChip = (text: string, ready: boolean, icon: "link" | "file") => (
    <span className={ready ? "ready" : undefined} title={text} aria-label={text}>
      <Icon name={icon} size={14} />
      <small>{text}</small>
    </span>
  );

  const removeOne = (one: AssetDocument) => setPendingDeletes([one]);
  const removeSelected = () => setPendingDeletes(latest.current.assets.filter((a) => selectionRef.current.has(a.id)));

  let content;
  switch (view) {
    case "board":
      content = (
        <SelectionBoard
          snapshot={snapshot}
          selectIds={selection}
          select={setSelection}
          batch={(kind) => void backgroundWork.runBatch(kind)}
          busy={busy}
          downloadingId={backgroundWork.downloadingId}
          open={(a) => s.openAsset(a)}
          importFile={() => void s.importAsset()}
          removeOne={removeOne}
          remove={removeSelected}
          settings={() => s.openView("settings")}
          notice={s.notice}
        />
      );
      break;
    case "library":
      content = (
        <BenchmarkLibrary
          snapshot={snapshot}
          busy={busy}
          open={s.openAsset}
          search={() => setSearchOpen(true)}
          importFile={() => void s.importAsset()}
          removeOne={removeOne}
          notice={s.notice}
        />
      );
      break;
    case "publish":
      content = (
        <PublishView snapshot={snapshot} openAsset={(a) => s.openAsset(a, 0)} refresh={s.refreshSnapshot} notice={s.notice} />
      );
      break;
    case "settings":
      content = <SettingsView snapshot={snapshot} notice={s.notice} refresh={s.refreshSnapshot} />;
      break;
    default:
      content = asset ? (
        <TranscriptEditor
          key={asset.id}
          snapshot={snapshot}
          asset={asset}
          jump={jump}
          busy={busy}
          importFile={() => void s.importAsset()}
          remove={() => setPendingDeletes([asset])}
          notice={s.notice}
          refresh={s.refreshSnapshot}
        />
      ) : (
        <>
          <div className="screen-head">
            <h1>拉片精修台</h1>
          </div>
          <EmptyState
            title="选择一份素材开始拉片"
            text="导入本地素材，或在选品台打开已有作品。"
            label="导入素材"
            onClick={() => void s.importAsset()}
          />
        </>
      );
  }

  if (desktop && !loaded) {
    content = (
      <div className="library-loading" role="status" aria-busy="true">
        <EmptyState title="正在载入素材库" text="稍候，本机的素材和文稿马上显示。" />
      </div>
    );
  }

  const deleteText =
    pendingDeletes.length === 1
      ? "删除「" + pendingDeletes[0].title + "」？"
      : "删除所选 " + pendingDeletes.length + " 项素材？";

  // The queue's bar takes the busy label of a batch; a notice still shows
  // beside it, in its own place and above every bar, never hidden by one.
  const showsBusy = busy && !backgroundWork.batchRunning;
  const toastText = showsBusy ? busyLabel : toast.text;
  const toastBox =
    toastText === "" ? null : (
      <div className="toast" role="status">
        <span>{toastText}</span>
        <button
          type="button"
          className="icon-btn"
          aria-label="关闭提示"
          disabled={showsBusy}
          onClick={() => setToast({ text: "", n: toastRef.current.n })}
        >
          <Icon name="close" size={14} />
        </button>
      </div>
    );

  return (
    <div className={queueRoom ? "marrowlake queue-room" : "marrowlake"}>
      <aside className="rail">
        <div className="brand">
          <span className="brand-symbol" aria-hidden="true">
            <i />
            <i />
            <i />
          </span>
          <span>Marrowlake</span>
        </div>
        <p className="nav-heading">工作空间</p>
        <nav aria-label="Marrowlake视图">{shellViews.slice(0, 4).map(railButton)}</nav>
        <div className="rail-foot">
          {railButton(shellViews[4])}
          <div className="rail-status">
            {pairings > 0
              ? statusChip("已配对 " + pairings + " 个扩展", true, "link")
              : statusChip("扩展未配对", false, "link")}
            {feishuOn ? statusChip("飞书自动同步已开", true, "file") : statusChip("飞书自动同步未开", false, "file")}
          </div>
        </div>
      </aside>
      <div className="main-col">
        <header className="topbar">
          <p className="crumb">
            Marrowlake <i>/</i> <strong>{current.label}</strong>
          </p>
          <button type="button" className="quick-search" onClick={() => setSearchOpen(true)}>
            <Icon name="search" size={15} />
            全局搜索 <kbd>{onMac ? "⌘" : "Ctrl"} K</kbd>
          </button>
        </header>
        <main ref={mainRef}>
          {errorStrip !== "" && (
            <div role="alert" className="error-strip">
              <span>{errorStrip}</span>
              {desktop && (
                <button type="button" onClick={s.retry}>
                  重试
                </button>
              )}
            </div>
          )}
          {content}
        </main>
      </div>
      {searchOpen && (
        <SearchDialog
          assets={snapshot.assets}
          open={s.openAsset}
          notice={s.notice}
          close={() => setSearchOpen(false)}
        />
      )}
      {pendingDeletes.length > 0 && (
        <Modal title="删除素材" close={() => setPendingDeletes([])}>
          <p>
            {deleteText}
            对应的文稿和独占的本地缓存也会删除。
          </p>
          <div className="button-row">
            <button type="button" onClick={() => setPendingDeletes([])}>
              取消
            </button>
            <button type="button" className="primary" onClick={() => void s.confirmDelete(pendingDeletes)}>
              确认删除
            </button>
          </div>
        </Modal>
      )}
      {backgroundWork.bar}
      {toastBox}
    </div>
  );
}
