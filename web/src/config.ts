// Built-in values shared with the C++ core (config/marrowlake.json).
import shared from "@config/marrowlake.json";

export const sharedConfig = shared;
export const APP_VERSION: string = shared.appVersion;
