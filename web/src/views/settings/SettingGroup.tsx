import type { ReactNode } from "react";
import { Icon } from "../../design/Icon";
import type { IconName } from "../../design/icons";

/** One group of the settings view: a titled section. */
export function SettingGroup({ icon, title, children }: { icon: IconName; title: string; children?: ReactNode }) {
  return (
    <section className="setting-group" aria-label={title}>
      <h2>
        <Icon name={icon} />
        {title}
      </h2>
      {children}
    </section>
  );
}

/** Runs one action of the settings view: busy meanwhile, a reload after success, the failure's text as a notice. */
export type RunSetting = (action: () => Promise<unknown>) => Promise<void>;

/** A labelled on/off switch row. */
export function SettingSwitch({
  label,
  checked,
  disabled,
  change,
}: {
  label: string;
  checked: boolean;
  disabled: boolean;
  change: (next: boolean) => void;
}) {
  return (
    <label className="toggle-row">
      <span>{label}</span>
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        onChange={(event) => change(event.target.checked)}
      />
    </label>
  );
}

/** A labelled text field that keeps what is typed without surrounding blanks. */
export function TrimmedField({
  label,
  value,
  placeholder,
  change,
}: {
  label: string;
  value: string;
  placeholder?: string;
  change: (value: string) => void;
}) {
  return (
    <label className="field">
      <span>{label}</span>
      <input type="text" value={value} placeholder={placeholder} onChange={(event) => change(event.target.value.trim())} />
    </label>
  );
}
