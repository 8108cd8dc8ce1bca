// The export choices for the shown version: a JianYing draft folder, then
// every document format.
import { exportFormatLabels } from "../../core/labels";
import { Icon } from "../../design/Icon";
import { Modal } from "../../design/Modal";
import type { ExportFormat } from "../../writers/types";

export const noTimecodeTip = "此版本没有字幕时间码";

export interface ExportDialogProps {
  timed: boolean;
  jianyingAllowed: boolean;
  exportFormat: (format: ExportFormat) => void;
  exportJianying: () => void;
  close: () => void;
}

export function ExportDialog({ timed, jianyingAllowed, exportFormat, exportJianying, close }: ExportDialogProps) {
  const formats = Object.keys(exportFormatLabels) as ExportFormat[];
  return (
    <Modal title="导出文稿" close={close}>
      <div className="format-list">
        <button type="button" disabled={!jianyingAllowed} onClick={exportJianying}>
          <Icon name="film" size={16} />
          剪映草稿文件夹（视频 + 字幕轨）
        </button>
        {formats.map((format) => {
          const untimed = format === "srt" && !timed;
          return (
            <button
              key={format}
              type="button"
              disabled={untimed}
              title={untimed ? noTimecodeTip : undefined}
              onClick={() => exportFormat(format)}
            >
              <Icon name="file" size={16} />
              {exportFormatLabels[format]}
            </button>
          );
        })}
      </div>
    </Modal>
  );
}
