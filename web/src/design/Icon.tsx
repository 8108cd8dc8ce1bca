import { iconPaths, type IconName } from "./icons";

export interface IconProps {
  name: IconName | (string & {});
  size?: number;
}

/** One icon of the set, in the text colour of its place; an unknown name draws nothing. */
export function Icon({ name, size = 18 }: IconProps) {
  const d = Object.prototype.hasOwnProperty.call(iconPaths, name) ? iconPaths[name as IconName] : "";
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.6"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d={d} />
    </svg>
  );
}
