// Buttons that open something on the desktop for the user (a folder, a
// creator centre in the browser), shared by the settings and the publishing
// view. What opens lies outside the window, so each says it has.
import { labelOf, platformLabels } from "../core/labels";
import type { CreatorPlatform } from "../core/types";

export const creatorPlatforms: readonly CreatorPlatform[] = ["douyin", "xiaohongshu", "wechat_channels"];

/** The button that opens a platform's creator centre: "打开抖音创作者中心". */
export function creatorCentreButton(platform: CreatorPlatform): string {
  return "打开" + labelOf(platformLabels, platform) + "创作者中心";
}

/** Runs the opening operation of the button reading `button`; once it is done, notices "已" and that text. */
export async function openAndSay(button: string, open: () => Promise<unknown>, notice: (value: unknown) => void) {
  await open();
  notice("已" + button);
}
