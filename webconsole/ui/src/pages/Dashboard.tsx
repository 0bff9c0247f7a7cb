import { useEffect, useState } from 'preact/hooks';
import { errorText, mgmt, notImplemented } from '../api';
import { clientBuild } from '../build';
import type { GetConfigResponse, GetNotificationsResponse, GetUpdateInfoResponse, NotificationMessage, ServiceStatus } from '../types';
import { ActionButton, ErrorBox, Loading, Notice, Page, StatusBadge } from '../ui';
import { UPDATE_CHECK_KEY } from './SignIn';

export const COMPONENTS: [keyof ServiceStatus, string][] = [
  ['apxnc', 'Gateway service (Quorin)'],
  ['ldapgw', 'LDAP gateway'],
  ['radiusgw', 'RADIUS gateway'],
  ['webmgmt', 'Web console (Talvex)'],
  ['webmgmtLDAP', 'Console directory connection'],
  ['webmgmtClient', 'Web interface'],
  ['qotpWebService', 'Cloud authenticator service'],
  ['agxads', 'Directory sync agent'],
];

export function ServiceTable({ status }: { status: ServiceStatus }) {
  return (
    <table class="grid services">
      <caption>Services</caption>
      <thead>
        <tr>
          <th scope="col">Service</th>
          <th scope="col">State</th>
          <th scope="col">Version</th>
          <th scope="col">Message</th>
        </tr>
      </thead>
      <tbody>
        {COMPONENTS.map(([key, label]) => {
          const e = status[key];
          return (
            <tr key={key} data-service={key}>
              <th scope="row">{label}</th>
              <td>{e ? <StatusBadge status={e.status} /> : '—'}</td>
              <td>{e ? [e.productVersion, e.productBuildDate].filter(Boolean).join(' · ') : ''}</td>
              <td class="msg">{e?.msg || ''}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

const SEVERITY = ['Information', 'Warning', 'Error'];

function Notifications() {
  const [msgs, setMsgs] = useState<NotificationMessage[] | null>(null);
  const [lastRead, setLastRead] = useState('');
  const [error, setError] = useState<unknown>(null);
  const load = () =>
    mgmt<GetNotificationsResponse>('getNotifications')
      .then((a) => {
        setMsgs(a.notificationMessages?.msgs || []);
        setLastRead(a.notificationMessages?.lastRead || '');
      })
      .catch(setError);
  useEffect(() => {
    load();
  }, []);
  const newest = msgs && msgs.length ? msgs[0].timestamp : '';
  return (
    <section aria-labelledby="notes-title" class="panel">
      <h2 id="notes-title">Notifications</h2>
      {error ? (
        notImplemented(error) ? (
          <Notice>Notifications are not available from this console yet.</Notice>
        ) : (
          <ErrorBox error={error} />
        )
      ) : !msgs ? (
        <Loading what="notifications" />
      ) : msgs.length === 0 ? (
        <p>No notifications.</p>
      ) : (
        <>
          <ul class="notes">
            {msgs.map((m, i) => (
              <li key={i} class={'sev' + m.severity + (lastRead && m.timestamp > lastRead ? ' unread' : '')}>
                <span class="sev">{SEVERITY[m.severity] || 'Notice'}</span>
                <time dateTime={m.timestamp}>{new Date(m.timestamp).toLocaleString()}</time>
                <strong>{m.header}</strong>
                <span class="text">{m.text}</span>
              </li>
            ))}
          </ul>
          <div class="actions">
            <ActionButton label="Mark all read" run={() => mgmt('setNotificationsInfo', { notificationsReadTime: newest }).then(load)} />
            <ActionButton
              label="Clear all"
              kind="danger"
              confirm="Remove all notifications?"
              run={() => mgmt('setNotificationsInfo', { notificationsClearedTime: newest }).then(load)}
            />
          </div>
        </>
      )}
    </section>
  );
}

function UpdateHint() {
  const [info, setInfo] = useState<GetUpdateInfoResponse | null>(null);
  useEffect(() => {
    if (sessionStorage.getItem(UPDATE_CHECK_KEY) !== '1') return;
    sessionStorage.removeItem(UPDATE_CHECK_KEY);
    mgmt<GetUpdateInfoResponse>('getUpdateInfo', { manualRequest: 0 }).then(setInfo, () => undefined);
  }, []);
  if (!info || info.updateAvailable !== 1) return null;
  return (
    <Notice>
      An update is available: {info.availableBundle}. <a href="/update">See the update page</a>.
    </Notice>
  );
}

export function Dashboard() {
  const [cfg, setCfg] = useState<GetConfigResponse | null>(null);
  const [error, setError] = useState<unknown>(null);
  const load = () => {
    setError(null);
    return mgmt<GetConfigResponse>('getConfig2', { includeQOTPWebServiceStatus: false, ...clientBuild })
      .then((a) => {
        setCfg(a);
        performance.mark('talvex-dashboard-rendered');
      })
      .catch((e) => setError(errorText(e)));
  };
  useEffect(() => {
    load();
  }, []);
  return (
    <Page title="Dashboard" actions={<ActionButton label="Refresh" run={load} />}>
      <UpdateHint />
      {error ? <ErrorBox error={error} /> : !cfg ? <Loading what="the services' status" /> : cfg.serviceStatus && <ServiceTable status={cfg.serviceStatus} />}
      {cfg?.wizardStatus && cfg.wizardStatus.authWizard !== 1 && (
        <Notice>
          The directory is not set up yet. <a href="/auth-wizard">Start the directory setup wizard</a>.
        </Notice>
      )}
      <Notifications />
    </Page>
  );
}
