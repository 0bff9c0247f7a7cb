import { useEffect, useRef, useState } from 'preact/hooks';
import { mgmt } from '../api';
import { onLogUpdate } from '../events';
import { route } from '../router';
import { useSignal } from '../state';
import { LOG_NAMES, type GetLogResponse } from '../types';
import { ErrorBox, Field, Page, Select } from '../ui';
import { Unavailable } from './Users';

// The page keeps this many lines at most, however long the tail runs.
export const MAX_LINES = 5000;

export function appendBounded(lines: string[], more: string[], max = MAX_LINES): string[] {
  const all = lines.concat(more);
  return all.length > max ? all.slice(all.length - max) : all;
}

export function Logs() {
  const loc = useSignal(route);
  const [product, setProduct] = useState(loc.query.get('log') || LOG_NAMES[0]);
  const [count, setCount] = useState('200');
  const [countError, setCountError] = useState('');
  const [info, setInfo] = useState<GetLogResponse | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [live, setLive] = useState(false);
  const [liveError, setLiveError] = useState<unknown>(null);
  const [follow, setFollow] = useState(true);
  const box = useRef<HTMLPreElement>(null);

  const load = () => {
    const n = Number(count);
    if (!Number.isInteger(n) || n < 1 || n > 100000) {
      setCountError('Enter a number of lines from 1 to 100000.');
      return;
    }
    setCountError('');
    setError(null);
    mgmt<GetLogResponse>('getLog', { product, nrOfLines: n }).then(
      (a) => {
        setInfo(a);
        setLines(a.logLines || []);
      },
      setError,
    );
  };
  useEffect(load, [product]);

  useEffect(() => {
    if (!live) return;
    setLiveError(null);
    const off = onLogUpdate((m) => {
      if (m.product === product && m.newLines) setLines((l) => appendBounded(l, m.newLines!));
    });
    mgmt('startLogWatch', { product }).catch((e) => {
      setLiveError(e);
      setLive(false);
    });
    return () => {
      off();
      mgmt('stopLogWatch', { product }).catch(() => undefined);
    };
  }, [live, product]);

  useEffect(() => {
    if (follow && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [lines, follow]);

  return (
    <Page title="Logs">
      <form
        class="toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          load();
        }}
      >
        <Select label="Log" value={product} options={LOG_NAMES} onChange={setProduct} />
        <Field label="Lines" inputMode="numeric" value={count} onInput={setCount} error={countError} />
        <button type="submit">Show</button>
        <label class="check">
          <input type="checkbox" name="live" checked={live} onChange={(e) => setLive(e.currentTarget.checked)} /> Live tail
        </label>
        <label class="check">
          <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.currentTarget.checked)} /> Follow new lines
        </label>
      </form>
      {liveError ? <ErrorBox error={liveError} /> : live && <p role="status">Watching {product} for new lines.</p>}
      {error ? (
        <Unavailable error={error} what="Logs" />
      ) : (
        <>
          {info && !info.logFileName && <p role="status">This log file does not exist.</p>}
          {info?.logFileName && (
            <p class="sub">
              {info.logFileName} · {info.logFileSize} bytes · last written {new Date((info.logFileLastWriteTime || 0) * 1000).toLocaleString()}
            </p>
          )}
          <pre class="log" ref={box} tabIndex={0} aria-label={product + ' log'} aria-live={live ? 'polite' : 'off'}>
            {lines.join('\n')}
          </pre>
        </>
      )}
    </Page>
  );
}
