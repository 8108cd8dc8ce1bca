// jsdom has the dialog element without its modal behaviour: opening and
// closing only set and clear the open attribute, which is all tests read.
export function fakeModalDialogs(): void {
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
}
