// Small shared building blocks: labelled fields, error texts tied to the
// control that caused them, the answer's own texts shown as they came.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { errorText } from './api';

let nextId = 0;
export function useId(prefix: string): string {
  const [id] = useState(() => `${prefix}-${++nextId}`);
  return id;
}

interface FieldProps {
  label: string;
  value: string;
  onInput: (v: string) => void;
  type?: 'text' | 'password' | 'search';
  error?: string;
  help?: string;
  autoComplete?: string;
  inputMode?: 'numeric' | 'text';
  name?: string;
  required?: boolean;
  autoFocus?: boolean;
  disabled?: boolean;
  multiline?: boolean;
}

export function Field(p: FieldProps) {
  const id = useId('f');
  const described = [p.error ? id + '-err' : '', p.help ? id + '-help' : ''].filter(Boolean).join(' ') || undefined;
  const common = {
    id,
    name: p.name,
    value: p.value,
    disabled: p.disabled,
    required: p.required,
    autoFocus: p.autoFocus,
    'aria-invalid': p.error ? true : undefined,
    'aria-describedby': described,
    onInput: (e: Event) => p.onInput((e.currentTarget as HTMLInputElement).value),
  };
  return (
    <div class={'field' + (p.error ? ' invalid' : '')}>
      <label for={id}>{p.label}</label>
      {p.multiline ? (
        <textarea rows={4} {...common} />
      ) : (
        <input type={(p.type || 'text') as 'text'} autoComplete={p.autoComplete} inputMode={p.inputMode} {...common} />
      )}
      {p.help && (
        <p class="help" id={id + '-help'}>
          {p.help}
        </p>
      )}
      {p.error && (
        <p class="error" id={id + '-err'} role="alert">
          {p.error}
        </p>
      )}
    </div>
  );
}

interface SelectProps {
  label: string;
  value: string;
  options: (string | [string, string])[];
  onChange: (v: string) => void;
  error?: string;
}

export function Select(p: SelectProps) {
  const id = useId('s');
  return (
    <div class={'field' + (p.error ? ' invalid' : '')}>
      <label for={id}>{p.label}</label>
      <select
        id={id}
        value={p.value}
        aria-invalid={p.error ? true : undefined}
        aria-describedby={p.error ? id + '-err' : undefined}
        onChange={(e) => p.onChange(e.currentTarget.value)}
      >
        {p.options.map((o) => {
          const [v, t] = Array.isArray(o) ? o : [o, o];
          return (
            <option key={v} value={v}>
              {t}
            </option>
          );
        })}
      </select>
      {p.error && (
        <p class="error" id={id + '-err'} role="alert">
          {p.error}
        </p>
      )}
    </div>
  );
}

export function ErrorBox({ error }: { error: unknown }) {
  if (!error) return null;
  return (
    <p class="error box" role="alert">
      {errorText(error)}
    </p>
  );
}

export function Notice({ children }: { children: ComponentChildren }) {
  return (
    <p class="notice" role="status">
      {children}
    </p>
  );
}

export function Loading({ what }: { what: string }) {
  return (
    <p class="loading" role="status" aria-live="polite">
      Loading {what}…
    </p>
  );
}

export function Page({ title, children, actions }: { title: string; children: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <section class="page" aria-labelledby="page-title">
      <header class="page-head">
        <h1 id="page-title" tabIndex={-1}>
          {title}
        </h1>
        {actions && <div class="actions">{actions}</div>}
      </header>
      {children}
    </section>
  );
}

// A button that runs an async action, shows it is busy, and puts the
// failure's text right beside itself.
export function ActionButton(p: {
  label: string;
  run: () => Promise<unknown>;
  kind?: 'primary' | 'danger' | 'plain';
  confirm?: string;
  done?: string;
}) {
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<unknown>(null);
  const [ok, setOk] = useState(false);
  const id = useId('a');
  return (
    <span class="action">
      <button
        type="button"
        class={p.kind || 'plain'}
        disabled={busy}
        aria-describedby={err ? id : undefined}
        onClick={async () => {
          if (p.confirm && !window.confirm(p.confirm)) return;
          setBusy(true);
          setErr(null);
          setOk(false);
          try {
            await p.run();
            setOk(true);
          } catch (e) {
            setErr(e);
          } finally {
            setBusy(false);
          }
        }}
      >
        {busy ? p.label + '…' : p.label}
      </button>
      {err ? (
        <span class="error" id={id} role="alert">
          {errorText(err)}
        </span>
      ) : ok && p.done ? (
        <span class="ok" role="status">
          {p.done}
        </span>
      ) : null}
    </span>
  );
}

export const STATUS_NAMES: Record<number, string> = {
  [-1]: 'Refreshing',
  0: 'Not installed',
  1: 'Not enabled',
  2: 'Error',
  3: 'Running',
  4: 'Not running',
};

export function StatusBadge({ status }: { status: number }) {
  const name = STATUS_NAMES[status] ?? `Unknown (${status})`;
  const cls = status === 3 ? 'good' : status === 2 ? 'bad' : status === 4 ? 'warn' : 'neutral';
  return <span class={'badge ' + cls}>{name}</span>;
}

// A picture of the console's own (/pics/...), never one from elsewhere.
export function Pic({ src, alt }: { src: string | null; alt: string }) {
  if (!src) return null;
  let path = src;
  try {
    const u = new URL(src, location.origin);
    path = u.pathname;
  } catch {
    return null;
  }
  if (!path.startsWith('/pics/')) return null;
  return <img class="pic" src={path} alt={alt} title={alt} width={24} height={24} />;
}
