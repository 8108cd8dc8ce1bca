// Settings and diagnostics: pairing the browser extension, the bound creator
// accounts, the media folder, the WeChat Channels hot folder, Feishu, updates
// and the diagnostics package. Every setting lives in the core; the view keeps
// only form inputs and transient results, and reloads the state after each
// action that succeeded.
import { useState } from "react";
import { callOp } from "../../core/client";
import { copyText } from "../../core/clipboard";
import { saveExportBytes } from "../../core/exportBytes";
import { bridgePort, buildDiagnosticsZip } from "../../core/exports";
import { labelOf, platformLabels } from "../../core/labels";
import type { Snapshot, UpdateInfo } from "../../core/types";
import { Icon } from "../../design/Icon";
import { Modal } from "../../design/Modal";
import { FeishuGroup } from "./FeishuGroup";
import { creatorCentreButton, creatorPlatforms, openAndSay } from "../openers";
import { useViewAction } from "../useViewAction";
import { SettingGroup, SettingSwitch, type RunSetting } from "./SettingGroup";

export interface SettingsViewProps {
  snapshot: Snapshot;
  notice: (value: unknown) => void;
  refresh: () => Promise<void>;
}

const diagnosticsFileName = "Marrowlake诊断.zip";

/** What the extension's management page shows as its id: 32 letters a to p. */
export const extensionIdPattern = /^[a-p]{32}$/;

const hotFolderHint =
  "V1.5 支持热目录/本地导入视频号素材；微信视频号一键原生采集已排入 V2.0。" +
  "将视频号导出的本地视频拖入该目录后，Marrowlake每 2 秒自动安全入库并去重。";

const extensionButton = "打开内置扩展文件夹";

/** A folder setting: the whole path in its tooltip, or what stands for none. */
function PathRow({ label, path, none }: { label: string; path: string; none: string }) {
  return (
    <div className="setting-row">
      <span>{label}</span>
      <code title={path}>{path !== "" ? path : none}</code>
    </div>
  );
}

function PairingDialog({
  busy,
  runSetting,
  notice,
  close,
}: {
  busy: boolean;
  runSetting: RunSetting;
  notice: SettingsViewProps["notice"];
  close: () => void;
}) {
  // Both live only as long as the dialog: closing it forgets the token.
  const [extensionIdInput, setExtensionIdInput] = useState("");
  const [pairingToken, setPairingToken] = useState("");

  const pair = () =>
    runSetting(async () => {
      const token = await callOp("pair", { extensionId: extensionIdInput });
      setPairingToken(token ?? "");
    });

  const copy = async () => {
    try {
      await copyText(pairingToken);
      notice("已复制配对令牌");
    } catch (failure) {
      notice(failure);
    }
  };

  return (
    <Modal title="配对浏览器扩展" close={close}>
      {pairingToken === "" ? (
        <>
          <p className="hint">在浏览器扩展管理页核对采集扩展 ID，再批准此设备连接。</p>
          <label className="field">
            <span>扩展 ID</span>
            <input
              type="text"
              autoFocus
              value={extensionIdInput}
              placeholder="32 位扩展 ID"
              onChange={(event) => setExtensionIdInput(event.target.value.trim())}
            />
          </label>
          <div className="button-row">
            <button
              type="button"
              className="primary"
              disabled={busy || !extensionIdPattern.test(extensionIdInput)}
              onClick={() => void pair()}
            >
              确认配对
            </button>
          </div>
        </>
      ) : (
        <>
          <p className="hint">将配对令牌粘贴到当前浏览器的采集扩展。</p>
          <label className="field">
            <span>配对令牌</span>
            <input type="text" readOnly value={pairingToken} onFocus={(event) => event.currentTarget.select()} />
          </label>
          <div className="button-row">
            <button type="button" className="primary" onClick={() => void copy()}>
              复制令牌
            </button>
          </div>
        </>
      )}
    </Modal>
  );
}

