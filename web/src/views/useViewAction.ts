// One action at a time for a view that runs its own operations: a busy flag
// that disables the view's buttons, a reload after success, and the failure's
// text as a notice (with no reload). The flag is also read from a ref, so two
// clicks in one frame start one action.
import { useRef, useState } from "react";

export interface ViewAction {
  busy: boolean;
  /** The flag as it is now, for callbacks that outlive a render. */
  busyNow: () => boolean;
  setBusy: (value: boolean) => void;
  run: (action: () => Promise<unknown>) => Promise<void>;
}

export function useViewAction(refresh: () => Promise<void>, notice: (value: unknown) => void): ViewAction {
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };
  const run = async (action: () => Promise<unknown>) => {
    if (busyRef.current) return;
    setBusy(true);
    try {
      await action();
      await refresh();
    } catch (failure) {
      notice(failure);
    } finally {
      setBusy(false);
    }
  };
  return { busy, busyNow: () => busyRef.current, setBusy, run };
}
