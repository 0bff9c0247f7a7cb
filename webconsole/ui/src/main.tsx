import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import './style.css';
import { session, signedInUser } from './api';
import { navigate, onLinkClick, route } from './router';
import { useSignal } from './state';
import { watchEvents } from './events';
import { SignIn, Logoff } from './pages/SignIn';
import { Dashboard } from './pages/Dashboard';
import { Users, UserDetails } from './pages/Users';
import { Groups, GroupDetails } from './pages/Groups';
import { Apps } from './pages/Apps';
import { Reports } from './pages/Reports';
import { Logs } from './pages/Logs';
import { Settings } from './pages/Settings';
import { Update } from './pages/Update';
import { Account } from './pages/Account';
import { AuthWizard, AuthTest, MfaWizard, MfaAssignmentWizard } from './pages/Wizards';
import { Enroll } from './pages/Enroll';

const ADMIN_PAGES: Record<string, () => preact.JSX.Element> = {
  '/dashboard': Dashboard,
  '/users': Users,
  '/groups': Groups,
  '/userDetails': UserDetails,
  '/groupDetails': GroupDetails,
  '/apps': Apps,
  '/reports': Reports,
  '/logs': Logs,
  '/settings': Settings,
  '/update': Update,
  '/account': Account,
  '/auth-wizard': AuthWizard,
  '/authtest': AuthTest,
  '/mfa-wizard': MfaWizard,
  '/mfa-assignment-wizard': MfaAssignmentWizard,
};

const NAV: [string, string][] = [
  ['/dashboard', 'Dashboard'],
  ['/users', 'Users'],
  ['/groups', 'Groups'],
  ['/apps', 'Apps'],
  ['/reports', 'Reports'],
  ['/logs', 'Logs'],
  ['/settings', 'Settings'],
  ['/update', 'Update'],
];

function Shell({ path, children }: { path: string; children: preact.ComponentChildren }) {
  const user = useSignal(signedInUser);
  const [menuOpen, setMenuOpen] = useState(false);
  useEffect(() => setMenuOpen(false), [path]);
  const active = path === '/userDetails' ? '/users' : path === '/groupDetails' ? '/groups' : path;
  return (
    <div class="shell">
      <a class="skip" href="#main">
        Skip to content
      </a>
      <header class="top">
        <a class="brand" href="/dashboard">
          Talvex
        </a>
        <button type="button" class="menu-toggle" aria-expanded={menuOpen} aria-controls="main-nav" onClick={() => setMenuOpen(!menuOpen)}>
          Menu
        </button>
        <nav id="main-nav" aria-label="Main" class={'menu' + (menuOpen ? ' open' : '')}>
          <ul>
            {NAV.map(([href, text]) => (
              <li key={href}>
                <a href={href} aria-current={active === href ? 'page' : undefined}>
                  {text}
                </a>
              </li>
            ))}
          </ul>
        </nav>
        <a class="account" href="/account" aria-current={active === '/account' ? 'page' : undefined}>
          {user || 'Account'}
        </a>
      </header>
      <main id="main">{children}</main>
    </div>
  );
}

function App() {
  const loc = useSignal(route);
  const sid = useSignal(session);
  const path = loc.path.replace(/\/+$/, '') || '/';
  const page = ADMIN_PAGES[path];
  const needsSignIn = !sid && (page || path === '/');

  useEffect(() => {
    if (needsSignIn) navigate('/signIn?next=' + encodeURIComponent(path === '/' ? '/dashboard' : loc.path + location.search), true);
    else if (sid && (path === '/' || path === '/signIn')) navigate(path === '/signIn' ? loc.query.get('next') || '/dashboard' : '/dashboard', true);
  }, [needsSignIn, sid, path]);
  useEffect(() => (sid ? watchEvents(sid) : undefined), [sid]);
  // Moves the focus to the new page's heading, for keyboard and screen-reader users.
  useEffect(() => {
    document.getElementById('page-title')?.focus({ preventScroll: true });
  }, [path]);

  if (path === '/enrollSignIn') return <Enroll />;
  if (path === '/logoff') return <Logoff />;
  if (path === '/signIn' || needsSignIn) return <SignIn />;
  if (!page)
    return (
      <Shell path={path}>
        <section class="page">
          <h1 id="page-title" tabIndex={-1}>
            Page not found
          </h1>
          <p>
            <a href="/dashboard">Back to the dashboard</a>
          </p>
        </section>
      </Shell>
    );
  const P = page;
  return (
    <Shell path={path}>
      <P key={path + location.search} />
    </Shell>
  );
}

document.addEventListener('click', onLinkClick);
render(<App />, document.getElementById('app')!);
