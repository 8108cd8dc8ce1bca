import { Icon } from "./Icon";
import type { IconName } from "./icons";

export interface EmptyStateProps {
  title: string;
  text?: string;
  action?: IconName;
  label?: string;
  onClick?: () => void;
}

export function EmptyState({ title, text, action, label, onClick }: EmptyStateProps) {
  return (
    <div className="empty">
      <div className="tray-art" aria-hidden="true">
        <i />
        <i />
        <i>
          <Icon name={action ?? "film"} size={31} />
        </i>
      </div>
      <h2>{title}</h2>
      {text !== undefined && <p>{text}</p>}
      {label !== undefined && (
        <button type="button" className="primary" onClick={onClick}>
          <Icon name="add" size={16} />
          {label}
        </button>
      )}
    </div>
  );
}
