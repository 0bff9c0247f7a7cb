import { useState } from 'preact/hooks';
import { ApiError, errorText, mgmt, type Generic } from '../api';
import { ActionButton, Field, Notice, Page, Select } from '../ui';

interface TestConnection extends Generic {
  status: string | null;
  baseDn: string | null;
  serverType: string | null;
  userDnPrefix: string | null;
}
interface TestLogin extends Generic {
  userAttributes: Record<string, string | null> | null;
  groupMemberships: string[] | null;
}
interface Permission extends Generic {
  userTestMessage: string | null;
  groupTestMessage: string | null;
}

const STEPS = ['Method', 'Connection', 'System user', 'User branch', 'Done'];

function Steps({ at }: { at: number }) {
  return (
    <ol class="steps" aria-label="Steps">
      {STEPS.map((s, i) => (
        <li key={s} aria-current={i === at ? 'step' : undefined} class={i < at ? 'done' : ''}>
          {s}
        </li>
      ))}
    </ol>
  );
}

// One step's call: its failure text stays next to the step's button.
function StepButton({ label, run }: { label: string; run: () => Promise<unknown> }) {
  return <ActionButton label={label} kind="primary" run={run} />;
}

export function AuthWizard() {
  const [step, setStep] = useState(0);
  const [method, setMethod] = useState('ldap');
  const [c, setC] = useState({ hostname: '', port: '389', tlsMode: 'none', userMode: 'search', systemUserDn: '', systemUserPassword: '', userDnSuffix: '' });
  const [found, setFound] = useState<TestConnection | null>(null);
  const set = (k: keyof typeof c) => (v: string) => setC({ ...c, [k]: v });
  return (
    <Page title="Directory setup wizard">
      <Steps at={step} />
      {step === 0 && (
        <section class="panel">
          <Select label="Directory kind" value={method} options={[['ldap', 'LDAP directory'], ['ad', 'Active Directory']]} onChange={setMethod} />
          <StepButton label="Next" run={() => mgmt('authWizardSelectMethod', { authMethod: method }).then(() => setStep(1))} />
        </section>
      )}
      {step === 1 && (
        <section class="panel">
          <Field label="Server host name" value={c.hostname} onInput={set('hostname')} />
          <Field label="Port" inputMode="numeric" value={c.port} onInput={set('port')} />
          <Select label="Connection security" value={c.tlsMode} options={[['none', 'Plain LDAP'], ['no-verify', 'TLS without certificate check'], ['verify', 'TLS']]} onChange={set('tlsMode')} />
          <StepButton
            label="Test the connection"
            run={() =>
              mgmt<TestConnection>('authWizardTestLdapConnection', c).then((a) => {
                setFound(a);
                setStep(2);
              })
            }
          />
        </section>
      )}
      {step === 2 && (
        <section class="panel">
          {found && <Notice>Found a {found.serverType} directory with the base {found.baseDn}.</Notice>}
          <Field label="System user DN" value={c.systemUserDn} onInput={set('systemUserDn')} />
          <Field label="System user password" type="password" autoComplete="off" value={c.systemUserPassword} onInput={set('systemUserPassword')} />
          <StepButton label="Verify the system user" run={() => mgmt('authWizardVerifySystemUser', c).then(() => setStep(3))} />
        </section>
      )}
      {step === 3 && (
        <section class="panel">
          <Field label="Branch of the users, below the base" value={c.userDnSuffix} onInput={set('userDnSuffix')} help={'For example ou=people; the base is ' + (found?.baseDn || '')} />
          <StepButton
            label="Verify the branch"
            run={() =>
              mgmt('authWizardVerifyUserDnSuffix', { baseDn: found?.baseDn, ...c })
                .then(() => mgmt('setWizardStatus', { wizardName: 'authWizard', status: 1 }))
                .then(() => setStep(4))
            }
          />
        </section>
      )}
      {step === 4 && (
        <section class="panel">
          <p role="status">The directory connection works. Save it under Settings, then test a logon.</p>
          <a href="/authtest">Test a logon</a>
        </section>
      )}
    </Page>
  );
}

