import { useEffect, useState } from 'preact/hooks';
import { ApiError, Generic, errorText, post, session, sessionNotice, setSession } from '../api';
import { navigate, route } from '../router';
import { useSignal } from '../state';
import { Field, Notice, Select } from '../ui';

interface Options extends Generic {
  authTypes: string[] | null;
}
interface SignInAnswer extends Generic {
  sessionID: string;
  updateCheckOnlogin: number;
}

export const UPDATE_CHECK_KEY = 'talvex.updateCheck';

export function SignIn() {
  const [types, setTypes] = useState<string[]>([]);
  const [optionsError, setOptionsError] = useState('');
  const [authType, setAuthType] = useState('');
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const notice = useSignal(sessionNotice);
  const loc = useSignal(route);

  useEffect(() => {
    post<Options>('/mgmt/getSignInOptions', {})
      .then((o) => {
        const t = o.authTypes || [];
        setTypes(t);
        setAuthType(t[0] || '');
      })
      .catch((e) => setOptionsError(errorText(e)));
  }, []);

  const proxy = authType === 'Proxy authentication';
  async function submit(e: Event) {
    e.preventDefault();
    const errs: Record<string, string> = {};
    if (!user.trim()) errs.user = 'Enter your user name.';
    if (!password) errs.password = 'Enter your password.';
    if (!authType) errs.authType = 'Choose how to sign in.';
    if (proxy && code && !/^\d{6,8}$/.test(code)) errs.code = 'The code has 6 to 8 digits.';
    setErrors(errs);
    if (Object.keys(errs).length) return;
    setBusy(true);
    try {
      // The second factor's code follows the password, as the gateway reads it.
      const a = await post<SignInAnswer>('/mgmt/signIn', { user, password: password + (proxy ? code : ''), authType });
      sessionNotice.value = '';
      sessionStorage.setItem(UPDATE_CHECK_KEY, String(a.updateCheckOnlogin));
      setSession(a.sessionID, user);
      navigate(loc.query.get('next') || '/dashboard', true);
    } catch (err) {
      const text = errorText(err);
      const r = err instanceof ApiError ? err.result : '';
      if (r === 'APX_AUTH') setErrors({ password: text });
      else if (r === 'ERROR' && /admin group/i.test(text)) setErrors({ user: text });
      else setErrors({ form: text });
    } finally {
      setBusy(false);
    }
  }

  if (session.value) return null;
  return (
    <main class="signin" id="main">
      <form class="card" onSubmit={submit} noValidate aria-labelledby="page-title">
        <h1 id="page-title" tabIndex={-1}>
          Sign in to Talvex
        </h1>
        {notice && <Notice>{notice}</Notice>}
        {optionsError && (
          <p class="error box" role="alert">
            {optionsError}
          </p>
        )}
        <Select label="Sign-in type" value={authType} options={types} onChange={setAuthType} error={errors.authType} />
        <Field label="User name" name="user" autoComplete="username" value={user} onInput={setUser} error={errors.user} autoFocus />
        <Field
          label="Password"
          name="password"
          type="password"
          autoComplete="current-password"
          value={password}
          onInput={setPassword}
          error={errors.password}
        />
        {proxy && (
          <Field
            label="One-time code"
            name="code"
            inputMode="numeric"
            autoComplete="one-time-code"
            value={code}
            onInput={setCode}
            error={errors.code}
            help="If your account uses an authenticator app, enter its current code."
          />
        )}
        {errors.form && (
          <p class="error box" role="alert">
            {errors.form}
          </p>
        )}
        <button type="submit" class="primary" disabled={busy}>
          {busy ? 'Signing in…' : 'Sign in'}
        </button>
        <p class="aside">
          Not an administrator? <a href="/enrollSignIn">Set up your authenticator</a>
        </p>
      </form>
    </main>
  );
}

// Ends the session on the server, then shows the sign-in page.
export function Logoff() {
  useEffect(() => {
    const id = session.value;
    const done = () => {
      setSession(null);
      navigate('/signIn', true);
    };
    if (!id) return done();
    post('/mgmt/logoff', { sessionID: id }).then(done, done);
  }, []);
  return (
    <main class="signin" id="main">
      <p role="status">Signing out…</p>
    </main>
  );
}
