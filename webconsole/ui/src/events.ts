// The console's event stream for the signed-in session: session expiry and
// log updates, handed to the pages that listen.
import { expireSession, session } from './api';
import type { LogUpdateMessage } from './types';

type LogListener = (m: LogUpdateMessage) => void;
const logListeners = new Set<LogListener>();
let source: EventSource | null = null;

export function onLogUpdate(fn: LogListener): () => void {
  logListeners.add(fn);
  return () => logListeners.delete(fn);
}

export function eventStreamOpen(): boolean {
  return source !== null && source.readyState === EventSource.OPEN;
}

export function watchEvents(sessionID: string): () => void {
  const es = new EventSource('/sse?sessionID=' + encodeURIComponent(sessionID));
  source = es;
  es.onmessage = (e: MessageEvent<string>) => {
    const data = e.data;
    if (data.startsWith('SESSION_EXPIRED ')) {
      if (data.slice(16).trim() === session.value) expireSession();
      return;
    }
    try {
      const m = JSON.parse(data) as LogUpdateMessage;
      if (m && m.type === 'LOG_UPDATE' && m.sessionID === sessionID) for (const l of [...logListeners]) l(m);
    } catch {
      // Not one of ours: ignored.
    }
  };
  return () => {
    es.close();
    if (source === es) source = null;
  };
}
