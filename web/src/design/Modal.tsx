import { useLayoutEffect, useRef, type ReactNode } from "react";
import { Icon } from "./Icon";

export interface ModalProps {
  title: string;
  children?: ReactNode;
  close: () => void;
}

/**
 * A modal dialog that the owner shows by mounting it and hides by unmounting
 * it; Escape and a click on the backdrop only ask the owner to close.
 */
export function Modal({ title, children, close }: ModalProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const closeRef = useRef(close);
  closeRef.current = close;

  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    // An engine without modal dialogs still shows it, in place.
    if (!dialog.open) {
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
    }
    const onCancel = (event: Event) => {
      event.preventDefault();
      closeRef.current();
    };
    dialog.addEventListener("cancel", onCancel);
    return () => {
      dialog.removeEventListener("cancel", onCancel);
      if (typeof dialog.close === "function") dialog.close();
      else dialog.removeAttribute("open");
    };
  }, []);

  return (
    <dialog
      ref={ref}
      className="modal"
      onClick={(event) => {
        if (event.target === ref.current) closeRef.current();
      }}
    >
      <section>
        <div className="modal-head">
          <h2>{title}</h2>
          <button type="button" className="icon-btn" aria-label="关闭" onClick={() => closeRef.current()}>
            <Icon name="close" size={18} />
          </button>
        </div>
        {children}
      </section>
    </dialog>
  );
}
