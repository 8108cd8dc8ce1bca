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
export type RunSetting = (action: () => Promise<void>) => Promise<void>;
