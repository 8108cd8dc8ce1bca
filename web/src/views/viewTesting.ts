// Shared set-up of the views' rendering tests under jsdom.
import { act } from "@testing-library/react";

/** jsdom has no modal dialogs: showing and closing toggle the open attribute. */
export function polyfillDialogs(): void {
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
}

/** Lets every pending answer of the fake core arrive and the interface follow. */
export const settle = (rounds = 30) =>
  act(async () => {
    for (let i = 0; i < rounds; i++) await Promise.resolve();
  });

/** A clipboard that records what is written, or refuses while `works` is false. */
export function recordingClipboard() {
  const record = { texts: [] as string[], works: true };
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: async (text: string) => {
        if (!record.works) throw new DOMException("Document is not focused.", "NotAllowedError");
        record.texts.push(text);
      },
    },
  });
  return record;
}
