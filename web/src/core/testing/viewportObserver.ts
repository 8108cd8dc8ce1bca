// Stands in for the browser's IntersectionObserver: the test decides when a
// watched element comes near the visible area and when it leaves it. A
// disconnected observer reports nothing more.

export interface Watch {
  target: Element;
  /** Reports the element near. */
  fire: () => void;
  /** Reports it away. */
  leave: () => void;
  /** Reports several changes delivered together, the latest last. */
  deliver: (changes: boolean[]) => void;
  options?: IntersectionObserverInit;
  observer: TestObserver;
}

/** Every element observed since the last reset, in order. */
export const watched: Watch[] = [];

export class TestObserver {
  connected = true;
  constructor(
    private callback: IntersectionObserverCallback,
    private options?: IntersectionObserverInit,
  ) {}
  observe(target: Element) {
    const deliver = (changes: boolean[]) => {
      const entries = changes.map((isIntersecting) => ({ isIntersecting, target }) as IntersectionObserverEntry);
      if (this.connected) this.callback(entries, this as never);
    };
    watched.push({
      target,
      options: this.options,
      fire: () => deliver([true]),
      leave: () => deliver([false]),
      deliver,
      observer: this,
    });
  }
  disconnect() {
    this.connected = false;
  }
}

/** Installs the stand-in (call in `beforeEach`; `vi.unstubAllGlobals` takes it away). */
export function stubViewportObserver() {
  watched.length = 0;
  vi.stubGlobal("IntersectionObserver", TestObserver);
}
