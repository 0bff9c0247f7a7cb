import { useEffect, useState } from 'preact/hooks';
import { ApiError, errorText, post, type Generic } from '../api';
import type { EnrollOTPPrepareResponse, EnrollSignInResponse, Fido2AuthChallenge } from '../types';
import { Field, Notice } from '../ui';

// The end users' enrolment portal: sign-in with the second factor that the
// gateway asks for, then the set-up of an authenticator app.
const PENDING = ['APX_AUTH_OTP_NOTIFICATION', 'APX_AUTH_QOTP_REQ', 'APX_AUTH_FIDO2_REQ'];

export function fromBase64(s: string): Uint8Array<ArrayBuffer> {
  const t = s.replace(/-/g, '+').replace(/_/g, '/');
  const bin = atob(t + '==='.slice((t.length + 3) % 4));
  const out = new Uint8Array(new ArrayBuffer(bin.length));
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function toBase64Url(b: ArrayBuffer | null): string {
  if (!b) return '';
  let s = '';
  for (const x of new Uint8Array(b)) s += String.fromCharCode(x);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

async function securityKey(c: Fido2AuthChallenge, user: string): Promise<object> {
  if (!window.PublicKeyCredential) throw new Error('This browser does not support security keys.');
  const challenge = fromBase64(c.challenge || '');
  if (c.isEnrollment) {
    const cred = (await navigator.credentials.create({
      publicKey: {
        challenge,
        rp: { id: c.relyingPartyId || undefined, name: c.relyingPartyId || 'Talvex' },
        user: { id: fromBase64(c.userId || ''), name: user, displayName: user },
        pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
        timeout: c.timeout || undefined,
        attestation: 'direct',
      },
    })) as PublicKeyCredential | null;
    if (!cred) throw new Error('No security key answered.');
    const r = cred.response as AuthenticatorAttestationResponse;
    return {
      id: cred.id,
      rawId: toBase64Url(cred.rawId),
      type: cred.type,
      response: { clientDataJSON: toBase64Url(r.clientDataJSON), attestationObject: toBase64Url(r.attestationObject) },
      assertionResponse: null,
    };
  }
  const cred = (await navigator.credentials.get({
    publicKey: {
      challenge,
      rpId: c.relyingPartyId || undefined,
      timeout: c.timeout || undefined,
      allowCredentials: c.credentialId ? [{ type: 'public-key', id: fromBase64(c.credentialId) }] : [],
      userVerification: 'discouraged',
    },
  })) as PublicKeyCredential | null;
  if (!cred) throw new Error('No security key answered.');
  const r = cred.response as AuthenticatorAssertionResponse;
  return {
    id: cred.id,
    rawId: toBase64Url(cred.rawId),
    type: cred.type,
    response: null,
    assertionResponse: {
      clientDataJSON: toBase64Url(r.clientDataJSON),
      authenticatorData: toBase64Url(r.authenticatorData),
      signature: toBase64Url(r.signature),
      userHandle: toBase64Url(r.userHandle),
    },
  };
}

type Stage = 'signin' | 'otp' | 'qotp' | 'fido2' | 'home' | 'enrol' | 'enrolled';

function Countdown({ ms }: { ms: number }) {
  const [left, setLeft] = useState(Math.round(ms / 1000));
  useEffect(() => {
    const t = setInterval(() => setLeft((l) => Math.max(0, l - 1)), 1000);
    return () => clearInterval(t);
  }, []);
  return <span class="sub">{left} seconds left</span>;
}

export function Enroll() {
  const [stage, setStage] = useState<Stage>('signin');
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [pending, setPending] = useState<EnrollSignInResponse | null>(null);
  const [me, setMe] = useState<EnrollSignInResponse | null>(null);
  const [qr, setQr] = useState('');

  function failed(e: unknown, field: string) {
    const r = e instanceof ApiError ? e.result : '';
    if (r === 'SESSIONID') {
      setStage('signin');
      setMe(null);
      setErrors({ form: errorText(e) + ' Please sign in again.' });
    } else setErrors({ [field]: errorText(e) });
  }

  // Continues with what the sign-in or a second phase answered.
  async function signInAnswer(a: EnrollSignInResponse) {
    setCode('');
    if (a.result === 'SUCCESS') {
      setMe(a);
      setPending(null);
      setStage('home');
      return;
    }
    setPending(a);
    if (a.result === 'APX_AUTH_OTP_NOTIFICATION') setStage('otp');
    else if (a.result === 'APX_AUTH_QOTP_REQ') {
      setStage('qotp');
      const done = await post<EnrollSignInResponse>('/enroll/enrollSignInQOTPPhase2', { sessionID: a.sessionID }, PENDING);
      await signInAnswer(done);
    } else if (a.result === 'APX_AUTH_FIDO2_REQ') {
      setStage('fido2');
      const cred = await securityKey(a.fido2AuthChallenge!, user);
      const done = await post<EnrollSignInResponse>('/enroll/enrollSignInFIDO2Phase2', { sessionID: a.sessionID, fido2Assert: cred }, PENDING);
      await signInAnswer(done);
    }
  }

  async function run(field: string, fn: () => Promise<void>) {
    setBusy(true);
    setErrors({});
    try {
      await fn();
    } catch (e) {
      if (stage !== 'signin' && field === 'form' && pending) setStage('signin');
      failed(e, field);
    } finally {
      setBusy(false);
    }
  }

  function signIn(e: Event) {
    e.preventDefault();
    const errs: Record<string, string> = {};
    if (!user.trim()) errs.user = 'Enter your user name.';
    if (!password) errs.password = 'Enter your password.';
    setErrors(errs);
    if (Object.keys(errs).length) return;
    run('password', async () => {
      try {
        await signInAnswer(await post<EnrollSignInResponse>('/enroll/enrollSignIn', { user, password }, PENDING));
      } catch (err) {
        setStage('signin');
        throw err;
      }
    });
  }

  function sendCode(e: Event) {
    e.preventDefault();
    if (!/^\d{6,8}$/.test(code)) return setErrors({ code: 'The code has 6 to 8 digits.' });
    run('form', async () => {
      try {
        await signInAnswer(await post<EnrollSignInResponse>('/enroll/enrollSignInOTPPhase2', { sessionID: pending?.sessionID, otp: code }, PENDING));
      } catch (err) {
        // The gateway takes one code per sign-in: a wrong one ends it.
        setStage('signin');
        setPassword('');
        throw err;
      }
    });
  }

  function prepare() {
    run('prepare', async () => {
      const a = await post<EnrollOTPPrepareResponse>('/enroll/enrollOTPPrepare', { sessionID: me?.sessionID });
      setQr(a.qrCode || '');
      setStage('enrol');
    });
  }

  function confirm(e: Event) {
    e.preventDefault();
    if (!/^\d{6,8}$/.test(code)) return setErrors({ confirm: 'The code has 6 to 8 digits.' });
    run('confirm', async () => {
      await post<Generic>('/enroll/enrollOTP', { sessionID: me?.sessionID, otp: code });
      setCode('');
      setQr('');
      setStage('enrolled');
    });
  }

  function signOut() {
    const id = me?.sessionID;
    setMe(null);
    setStage('signin');
    setPassword('');
    if (id) post('/enroll/enrollLogoff', { sessionID: id }).catch(() => undefined);
  }

  const kind = (me?.enrollType || '').toLowerCase();
  const canEnrol = kind === 'totp' || kind === 'hotp';
  return (
    <main class="signin" id="main">
      <div class="card wide">
        <h1 id="page-title" tabIndex={-1}>
          Authenticator enrolment
        </h1>
        {errors.form && (
          <p class="error box" role="alert">
            {errors.form}
          </p>
        )}
        {stage === 'signin' && (
          <form onSubmit={signIn} noValidate aria-label="Sign in">
            <p>Sign in with your directory account to set up your authenticator.</p>
            <Field label="User name" name="user" autoComplete="username" value={user} onInput={setUser} error={errors.user} autoFocus />
            <Field label="Password" name="password" type="password" autoComplete="current-password" value={password} onInput={setPassword} error={errors.password} />
            <button type="submit" class="primary" disabled={busy}>
              {busy ? 'Signing in…' : 'Sign in'}
            </button>
          </form>
        )}
        {stage === 'otp' && (
          <form onSubmit={sendCode} noValidate aria-label="One-time code">
            <p>Your account asks for a one-time code from your authenticator.</p>
            {pending && pending.otpTimeout > 0 && <Countdown ms={pending.otpTimeout} />}
            <Field label="One-time code" name="otp" inputMode="numeric" autoComplete="one-time-code" value={code} onInput={setCode} error={errors.code} autoFocus />
            <button type="submit" class="primary" disabled={busy}>
              Continue
            </button>
          </form>
        )}
        {stage === 'qotp' && (
          <div role="status">
            <p>Confirm the sign-in on your phone.</p>
            {pending && pending.qotpTimeout > 0 && <Countdown ms={pending.qotpTimeout} />}
          </div>
        )}
        {stage === 'fido2' && (
          <div role="status">
            <p>Touch your security key to sign in.</p>
            {errors.password && <p class="error">{errors.password}</p>}
          </div>
        )}
        {(stage === 'home' || stage === 'enrolled') && me && (
          <section aria-label="Your authenticator">
            <p role="status" class="ok">
              Signed in as {me.userData?.givenName || me.userData?.username || user}.
            </p>
            {stage === 'enrolled' && <Notice>Your authenticator is set up. Use its codes from now on.</Notice>}
            <dl class="facts">
              <dt>Enrolled now</dt>
              <dd>{me.currentEnrolledType || 'nothing'}</dd>
              <dt>To set up</dt>
              <dd>{me.enrollType || 'nothing'}</dd>
            </dl>
            {stage === 'home' && canEnrol && (
              <span class="action">
                <button type="button" class="primary" onClick={prepare} disabled={busy}>
                  Set up {kind.toUpperCase()} authenticator
                </button>
                {errors.prepare && (
                  <span class="error" role="alert">
                    {errors.prepare}
                  </span>
                )}
              </span>
            )}
            {stage === 'home' && !canEnrol && <p>There is nothing to set up here for your account.</p>}
            <p>
              <button type="button" onClick={signOut}>
                Sign out
              </button>
            </p>
          </section>
        )}
        {stage === 'enrol' && (
          <form onSubmit={confirm} noValidate aria-label="Set up the authenticator">
            <p>Scan this code with your authenticator app, then enter the code it shows.</p>
            {qr && <img class="qr" src={'data:image/bmp;base64,' + qr} alt="QR code of your new authenticator" width={240} height={240} />}
            <Field label="Code from the app" name="confirm" inputMode="numeric" autoComplete="one-time-code" value={code} onInput={setCode} error={errors.confirm} autoFocus />
            <button type="submit" class="primary" disabled={busy}>
              Confirm
            </button>{' '}
            <button type="button" onClick={() => setStage('home')}>
              Cancel
            </button>
          </form>
        )}
      </div>
    </main>
  );
}
