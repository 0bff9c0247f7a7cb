import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, mgmt } from '../api';
import { clientBuild } from '../build';
import { navigate, route } from '../router';
import { useSignal } from '../state';
import type { ConfigAttribute, ConfigObject, GetConfigResponse, JsonValue } from '../types';
import { ErrorBox, Loading, Notice, Page, useId } from '../ui';

const SEP = '\\';

function childAt(root: ConfigObject, path: string[]): ConfigObject | null {
  let n: ConfigObject | null = root;
  for (const p of path) {
    n = n?.childs?.[p] || null;
    if (!n) return null;
  }
  return n;
}

// Help texts are keyed by the path below the profile, "|" between the parts,
// "*" standing for any one part (the name of a list entry).
export function helpFor(texts: Record<string, string>, path: string[], key: string): string {
  const tries = [path.slice(1).concat(key), path.concat(key)];
  for (const want of tries) {
    const exact = texts[want.join('|')];
    if (exact) return exact;
    for (const [k, v] of Object.entries(texts)) {
      const parts = k.split('|');
      if (v && parts.length === want.length && parts.every((p, i) => p === '*' || p === want[i])) return v;
    }
  }
  return '';
}

// The edited text turned back into the kind of value the answer held.
export function parseEdit(orig: JsonValue, text: string): { value?: JsonValue; error?: string } {
  if (typeof orig === 'number') {
    const t = text.trim();
    const n = /^0x[0-9a-f]+$/i.test(t) ? parseInt(t, 16) : /^-?\d+$/.test(t) ? Number(t) : NaN;
    if (!Number.isSafeInteger(n)) return { error: 'Enter a whole number.' };
    return { value: n };
  }
  if (Array.isArray(orig)) return { value: text.split('\n').map((l) => l.trim()).filter(Boolean) };
  return { value: text };
}

function shown(v: JsonValue): string {
  if (v === null || v === undefined) return '';
  if (Array.isArray(v)) return v.join('\n');
  return String(v);
}

const SECRET = /password|secret|key$/i;

function AttributeField({ attr, help, onChange }: { attr: ConfigAttribute; help: string; onChange: () => void }) {
  const id = useId('c');
  const [text, setText] = useState(shown(attr.value));
  const [error, setError] = useState('');
  const multiline = Array.isArray(attr.value) || Array.isArray(attr.origValue) || text.includes('\n');
  const changed = shown(attr.value) !== shown(attr.origValue);
  const update = (t: string) => {
    setText(t);
    const r = parseEdit(attr.value, t);
    setError(r.error || '');
    if (r.error === undefined) {
      attr.value = r.value as JsonValue;
      onChange();
    }
  };
  const described = [help ? id + '-h' : '', error ? id + '-e' : ''].filter(Boolean).join(' ') || undefined;
  const props = {
    id,
    name: attr.name || '',
    value: text,
    'aria-invalid': error ? true : undefined,
    'aria-describedby': described,
    onInput: (e: Event) => update((e.currentTarget as HTMLInputElement).value),
  };
  return (
    <div class={'field setting' + (changed ? ' changed' : '') + (error ? ' invalid' : '')}>
      <div class="label-row">
        <label for={id}>{attr.name}</label>
        {changed && <span class="tag">changed</span>}
        {!attr.setInConfig && <span class="tag muted">default</span>}
      </div>
      {multiline ? <textarea rows={3} {...props} /> : SECRET.test(attr.name || '') ? <input type="password" autoComplete="off" {...props} /> : <input type="text" autoComplete="off" {...props} />}
      {help && (
        <p class="help" id={id + '-h'}>
          {help}
        </p>
      )}
      {shown(attr.defaultValue) !== '' && <p class="help">Default: {SECRET.test(attr.name || '') ? '••••' : shown(attr.defaultValue)}</p>}
      {error && (
        <p class="error" id={id + '-e'} role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function Tree({ node, path, selected }: { node: ConfigObject; path: string[]; selected: string[] }) {
  const names = Object.keys(node.childs || {}).sort();
  if (!names.length) return null;
  return (
    <ul>
      {names.map((n) => {
        const p = path.concat(n);
        const open = selected.slice(0, p.length).join(SEP) === p.join(SEP);
        const current = open && selected.length === p.length;
        return (
          <li key={n}>
            <a href={'/settings?node=' + encodeURIComponent(p.join(SEP))} aria-current={current ? 'page' : undefined}>
              {n}
            </a>
            {open && <Tree node={node.childs![n]} path={p} selected={selected} />}
          </li>
        );
      })}
    </ul>
  );
}

export function Settings() {
  const loc = useSignal(route);
  const selected = (loc.query.get('node') || '').split(SEP).filter(Boolean);
  const [cfg, setCfg] = useState<GetConfigResponse | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [, setVersion] = useState(0);
  const [applyState, setApplyState] = useState<{ busy?: boolean; error?: string; done?: boolean }>({});
  const edits = useRef(0);
  useEffect(() => {
    mgmt<GetConfigResponse>('getConfig2', clientBuild).then(setCfg, setError);
  }, []);
  const node = useMemo(() => (cfg?.co ? childAt(cfg.co, selected) : null), [cfg, loc]);
  const onChange = () => {
    edits.current++;
    setVersion((v) => v + 1);
  };
  async function apply() {
    if (!cfg?.co) return;
    if (document.querySelector('.setting.invalid')) {
      setApplyState({ error: 'Correct the marked settings first.' });
      return;
    }
    setApplyState({ busy: true });
    try {
      await mgmt('applyConfig', { co: cfg.co, writeType: 1 });
      setApplyState({ done: true });
    } catch (e) {
      setApplyState({ error: errorText(e) });
    }
  }
  return (
    <Page
      title="Settings"
      actions={
        <span class="action">
          <button type="button" class="primary" onClick={apply} disabled={!cfg || applyState.busy}>
            {applyState.busy ? 'Applying…' : 'Apply'}
          </button>
          {applyState.error && (
            <span class="error" role="alert">
              {applyState.error}
            </span>
          )}
        </span>
      }
    >
      {applyState.done && <Notice>The configuration was applied. The services restart now and the console is back in a few seconds.</Notice>}
      {error ? (
        <ErrorBox error={error} />
      ) : !cfg?.co ? (
        <Loading what="the configuration" />
      ) : (
        <div class="settings">
          <nav class="tree" aria-label="Configuration tree">
            <Tree node={cfg.co} path={[]} selected={selected} />
          </nav>
          <div class="values">
            {!node ? (
              <p>Choose a part of the configuration.</p>
            ) : (
              <>
                <h2>{selected.join(' › ') || 'Configuration'}</h2>
                {Object.keys(node.values || {}).length === 0 && <p>This part holds no settings of its own.</p>}
                <form onSubmit={(e) => e.preventDefault()} aria-label={'Settings of ' + selected.join(' ')}>
                  {Object.keys(node.values || {})
                    .sort()
                    .map((k) => (
                      <AttributeField key={selected.join(SEP) + SEP + k} attr={node.values![k]} help={helpFor(cfg.helpTexts || {}, selected, k)} onChange={onChange} />
                    ))}
                </form>
                {Object.keys(node.childs || {}).length > 0 && (
                  <ul class="children">
                    {Object.keys(node.childs!).sort().map((c) => (
                      <li key={c}>
                        <button type="button" onClick={() => navigate('/settings?node=' + encodeURIComponent(selected.concat(c).join(SEP)))}>
                          {c}
                        </button>
                      </li>
                    ))}
                  </ul>
                )}
              </>
            )}
          </div>
        </div>
      )}
    </Page>
  );
}
