import { session, signedInUser } from '../api';
import { navigate } from '../router';
import { useSignal } from '../state';
import { Page } from '../ui';

export function Account() {
  const user = useSignal(signedInUser);
  const sid = useSignal(session);
  return (
    <Page title="Account">
      <dl class="facts">
        <dt>Signed in as</dt>
        <dd>{user || '—'}</dd>
        <dt>Session</dt>
        <dd>{sid ? 'active' : 'none'}</dd>
      </dl>
      <p>A session ends after a time without use; you then sign in again.</p>
      <button type="button" class="danger" onClick={() => navigate('/logoff')}>
        Sign out
      </button>
    </Page>
  );
}