export function SettingsView({ snapshot, notice, refresh }: SettingsViewProps) {
  const [pairingOpen, setPairingOpen] = useState(false);
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  // `settingsBusy` belongs to this view, apart from the shell's busy flag.
  const settingsAction = useViewAction(refresh, notice);
  const runSetting: RunSetting = settingsAction.run;

  // An action that is one operation and reports nothing of its own.
  const runOp = (operation: () => Promise<unknown>) => void runSetting(operation);

  const busy = settingsAction.busy;
  const port = bridgePort(snapshot);
  const pairings = snapshot.pairings ?? [];
  const accounts = snapshot.creatorAccounts ?? [];
  const cache = snapshot.settings?.cache ?? "";
  const hotFolder = snapshot.settings?.hotFolder ?? "";
  const appVersion = snapshot.appVersion || "1.0.0";

  return (
    <>
      <div className="screen-head">
        <h1>设置与诊断</h1>
      </div>
      <div className="settings-grid">
        <SettingGroup icon="link" title="浏览器配对">
          <div className="setting-row">
            <span>本地桥接</span>
            <span className={port ? "state online" : "state"}>{port ? "127.0.0.1:" + port : "未连接"}</span>
          </div>
          <div className="button-row">
            <button
              type="button"
              disabled={busy}
              onClick={() => runOp(() => openAndSay(extensionButton, () => callOp("openBundledExtension"), notice))}
            >
              {extensionButton}
            </button>
          </div>
          <p className="hint">打开 chrome://extensions → 开发者模式 → 加载已解压的扩展程序。</p>
          <div className="paired-list">
            {pairings.length > 0 ? (
              pairings.map((id) => <code key={id}>{id}</code>)
            ) : (
              <p className="hint">尚未配对浏览器扩展。</p>
            )}
          </div>
          <div className="button-row">
            <button type="button" className="primary" disabled={busy || !port} onClick={() => setPairingOpen(true)}>
              <Icon name="link" size={16} />
              配对扩展
            </button>
          </div>
        </SettingGroup>

        <SettingGroup icon="link" title="创作者账号">
          <p className="hint">登录官方创作者中心，再点网页上的「绑定当前账号到Marrowlake」。仅保存公开资料。</p>
          {accounts.map((account) => (
            <div className="setting-row" key={account.id}>
              <span>
                <span className="pill">{labelOf(platformLabels, account.platform)}</span>{" "}
                {account.nickname + " " + account.handle}
              </span>
              <button
                type="button"
                disabled={busy}
                onClick={() => runOp(() => callOp("unbindCreatorAccount", { id: account.id }))}
              >
                解绑
              </button>
            </div>
          ))}
          <div className="button-row">
            {creatorPlatforms.map((platform) => (
              <button
                key={platform}
                type="button"
                disabled={busy}
                onClick={() =>
                  runOp(() =>
                    openAndSay(creatorCentreButton(platform), () => callOp("openCreatorCenter", { platform }), notice),
                  )
                }
              >
                {creatorCentreButton(platform)}
              </button>
            ))}
          </div>
        </SettingGroup>

        <SettingGroup icon="folder" title="媒体缓存">
          <PathRow label="当前目录" path={cache} none="未设置" />
          <p className="hint">大文件写入此目录。Windows 可选择容量充足的非系统盘。</p>
          <div className="button-row">
            <button type="button" disabled={busy} onClick={() => runOp(() => callOp("cachePick"))}>
              选择目录
            </button>
            <button type="button" disabled={busy || cache === ""} onClick={() => runOp(() => callOp("openCache"))}>
              打开目录
            </button>
          </div>
          <SettingSwitch
            label="抽音频后自动清理缓存原片"
            checked={snapshot.settings?.autoDelete === true}
            disabled={busy}
            change={(enabled) => runOp(() => callOp("autoDelete", { enabled }))}
          />
        </SettingGroup>

        <SettingGroup icon="folder" title="视频号热目录">
          <PathRow label="监控目录" path={hotFolder} none="未开启" />
          <p className="hint">{hotFolderHint}</p>
          <div className="button-row">
            <button
              type="button"
              disabled={busy}
              onClick={() =>
                void runSetting(async () => {
                  const picked = await callOp("hotFolderPick");
                  if (!picked) return;
                  notice("已设置热目录" + (picked.imported > 0 ? "，入库 " + picked.imported + " 条" : ""));
                })
              }
            >
              选择热目录
            </button>
            <button
              type="button"
              disabled={busy || hotFolder === ""}
              onClick={() =>
                void runSetting(async () => {
                  const { imported } = await callOp("hotFolderScan");
                  notice(imported > 0 ? "新入库 " + imported + " 条视频号素材" : "热目录暂无新文件");
                })
              }
            >
              立即扫描
            </button>
            <button
              type="button"
              disabled={busy || hotFolder === ""}
              onClick={() => runOp(() => callOp("openHotFolder"))}
            >
              打开目录
            </button>
            {hotFolder !== "" && (
              <button
                type="button"
                disabled={busy}
                onClick={() =>
                  void runSetting(async () => {
                    await callOp("hotFolderClear");
                    notice("已关闭热目录监控");
                  })
                }
              >
                停止监控
              </button>
            )}
          </div>
        </SettingGroup>

        <FeishuGroup
          summary={snapshot.feishu}
          busy={busy}
          busyNow={settingsAction.busyNow}
          setBusy={settingsAction.setBusy}
          runSetting={runSetting}
          refresh={refresh}
          notice={notice}
        />

        <SettingGroup icon="file" title="版本与诊断">
          <div className="setting-row">
            <span>当前版本</span>
            <b>{"v" + appVersion}</b>
          </div>
          <div className="button-row">
            <button
              type="button"
              disabled={busy}
              onClick={() =>
                void runSetting(async () => {
                  const info = await callOp("checkUpdate");
                  setUpdateInfo(info);
                  notice(info?.hasUpdate ? "发现新版本 v" + info.latestVersion : "当前已是最新版本");
                })
              }
            >
              检查更新
            </button>
            {updateInfo?.hasUpdate && updateInfo.downloadUrl && (
              <button
                type="button"
                className="primary"
                disabled={busy}
                onClick={() => {
                  const url = updateInfo.downloadUrl ?? "";
                  runOp(() => callOp("openUpdateUrl", { url }));
                }}
              >
                {"下载 v" + updateInfo.latestVersion}
              </button>
            )}
          </div>
          {updateInfo?.hasUpdate && updateInfo.notes && <p className="hint update-notes">{updateInfo.notes}</p>}
          <p className="hint">导出任务数量、桥接状态和缓存配置摘要。诊断包不含密钥、媒体路径和文稿内容。</p>
          <div className="button-row">
            <button
              type="button"
              disabled={busy}
              onClick={() => {
                // The package describes the state shown at the moment of the click.
                const shown = snapshot;
                runOp(() => saveExportBytes(diagnosticsFileName, buildDiagnosticsZip(shown)));
              }}
            >
              <Icon name="download" size={16} />
              导出脱敏诊断包
            </button>
          </div>
        </SettingGroup>
      </div>
      {pairingOpen && (
        <PairingDialog busy={busy} runSetting={runSetting} notice={notice} close={() => setPairingOpen(false)} />
      )}
    </>
  );
}
