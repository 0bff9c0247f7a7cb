import { useEffect, useState } from 'preact/hooks';
import { mgmt } from '../api';
import type { GetUpdateInfoResponse } from '../types';
import { ActionButton, Loading, Page } from '../ui';
import { Unavailable } from './Users';

// Only links of the update server's own answer lead elsewhere, and only when clicked.
function safeLink(u: string | null): string | null {
  if (!u) return null;
  try {
    const p = new URL(u);
    return p.protocol === 'https:' ? p.href : null;
  } catch {
    return null;
  }
}

export function Update() {
  const [info, setInfo] = useState<GetUpdateInfoResponse | null>(null);
  const [error, setError] = useState<unknown>(null);
  const load = (manual: number) => mgmt<GetUpdateInfoResponse>('getUpdateInfo', { manualRequest: manual }).then(setInfo);
  useEffect(() => {
    load(0).catch(setError);
  }, []);
  const download = safeLink(info?.downloadURL || null);
  const history = safeLink(info?.versionHistoryURL || null);
  return (
    <Page title="Update">
      {error ? (
        <Unavailable error={error} what="Update checks" />
      ) : !info ? (
        <Loading what="the update information" />
      ) : (
        <>
          <dl class="facts">
            <dt>Installed</dt>
            <dd>{info.installedBundle || '—'}</dd>
            <dt>Available</dt>
            <dd>{info.availableBundle || '—'}</dd>
          </dl>
          {info.updateAvailable === 1 ? (
            <p role="status" class="ok">
              An update is available.{' '}
              {download && (
                <a href={download} rel="noopener noreferrer" target="_blank">
                  Download
                </a>
              )}
            </p>
          ) : (
            info.availableBundle && <p role="status">This installation is up to date.</p>
          )}
          {history && (
            <p>
              <a href={history} rel="noopener noreferrer" target="_blank">
                Version history
              </a>
            </p>
          )}
          {info.newsHeader && (
            <section class="panel">
              <h2>{info.newsHeader}</h2>
              <p>{info.newsText}</p>
            </section>
          )}
          <label class="check">
            <input
              type="checkbox"
              checked={info.automaticallyCheckForUpdates === 1}
              onChange={(e) => {
                const v = e.currentTarget.checked ? 1 : 0;
                mgmt('setUpdateInfo', { automaticallyCheckForUpdates: v }).then(() => setInfo({ ...info, automaticallyCheckForUpdates: v }), setError);
              }}
            />{' '}
            Check for updates automatically
          </label>
          <div class="actions">
            <ActionButton label="Check now" kind="primary" run={() => load(1)} />
          </div>
        </>
      )}
    </Page>
  );
}