export function AuthTest() {
  const [c, setC] = useState({ hostname: '', port: '389', tlsMode: 'none', userMode: 'search', systemUserDn: '', systemUserPassword: '', userDnSuffix: '' });
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [result, setResult] = useState<TestLogin | null>(null);
  const set = (k: keyof typeof c) => (v: string) => setC({ ...c, [k]: v });
  return (
    <Page title="Authentication test">
      <section class="panel form-grid">
        <Field label="Server host name" value={c.hostname} onInput={set('hostname')} />
        <Field label="Port" inputMode="numeric" value={c.port} onInput={set('port')} />
        <Field label="System user DN" value={c.systemUserDn} onInput={set('systemUserDn')} />
        <Field label="System user password" type="password" autoComplete="off" value={c.systemUserPassword} onInput={set('systemUserPassword')} />
        <Field label="Branch of the users" value={c.userDnSuffix} onInput={set('userDnSuffix')} />
        <Field label="Test user" value={user} onInput={setUser} />
        <Field label="Test user's password" type="password" autoComplete="off" value={password} onInput={setPassword} />
      </section>
      <ActionButton
        label="Test the logon"
        kind="primary"
        run={() =>
          mgmt<TestLogin>('authWizardTestLogin', { username: user, password, ldapConfig: c }).then((a) => {
            setResult(a);
            return mgmt('setWizardStatus', { wizardName: 'authTest', status: 1 });
          })
        }
      />
      {result && (
        <section class="panel" role="status">
          <h2>Logon succeeded</h2>
          <dl class="facts">
            {Object.entries(result.userAttributes || {}).map(([k, v]) => (
              <>
                <dt>{k}</dt>
                <dd>{v || '—'}</dd>
              </>
            ))}
            <dt>Groups</dt>
            <dd>{(result.groupMemberships || []).join(', ') || '—'}</dd>
          </dl>
        </section>
      )}
    </Page>
  );
}

export function MfaWizard() {
  const [f, setF] = useState({ testUser: '', testGroup: '', accountMgmtAttribute: '', accountMgmtConfigAttribute: '' });
  const [out, setOut] = useState<{ user: string; group: string; ok: boolean } | null>(null);
  const set = (k: keyof typeof f) => (v: string) => setF({ ...f, [k]: v });
  return (
    <Page title="MFA wizard">
      <p>Checks that the console may write the account-management attributes of a user and a group.</p>
      <section class="panel form-grid">
        <Field label="Test user" value={f.testUser} onInput={set('testUser')} />
        <Field label="Test group" value={f.testGroup} onInput={set('testGroup')} />
        <Field label="User attribute" value={f.accountMgmtAttribute} onInput={set('accountMgmtAttribute')} />
        <Field label="Group attribute" value={f.accountMgmtConfigAttribute} onInput={set('accountMgmtConfigAttribute')} />
      </section>
      <ActionButton
        label="Test the permissions"
        kind="primary"
        run={async () => {
          try {
            const a = await mgmt<Permission>('MFAWizardPermissionTest', f);
            setOut({ user: a.userTestMessage || '', group: a.groupTestMessage || '', ok: true });
            await mgmt('setWizardStatus', { wizardName: 'mfaWizard', status: 1 });
          } catch (e) {
            if (!(e instanceof ApiError) || e.result !== 'ERROR') throw e;
            setOut({ user: '', group: errorText(e), ok: false });
          }
        }}
      />
      {out && (
        <section class="panel" role="status">
          <p class={out.ok ? 'ok' : 'error'}>{out.user}</p>
          <p class={out.ok ? 'ok' : 'error'}>{out.group}</p>
        </section>
      )}
    </Page>
  );
}

export function MfaAssignmentWizard() {
  const [groupDN, setGroupDN] = useState('');
  const [type, setType] = useState('totp');
  const [required, setRequired] = useState('1');
  return (
    <Page title="MFA assignment wizard">
      <p>Gives a group a second factor; its members enrol at the portal.</p>
      <section class="panel form-grid">
        <Field label="Group DN" value={groupDN} onInput={setGroupDN} />
        <Select label="Second factor" value={type} options={['totp', 'hotp', 'qotp', 'fido2']} onChange={setType} />
        <Select label="Enrolment" value={required} options={[['1', 'Optional'], ['3', 'Required']]} onChange={setRequired} />
      </section>
      <ActionButton
        label="Assign"
        kind="primary"
        done="Assigned."
        run={() =>
          mgmt('setAccountManagementConfig', { groupDN, mfaType: type, mfaRequired: required, mfaUpdate: '0', otpDigits: '6', otpAlgorithm: 'SHA1', otpPeriod: '30' }).then(() =>
            mgmt('setWizardStatus', { wizardName: 'mfaAssignment', status: 1 }),
          )
        }
      />
    </Page>
  );
}
