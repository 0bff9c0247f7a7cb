import { useEffect, useState } from 'preact/hooks';
import { mgmt } from '../api';
import { clientBuild } from '../build';
import type { GetConfigResponse } from '../types';
import { ErrorBox, Loading, Page, StatusBadge } from '../ui';

// The suite's components with their state and a way to their settings.
const APPS: { key: 'apxnc' | 'ldapgw' | 'radiusgw' | 'webmgmt' | 'agxads'; name: string; text: string; profile: string }[] = [
  { key: 'apxnc', name: 'Gateway service', text: 'Verifies users against the directory with their second factor.', profile: 'ASXProfile 501' },
  { key: 'ldapgw', name: 'LDAP gateway', text: 'Lets applications bind as to a directory server.', profile: 'ASXProfile 121' },
  { key: 'radiusgw', name: 'RADIUS gateway', text: 'Authenticates VPN gateways and network access servers.', profile: 'ASXProfile 141' },
  { key: 'webmgmt', name: 'Web console', text: 'This console and the enrolment portal.', profile: 'ASXProfile 501' },
  { key: 'agxads', name: 'Directory sync agent', text: 'Keeps further directory domains in step.', profile: 'ASXProfile 401' },
];

export function Apps() {
  const [cfg, setCfg] = useState<GetConfigResponse | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    mgmt<GetConfigResponse>('getConfig2', clientBuild).then(setCfg, setError);
  }, []);
  return (
    <Page title="Apps">
      {error ? (
        <ErrorBox error={error} />
      ) : !cfg ? (
        <Loading what="the components" />
      ) : (
        <ul class="cards">
          {APPS.map((a) => {
            const e = cfg.serviceStatus?.[a.key];
            return (
              <li class="card" key={a.key}>
                <h2>{a.name}</h2>
                <p>{a.text}</p>
                <p>{e ? <StatusBadge status={e.status} /> : '—'} {e?.productVersion}</p>
                {e?.msg && <p class="msg">{e.msg}</p>}
                <a href={'/settings?node=' + encodeURIComponent(a.profile)}>Settings</a>
              </li>
            );
          })}
        </ul>
      )}
    </Page>
  );
}
