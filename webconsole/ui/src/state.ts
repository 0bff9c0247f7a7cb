// A tiny observable value for state shared across pages (session, route),
// so that no state library is needed.
import { useEffect, useState } from 'preact/hooks';

export interface Signal<T> {
  value: T;
  subscribe(fn: (v: T) => void): () => void;
}

export function signal<T>(initial: T): Signal<T> {
  let v = initial;
  const subs = new Set<(v: T) => void>();
  return {
    get value() {
      return v;
    },
    set value(n: T) {
      if (Object.is(n, v)) return;
      v = n;
      for (const s of [...subs]) s(v);
    },
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}

export function useSignal<T>(s: Signal<T>): T {
  const [v, setV] = useState(s.value);
  useEffect(() => {
    setV(s.value);
    return s.subscribe(setV);
  }, [s]);
  return v;
}
