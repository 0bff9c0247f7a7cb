import { useEffect, useMemo, useState } from 'preact/hooks';
import { mgmt, notImplemented } from '../api';
import { route } from '../router';
import { useSignal } from '../state';
import type { ListGroupsResponse, ListUsersResponse, UMGroup2, UMUser2 } from '../types';
import { ActionButton, ErrorBox, Field, Loading, Notice, Page, Pic, Select } from '../ui';

export function Unavailable({ error, what }: { error: unknown; what: string }) {
  if (notImplemented(error)) return <Notice>{what} are not available from this console yet.</Notice>;
  return <ErrorBox error={error} />;
}

function matches(u: UMUser2, q: string): boolean {
  if (!q) return true;
  const s = q.toLowerCase();
  return [u.name, u.uid, u.dn, u.mgmtGroup].some((v) => v && v.toLowerCase().includes(s));
}

export function Users() {
  const [users, setUsers] = useState<UMUser2[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [q, setQ] = useState('');
  useEffect(() => {
    mgmt<ListUsersResponse>('listUsers').then((a) => setUsers(a.users || []), setError);
  }, []);
  const shown = useMemo(() => (users || []).filter((u) => matches(u, q)), [users, q]);
  return (
    <Page title="Users">
      <div class="toolbar" role="search">
        <Field label="Find a user" type="search" value={q} onInput={setQ} help="Name, login name, DN or management group" />
      </div>
      {error ? (
        <Unavailable error={error} what="User lists" />
      ) : !users ? (
        <Loading what="users" />
      ) : (
        <>
          <p class="count" role="status">
            {shown.length} of {users.length} users
          </p>
          <table class="grid users">
            <caption class="sr-only">Users</caption>
            <thead>
              <tr>
                <th scope="col">User</th>
                <th scope="col">Second factor</th>
                <th scope="col">Management group</th>
                <th scope="col">Last logon</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((u) => (
                <tr key={u.dn}>
                  <th scope="row">
                    <a href={'/userDetails?dn=' + encodeURIComponent(u.dn || '')}>{u.name || u.uid}</a>
                    <span class="sub">{u.uid}</span>
                  </th>
                  <td>
                    <Pic src={u.mfaTypeBitmap} alt={u.mfaTypeBitmapTooltip || u.mfaType || 'no second factor'} />
                    <span>{u.mfaType || 'none'}</span>
                    {u.mfaStatusText && <span class="sub">{u.mfaStatusText}</span>}
                  </td>
                  <td>
                    <Pic src={u.mgmtProfileBitmap} alt={u.mgmtGroup ?? 'several groups'} />
                    <span>{u.mgmtGroup ?? (u.multipleConfigGroups || []).join(', ')}</span>
                  </td>
                  <td>
                    <span class={u.statusIsAuthOK ? 'ok' : ''}>{u.statusText}</span>
                    <span class="sub">{u.statusTime}</span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </Page>
  );
}

function Row({ k, v }: { k: string; v: string | null | undefined }) {
  return (
    <>
      <dt>{k}</dt>
      <dd>{v || '—'}</dd>
    </>
  );
}

export function UserDetails() {
  const loc = useSignal(route);
  const dn = loc.query.get('dn') || '';
  const [user, setUser] = useState<UMUser2 | null | undefined>(undefined);
  const [groups, setGroups] = useState<UMGroup2[]>([]);
  const [target, setTarget] = useState('');
  const [error, setError] = useState<unknown>(null);
  const load = () =>
    mgmt<ListUsersResponse>('listUsers', { filterDN: dn }).then((a) => setUser((a.users || [])[0] || null), setError);
  useEffect(() => {
    load();
    mgmt<ListGroupsResponse>('listGroups', { filterOnlyMgmtGroups: '1' }).then(
      (a) => {
        setGroups(a.groups || []);
        setTarget((a.groups || [])[0]?.dn || '');
      },
      () => undefined,
    );
  }, [dn]);
  const multiple = !!user && user.mgmtGroup === null && (user.multipleConfigGroups || []).length > 1;
  return (
    <Page title={user ? 'User ' + (user.name || user.uid) : 'User'}>
      <p>
        <a href="/users">Back to the users</a>
      </p>
      {error ? (
        <Unavailable error={error} what="User details" />
      ) : user === undefined ? (
        <Loading what="the user" />
      ) : user === null ? (
        <p role="alert">No user with the DN {dn}.</p>
      ) : (
        <>
          <dl class="facts">
            <Row k="DN" v={user.dn} />
            <Row k="Login name" v={user.uid} />
            <Row k="Last logon" v={[user.statusText, user.statusTime].filter(Boolean).join(', ')} />
            <Row k="Source" v={user.statusSrc} />
            <Row k="Second factor" v={user.mfaType} />
            <Row k="Enrolment state" v={[user.mfaStatusText, user.mfaStatusTime].filter(Boolean).join(', ')} />
            <Row k="Account session password" v={user.aspEnabled === '1' ? 'enabled' : 'not enabled'} />
            <Row k="Management group" v={user.mgmtGroup ?? (user.multipleConfigGroups || []).join(', ')} />
            {user.qotpWSDevice && <Row k="Phone" v={`${user.qotpWSDevice} (${user.qotpWSOsVersion}), app ${user.qotpWSAppVersion}`} />}
          </dl>
          <section class="panel" aria-labelledby="acts">
            <h2 id="acts">Account management</h2>
            <div class="actions stack">
              <ActionButton
                label="Remove the second-factor enrolment"
                kind="danger"
                confirm={`Remove the enrolled second factor of ${user.uid}?`}
                done="Enrolment removed."
                run={() => mgmt('removeMFAEnrollment', { userDN: user.dn }).then(load)}
              />
              <ActionButton
                label="Remove the account session password"
                kind="danger"
                done="Account session password removed."
                run={() => mgmt('removeASPEnrollment', { userDN: user.dn }).then(load)}
              />
              {(user.mgmtGroup || multiple) && (
                <ActionButton
                  label={multiple ? 'Remove from all management groups' : 'Remove from the management group'}
                  kind="danger"
                  done="Removed from the management group."
                  run={() => mgmt('removeManagementGroup', { userDN: user.dn, removeMultipleManagementGroups: multiple }).then(load)}
                />
              )}
            </div>
            {groups.length > 0 && (
              <div class="inline-form">
                <Select label="Management group" value={target} options={groups.map((g) => [g.dn || '', g.name || g.dn || ''])} onChange={setTarget} />
                <ActionButton
                  label="Assign"
                  kind="primary"
                  done="Group assigned."
                  run={() => mgmt('assignManagementGroup', { userDN: user.dn, groupDN: target }).then(load)}
                />
              </div>
            )}
          </section>
        </>
      )}
    </Page>
  );
}
