import { useEffect, useState } from 'preact/hooks';
import { mgmt } from '../api';
import { route } from '../router';
import { useSignal } from '../state';
import type { ListGroupsResponse, UMGroup2 } from '../types';
import { ActionButton, Field, Loading, Page, Pic, Select } from '../ui';
import { Unavailable } from './Users';

const OPTION_WORDS: [string, string][] = [
  ['0', 'Off'],
  ['1', 'Optional'],
  ['3', 'Required'],
];

export function Groups() {
  const [data, setData] = useState<ListGroupsResponse | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [onlyMgmt, setOnlyMgmt] = useState(false);
  useEffect(() => {
    setData(null);
    mgmt<ListGroupsResponse>('listGroups', { filterOnlyMgmtGroups: onlyMgmt ? '1' : '0' }).then(setData, setError);
  }, [onlyMgmt]);
  return (
    <Page title="Groups">
      <div class="toolbar">
        <label class="check">
          <input type="checkbox" checked={onlyMgmt} onChange={(e) => setOnlyMgmt(e.currentTarget.checked)} /> Only groups with MFA settings
        </label>
      </div>
      {error ? (
        <Unavailable error={error} what="Group lists" />
      ) : !data ? (
        <Loading what="groups" />
      ) : (
        <>
          <p class="count">Account-management data is kept in: {data.accountMgmtSource || 'unknown'}</p>
          <table class="grid groups">
            <caption class="sr-only">Groups</caption>
            <thead>
              <tr>
                <th scope="col">Group</th>
                <th scope="col">MFA profile</th>
                <th scope="col">Members</th>
              </tr>
            </thead>
            <tbody>
              {(data.groups || []).map((g) => (
                <tr key={g.dn}>
                  <th scope="row">
                    <a href={'/groupDetails?dn=' + encodeURIComponent(g.dn || '')}>{g.name}</a>
                    <span class="sub">{g.dn}</span>
                  </th>
                  <td>
                    <Pic src={g.mfaProfileBitmap} alt={g.mfaType || 'MFA profile'} />
                    <span>{g.mfaType || '—'}</span>
                  </td>
                  <td>{(g.members || []).length}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </Page>
  );
}

function GroupForm({ g, reload }: { g: UMGroup2; reload: () => Promise<unknown> }) {
  const [f, setF] = useState({
    mfaType: g.mfaType || '',
    mfaRequired: g.mfaEnroll || '0',
    mfaUpdate: g.mfaUpdate || '0',
    otpDigits: g.otpDigits || '6',
    otpAlgorithm: g.otpAlgorithm || 'SHA1',
    otpPeriod: g.otpPeriod || '30',
    fido2UseRK: g.fido2rk || '0',
    asPwd: g.asPwd || '',
  });
  const set = (k: keyof typeof f) => (v: string) => setF({ ...f, [k]: v });
  const [members, setMembers] = useState((g.members || []).join('\n'));
  return (
    <>
      <section class="panel" aria-labelledby="mfa-title">
        <h2 id="mfa-title">MFA settings</h2>
        <div class="form-grid">
          <Select label="Second factor" value={f.mfaType} options={[['', 'None'], 'totp', 'hotp', 'qotp', 'fido2']} onChange={set('mfaType')} />
          <Select label="Enrolment" value={f.mfaRequired} options={OPTION_WORDS} onChange={set('mfaRequired')} />
          <Select label="Re-enrolment" value={f.mfaUpdate} options={OPTION_WORDS} onChange={set('mfaUpdate')} />
          <Select label="Digits" value={f.otpDigits} options={['6', '7', '8']} onChange={set('otpDigits')} />
          <Select label="Algorithm" value={f.otpAlgorithm} options={['SHA1', 'SHA256', 'SHA512']} onChange={set('otpAlgorithm')} />
          <Field label="Time step (seconds)" inputMode="numeric" value={f.otpPeriod} onInput={set('otpPeriod')} />
          <Select label="Security key: resident credential" value={f.fido2UseRK} options={[['0', 'No'], ['1', 'Yes']]} onChange={set('fido2UseRK')} />
          <Select label="Account session password" value={f.asPwd} options={[['', 'Not set'], ['0', 'Unlocked'], ['1', 'Locked']]} onChange={set('asPwd')} />
        </div>
        <ActionButton label="Save MFA settings" kind="primary" done="Saved." run={() => mgmt('setAccountManagementConfig', { groupDN: g.dn, ...f }).then(reload)} />
      </section>
      <section class="panel" aria-labelledby="mem-title">
        <h2 id="mem-title">Members</h2>
        <Field label="Members, one per line" multiline value={members} onInput={setMembers} />
        <ActionButton
          label="Save members"
          kind="primary"
          done="Members saved."
          run={() =>
            mgmt('updateGroupMembers', {
              groupDN: g.dn,
              members: members
                .split('\n')
                .map((m) => m.trim())
                .filter(Boolean),
            }).then(reload)
          }
        />
      </section>
    </>
  );
}

export function GroupDetails() {
  const loc = useSignal(route);
  const dn = loc.query.get('dn') || '';
  const [group, setGroup] = useState<UMGroup2 | null | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const load = () => mgmt<ListGroupsResponse>('listGroups', { filterDN: dn }).then((a) => setGroup((a.groups || [])[0] || null), setError);
  useEffect(() => {
    load();
  }, [dn]);
  return (
    <Page title={group ? 'Group ' + group.name : 'Group'}>
      <p>
        <a href="/groups">Back to the groups</a>
      </p>
      {error ? (
        <Unavailable error={error} what="Group details" />
      ) : group === undefined ? (
        <Loading what="the group" />
      ) : group === null ? (
        <p role="alert">No group with the DN {dn}.</p>
      ) : (
        <>
          <p class="sub">{group.dn}</p>
          <GroupForm key={JSON.stringify(group)} g={group} reload={load} />
        </>
      )}
    </Page>
  );
}
