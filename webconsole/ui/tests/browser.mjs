// Browser checks of the web interface against a running console, driven by
// playwright-core on Debian's Chromium. Usage: node browser.mjs SCENARIO CONFIG.json
// CONFIG: { baseUrl, shotsDir, resultFile, admin: {user, password, totpSecret}, ... }.
// Exit 0: passed; 77: skipped (the reason on stdout); anything else: failed.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import assert from 'node:assert/strict';
import { join } from 'node:path';

const [scenario, configFile] = process.argv.slice(2);
const cfg = JSON.parse(readFileSync(configFile, 'utf8'));
const origin = new URL(cfg.baseUrl).origin;
const result = {};
const WIDTHS = { phone: { width: 390, height: 844 }, desktop: { width: 1366, height: 900 } };
const T = 30000;

class Skip extends Error {}

function oathtool(args) {
  return execFileSync('oathtool', args, { encoding: 'utf8' }).trim();
}

// A TOTP code that stays valid a while (waits out the last seconds of a
// step) and is newer than the last one used, since the service takes each once.
const lastStep = {};
async function totp(secret) {
  const wait = (s) => new Promise((r) => setTimeout(r, s * 1000 + 200));
  let now = Math.floor(Date.now() / 1000);
  if (30 - (now % 30) <= 4) await wait(30 - (now % 30));
  now = Math.floor(Date.now() / 1000);
  if (lastStep[secret] !== undefined && Math.floor(now / 30) <= lastStep[secret]) await wait(30 - (now % 30));
  now = Math.floor(Date.now() / 1000);
  lastStep[secret] = Math.floor(now / 30);
  return oathtool(['--totp', '-b', '-N', '@' + now, secret]);
}

async function api(path, body) {
  const r = await fetch(origin + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return r.json();
}

async function skipUnlessImplemented(path, body) {
  const a = await api(path, body);
  if (a.result === 'ERROR' && a.errorMessage === 'Not implemented') throw new Skip(`${path} still answers "Not implemented"`);
  return a;
}

async function shot(page, name) {
  mkdirSync(cfg.shotsDir, { recursive: true });
  await page.screenshot({ path: join(cfg.shotsDir, name + '.png'), fullPage: true });
}

async function title(page, text) {
  await page.locator('#page-title').filter({ hasText: text }).waitFor({ timeout: T });
}

async function signInAdmin(page) {
  await page.goto(cfg.baseUrl + '/dashboard');
  await title(page, 'Sign in to Talvex');
  await page.getByLabel('Sign-in type').selectOption('Proxy authentication');
  await page.getByLabel('User name').fill(cfg.admin.user);
  await page.getByLabel('Password').fill(cfg.admin.password);
  await page.getByLabel('One-time code').fill(await totp(cfg.admin.totpSecret));
  const started = Date.now();
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('table.services').waitFor({ timeout: T });
  result.dashboardMs = Date.now() - started;
  await title(page, 'Dashboard');
  return page.evaluate(() => sessionStorage.getItem('talvex.session'));
}

const scenarios = {
  // Sign-in with a TOTP code, the services' state, one setting applied, every
  // page at both widths, and an ended session leading back to the sign-in.
  async admin(page) {
    for (const [w, size] of Object.entries(WIDTHS)) {
      await page.setViewportSize(size);
      await page.goto(cfg.baseUrl + '/signIn');
      await title(page, 'Sign in to Talvex');
      await shot(page, 'signIn-' + w);
    }
    await page.setViewportSize(WIDTHS.desktop);
    // Wrong code first: the error stands beside the password.
    await page.goto(cfg.baseUrl + '/signIn');
    await page.getByLabel('User name').fill(cfg.admin.user);
    await page.getByLabel('Password').fill(cfg.admin.password);
    await page.getByLabel('One-time code').fill('000000');
    await page.getByRole('button', { name: 'Sign in' }).click();
    const pwErr = page.locator('.field.invalid', { has: page.getByLabel('Password') }).locator('.error');
    await pwErr.waitFor({ timeout: T });
    assert.match(await pwErr.innerText(), /Ambrel Proxy authentication failure/);
    await shot(page, 'signIn-error-desktop');

    const sid = await signInAdmin(page);
    assert.match(sid, /^[0-9a-f-]{36}$/);
    const row = page.locator('tr[data-service="apxnc"]');
    assert.equal((await row.locator('.badge').innerText()).trim(), 'Running');
    assert.match(await page.locator('tr[data-service="webmgmtClient"]').innerText(), /Running/);
    assert.match(await page.locator('tr[data-service="webmgmtLDAP"]').innerText(), /Running/);

    // A fresh load of the dashboard with the session in place: time to its first rendering.
    await page.goto(cfg.baseUrl + '/dashboard');
    await page.locator('table.services').waitFor({ timeout: T });
    result.dashboardLoadMs = Math.round(
      await page.evaluate(() => performance.getEntriesByName('talvex-dashboard-rendered')[0]?.startTime ?? -1),
    );
    assert.ok(result.dashboardLoadMs > 0, 'the dashboard marks its rendering');

    for (const [w, size] of Object.entries(WIDTHS)) {
      await page.setViewportSize(size);
      for (const p of cfg.pages) {
        await page.goto(cfg.baseUrl + p.path);
        await title(page, p.title).catch((e) => {
          throw new Error(`page ${p.path}: ${e.message}`);
        });
        // The event stream stays open, so the page is done when nothing is loading any more.
        await page.waitForFunction(() => !document.querySelector('.loading'), null, { timeout: T });
        await shot(page, p.name + '-' + w);
      }
    }
    await page.setViewportSize(WIDTHS.desktop);

    // Keyboard: the menu links are reachable with Tab and followed with Enter.
    await page.goto(cfg.baseUrl + '/dashboard');
    await title(page, 'Dashboard');
    let reached = false;
    for (let i = 0; i < 15 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = await page.evaluate(() => document.activeElement?.textContent === 'Settings');
    }
    assert.ok(reached, 'the Settings link is reachable by keyboard');
    await page.keyboard.press('Enter');
    await title(page, 'Settings');

    // One setting changed and applied; an entry that is no number is refused beside it.
    await page.goto(cfg.baseUrl + '/settings?node=' + encodeURIComponent(cfg.setting.node));
    const input = page.getByLabel(cfg.setting.key, { exact: true });
    await input.waitFor({ timeout: T });
    await input.fill('ten');
    const err = page.locator('.setting.invalid .error');
    assert.equal(await err.innerText(), 'Enter a whole number.');
    await page.getByRole('button', { name: 'Apply' }).click();
    await page.getByText('Correct the marked settings first.').waitFor({ timeout: T });
    await input.fill(String(cfg.setting.value));
    await page.getByRole('button', { name: 'Apply' }).click();
    await page.getByText('The configuration was applied.').waitFor({ timeout: T });
    await shot(page, 'settings-applied-desktop');

    // The session ends on the server: the next call leads back to the sign-in.
    const off = await api('/mgmt/logoff', { sessionID: sid });
    assert.equal(off.result, 'SUCCESS');
    await page.goto(cfg.baseUrl + '/dashboard');
    await title(page, 'Sign in to Talvex');
    await page.getByText('Your session has expired. Please sign in again.').waitFor({ timeout: T });

    // Signing in again and out through the account page.
    await signInAdmin(page);
    await page.goto(cfg.baseUrl + '/account');
    assert.match(await page.locator('dl.facts').innerText(), new RegExp(cfg.admin.user));
    await page.getByRole('button', { name: 'Sign out' }).click();
    await title(page, 'Sign in to Talvex');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('talvex.session')), null);
  },

  // An end user enrols TOTP from the QR code on the screen.
  async portalTotp(page) {
    const u = cfg.portal;
    await page.goto(cfg.baseUrl + '/enrollSignIn');
    await title(page, 'Authenticator enrolment');
    await page.getByLabel('User name').fill(u.user);
    await page.getByLabel('Password').fill('wrong');
    await page.getByRole('button', { name: 'Sign in' }).click();
    const pwErr = page.locator('.field.invalid', { has: page.getByLabel('Password') }).locator('.error');
    await pwErr.waitFor({ timeout: T });
    assert.match(await pwErr.innerText(), /Ambrel Proxy authentication failure/);
    await page.getByLabel('Password').fill(u.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('Signed in as').waitFor({ timeout: T });
    assert.match(await page.locator('dl.facts').innerText(), /To set up\s+totp/);
    await shot(page, 'enrollSignIn-signedin-desktop');
    await page.getByRole('button', { name: 'Set up TOTP authenticator' }).click();
    const qr = page.getByRole('img', { name: 'QR code of your new authenticator' });
    await qr.waitFor({ timeout: T });
    await page.waitForFunction(() => document.querySelector('img.qr')?.complete);
    const qrFile = join(cfg.shotsDir, 'enrollSignIn-qr.png');
    await qr.screenshot({ path: qrFile });
    await shot(page, 'enrollSignIn-qr-desktop');
    let uri = '';
    try {
      uri = execFileSync('zbarimg', ['--quiet', '--raw', qrFile], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    } catch (e) {
      throw new Error('zbarimg read no QR code from the screenshot');
    }
    assert.match(uri, new RegExp('^otpauth://totp/' + u.user + '\\?secret='));
    const secret = new URL(uri).searchParams.get('secret');
    result.uri = uri;
    result.secret = secret;
    await page.getByLabel('Code from the app').fill('000000');
    await page.getByRole('button', { name: 'Confirm' }).click();
    const codeErr = page.locator('.field.invalid', { has: page.getByLabel('Code from the app') }).locator('.error');
    await codeErr.waitFor({ timeout: T });
    assert.match(await codeErr.innerText(), /Ambrel Proxy authentication failure/);
    await page.getByLabel('Code from the app').fill(await totp(secret));
    await page.getByRole('button', { name: 'Confirm' }).click();
    await page.getByText('Your authenticator is set up.').waitFor({ timeout: T });
    await shot(page, 'enrollSignIn-enrolled-desktop');
    await page.setViewportSize(WIDTHS.phone);
    await shot(page, 'enrollSignIn-enrolled-phone');
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByLabel('User name').waitFor({ timeout: T });
  },

  // An end user signs in with her security key: Chromium's virtual authenticator holds its key.
  async portalFido2(page) {
    const f = cfg.fido2;
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: { protocol: 'ctap2', transport: 'usb', hasResidentKey: false, hasUserVerification: false, automaticPresenceSimulation: true },
    });
    await cdp.send('WebAuthn.addCredential', {
      authenticatorId,
      credential: { credentialId: f.credentialId, isResidentCredential: false, rpId: f.rpId, privateKey: f.privateKey, signCount: 0 },
    });
    await page.goto(cfg.baseUrl + '/enrollSignIn');
    await page.getByLabel('User name').fill(f.user);
    await page.getByLabel('Password').fill(f.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('Signed in as').waitFor({ timeout: T });
    assert.match(await page.locator('dl.facts').innerText(), /Enrolled now\s+fido2/);
    const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
    assert.equal(credentials[0].signCount, 1, 'the key signed once');
    await shot(page, 'enrollSignIn-fido2-desktop');
  },

  // Finds a user, removes her enrolment and puts her into a management group.
  async users(page) {
    const sid = await signInAdmin(page);
    await skipUnlessImplemented('/mgmt/listUsers', { sessionID: sid });
    await skipUnlessImplemented('/mgmt/listGroups', { sessionID: sid });
    await page.goto(cfg.baseUrl + '/users');
    await title(page, 'Users');
    await page.getByLabel('Find a user').fill(cfg.users.find);
    await page.locator('table.users tbody tr').first().waitFor({ timeout: T });
    assert.equal(await page.locator('table.users tbody tr').count(), 1, 'the search leaves one user');
    await page.getByRole('link', { name: new RegExp(cfg.users.name, 'i') }).click();
    await title(page, 'User ');
    assert.match(await page.locator('dl.facts').innerText(), /Second factor\s+totp/);
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Remove the second-factor enrolment' }).click();
    await page.getByText('Enrolment removed.').waitFor({ timeout: T });
    assert.doesNotMatch(await page.locator('dl.facts').innerText(), /Second factor\s+totp/);
    await page.getByLabel('Management group').selectOption({ label: cfg.users.group });
    await page.getByRole('button', { name: 'Assign' }).click();
    await page.getByText('Group assigned.').waitFor({ timeout: T });
    assert.match(await page.locator('dl.facts').innerText(), new RegExp('Management group\\s+' + cfg.users.group));
    await shot(page, 'userDetails-after-desktop');
  },

  // A log line arrives in the open log view while it is live.
  async logs(page) {
    const sid = await signInAdmin(page);
    await skipUnlessImplemented('/mgmt/getLog', { sessionID: sid, product: 'Web Mgmt', nrOfLines: 1 });
    await skipUnlessImplemented('/mgmt/stopLogWatch', { sessionID: sid, product: 'Web Mgmt' });
    await page.goto(cfg.baseUrl + '/logs?log=' + encodeURIComponent('Web Mgmt'));
    await title(page, 'Logs');
    await page.getByLabel('Live tail').check();
    await page.getByText('Watching Web Mgmt for new lines.').waitFor({ timeout: T });
    const marker = 'live-marker-' + Math.random().toString(36).slice(2);
    await new Promise((r) => setTimeout(r, 500));
    await api('/mgmt/signIn', { user: marker, password: 'x', authType: 'Internal authentication' });
    await page.locator('pre.log', { hasText: marker }).waitFor({ timeout: T });
    await shot(page, 'logs-live-desktop');
  },

  // The pages of the routes that other parts of the console still build,
  // fed with answers of their data contracts in the browser: what the pages
  // show, and what they send.
  async contracts(page) {
    const sent = [];
    const bob = {
      id: 0, dn: 'uid=bob,ou=people,dc=example,dc=com', objectGUID: null, name: 'bob', uid: 'bob', statusIsAuthOK: true,
      statusCode: 0, statusCodeText: 'SUCCESS', statusCodeExt: 0, statusMsg: '', statusText: 'SUCCESS', statusTime: '12/27/2026 10:00:00',
      statusSrc: 'proxy', aspEnabled: '0', mfaType: 'totp', mfaTypeBitmap: origin + '/pics/TOTP_OK.png', mfaTypeBitmapTooltip: 'TOTP enrolled',
      mfaStatus: 'E', mfaStatusText: 'MFA Enrollment successful', mfaStatusTime: '12/27/2026 09:00:00', mgmtGroup: '', mgmtGroupOtpType: '',
      mgmtProfileBitmap: '', multipleConfigGroups: null,
    };
    const carol = {
      ...bob, id: 1, dn: 'uid=carol,ou=people,dc=example,dc=com', name: 'carol', uid: 'carol', mfaType: '', mfaTypeBitmap: null,
      mgmtGroup: null, multipleConfigGroups: ['admins', 'staff, ops'],
      // An address of another host from the server: the page asks its own origin.
      mgmtProfileBitmap: 'http://127.0.0.2:5096/pics/QOTP_ALARM_W.png',
    };
    const ops = {
      id: 0, dn: 'cn=staff\\2C ops,ou=groups,dc=example,dc=com', objectGUID: null, name: 'staff, ops', mfaEnroll: '1', mfaUpdate: '0',
      mfaType: 'totp', otpDigits: '6', otpAlgorithm: 'SHA1', otpPeriod: '30', fido2rk: '0', mfaProfileBitmap: origin + '/pics/TOTP_OPTION_HYPHEN_HYPHEN.png',
      asPwd: '', members: ['uid=henry,ou=people,dc=example,dc=com'],
    };
    const ok = { result: 'SUCCESS', errorMessage: '' };
    let sid = '';
    let watchStarted;
    const watching = new Promise((r) => (watchStarted = r));
    let streams = 0;
    let expire;
    const expiring = new Promise((r) => (expire = r));
    const answers = {
      listUsers: (b) => ({ users: b.filterDN ? [bob, carol].filter((u) => u.dn === b.filterDN) : [bob, carol], hasQOTPUsers: false, ...ok }),
      listGroups: () => ({ groups: [ops], accountMgmtSource: 'db', enableMFA: 3, ...ok }),
      removeMFAEnrollment: () => {
        bob.mfaType = '';
        bob.mfaStatusText = 'Unknown';
        return ok;
      },
      assignManagementGroup: () => {
        bob.mgmtGroup = 'staff, ops';
        return ok;
      },
      getNotifications: () => ({
        notificationMessages: {
          msgs: [
            { timestamp: '2026-12-27T10:00:00Z', header: 'LDAP gateway', text: 'Startup failed: port 389 is taken', severity: 2 },
            { timestamp: '2026-12-26T10:00:00Z', header: 'Update', text: 'A new version is out', severity: 0 },
          ],
          lastRead: '2026-12-26T12:00:00Z',
        },
        ...ok,
      }),
      setNotificationsInfo: () => ok,
      getReportData: (b) =>
        b.type === 0
          ? { dailyStat: [{ name: '12/26/2026', success: 5, failure: 1, failureWrongPwd: 2, failureUnknownUser: 0 }, { name: '12/27/2026', success: 3, failure: 0, failureWrongPwd: 0, failureUnknownUser: 4 }], timimgStat: null, ...ok }
          : { dailyStat: null, timimgStat: [{ name: '12/27/2026', timeTotal: 40 }, { name: '12/27/2026', timeTotal: 700 }, { name: '12/27/2026', timeTotal: 5000 }], ...ok },
      getLog: () => ({ logFileName: 'log/Talvex.log', logFileSize: 20, logFileLastWriteTime: 1798365600, logLines: ['first line', 'second line'], ...ok }),
      startLogWatch: () => {
        watchStarted();
        return ok;
      },
      stopLogWatch: () => ok,
      getUpdateInfo: () => ({ automaticallyCheckForUpdates: 1, installedBundle: '7.0.5', availableBundle: '7.0.6', updateAvailable: 1, downloadURL: 'https://updates.invalid/get', versionHistoryURL: 'javascript:alert(1)', newsHeader: 'News', newsText: 'Text', newsId: 'x', ...ok }),
    };
    await page.route(/\/mgmt\/[A-Za-z]+$/, async (route) => {
      const op = new URL(route.request().url()).pathname.slice(6);
      if (!answers[op]) return route.continue();
      const body = JSON.parse(route.request().postData() || '{}');
      sent.push({ op, body });
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify(answers[op](body)) });
    });
    // The pushes go once, on the newest stream, after the watch started.
    let delivered = false;
    await page.route(/\/sse\?/, async (route) => {
      const n = ++streams;
      const line = (m) => 'data: ' + m + '\n\n';
      await watching;
      if (n === streams && !delivered) {
        delivered = true;
        const push = (product, lines) => JSON.stringify({ type: 'LOG_UPDATE', product, sessionID: sid, newLines: lines });
        await route.fulfill({
          contentType: 'text/event-stream',
          body: 'retry: 200\n\n' + line(push('Ambrel Proxy', ['another log'])) + line(push('Web Mgmt', ['pushed line'])) + line(JSON.stringify({ type: 'LOG_UPDATE', product: 'Web Mgmt', sessionID: 'someone-else', newLines: ['not mine'] })),
        });
      } else {
        await expiring;
        if (n === streams) await route.fulfill({ contentType: 'text/event-stream', body: line('SESSION_EXPIRED ' + sid) });
      }
    });
    sid = await signInAdmin(page);

    // Dashboard: the notifications, newest first, the unread one marked.
    await page.locator('ul.notes li').first().waitFor({ timeout: T });
    const notes = page.locator('ul.notes li');
    assert.equal(await notes.count(), 2);
    assert.match(await notes.nth(0).innerText(), /Error[\s\S]*LDAP gateway[\s\S]*port 389 is taken/);
    assert.equal(await page.locator('ul.notes li.unread').count(), 1);
    await page.getByRole('button', { name: 'Mark all read' }).click();
    await page.getByText('An update is available: 7.0.6').waitFor({ timeout: T });

    // Users: the search, the pictures from the own origin, the actions and their bodies.
    await page.goto(cfg.baseUrl + '/users');
    await page.locator('table.users tbody tr').nth(1).waitFor({ timeout: T });
    await page.getByLabel('Find a user').fill('car');
    assert.equal(await page.locator('table.users tbody tr').count(), 1);
    assert.match(await page.locator('table.users tbody tr').innerText(), /admins, staff, ops/);
    const alarm = page.locator('table.users img[alt="several groups"]');
    assert.equal(await alarm.getAttribute('src'), '/pics/QOTP_ALARM_W.png');
    await page.getByLabel('Find a user').fill('bob');
    await page.getByRole('link', { name: /bob/ }).click();
    await title(page, 'User bob');
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Remove the second-factor enrolment' }).click();
    await page.getByText('Enrolment removed.').waitFor({ timeout: T });
    assert.doesNotMatch(await page.locator('dl.facts').innerText(), /Second factor\s+totp/);
    await page.getByLabel('Management group').selectOption({ label: 'staff, ops' });
    await page.getByRole('button', { name: 'Assign' }).click();
    await page.getByText('Group assigned.').waitFor({ timeout: T });
    const bodyOf = (op) => sent.filter((x) => x.op === op).map((x) => x.body);
    assert.deepEqual(bodyOf('removeMFAEnrollment'), [{ sessionID: sid, userDN: bob.dn }]);
    assert.deepEqual(bodyOf('assignManagementGroup'), [{ sessionID: sid, userDN: bob.dn, groupDN: ops.dn }]);
    assert.deepEqual(bodyOf('listUsers').at(-1), { sessionID: sid, filterDN: bob.dn });

    // Group details: the settings go back under the request's own names.
    await page.goto(cfg.baseUrl + '/groupDetails?dn=' + encodeURIComponent(ops.dn));
    await title(page, 'Group staff, ops');
    await page.getByLabel('Enrolment', { exact: true }).selectOption('3');
    answers.setAccountManagementConfig = () => ok;
    await page.getByRole('button', { name: 'Save MFA settings' }).click();
    await page.getByText('Saved.').waitFor({ timeout: T });
    const saved = bodyOf('setAccountManagementConfig')[0];
    assert.equal(saved.groupDN, ops.dn);
    assert.equal(saved.mfaRequired, '3');
    assert.equal(saved.fido2UseRK, '0');

    // Reports: a bar per day and outcome, the logon times in their ranges.
    await page.goto(cfg.baseUrl + '/reports');
    await page.locator('figure.chart').nth(1).waitFor({ timeout: T });
    assert.equal(await page.locator('figure.chart').nth(0).locator('rect').count(), 5, 'non-zero parts of the daily bars');
    const timeCounts = await page.locator('figure.chart').nth(1).locator('tbody td').allTextContents();
    assert.deepEqual(timeCounts, ['1', '0', '0', '1', '0', '1'], 'logons below 100, 250, 500, 1000, 2000 ms and above');
    await shot(page, 'reports-data-desktop');

    // Update: a link of the server's answer only when it is https.
    await page.goto(cfg.baseUrl + '/update');
    await page.getByText('An update is available.').waitFor({ timeout: T });
    assert.equal(await page.getByRole('link', { name: 'Download' }).getAttribute('href'), 'https://updates.invalid/get');
    assert.equal(await page.getByRole('link', { name: 'Version history' }).count(), 0);

    // Logs: the tail, then the pushed lines of this session and this log only.
    // In-page navigation: the event stream of the page load stays open.
    await page.getByRole('link', { name: 'Logs' }).click();
    await title(page, 'Logs');
    await page.getByLabel('Log', { exact: true }).selectOption('Web Mgmt');
    await page.locator('pre.log', { hasText: 'second line' }).waitFor({ timeout: T });
    await page.getByLabel('Live tail').check();
    await page.locator('pre.log', { hasText: 'pushed line' }).waitFor({ timeout: T });
    const log = await page.locator('pre.log').innerText();
    assert.equal(log, 'first line\nsecond line\npushed line');
    assert.deepEqual(bodyOf('startLogWatch'), [{ sessionID: sid, product: 'Web Mgmt' }]);
    await page.getByLabel('Lines', { exact: true }).fill('0');
    await page.getByRole('button', { name: 'Show' }).click();
    const linesErr = page.locator('.field.invalid', { has: page.getByLabel('Lines', { exact: true }) }).locator('.error');
    assert.match(await linesErr.innerText(), /from 1 to 100000/);
    await page.getByLabel('Live tail').uncheck();
    for (let i = 0; i < 50 && bodyOf('stopLogWatch').length === 0; i++) await page.waitForTimeout(100);
    assert.deepEqual(bodyOf('stopLogWatch'), [{ sessionID: sid, product: 'Web Mgmt' }]);

    // The console's sweep ends the session: the stream says so, the page goes to the sign-in.
    expire();
    await title(page, 'Sign in to Talvex');
    await page.getByText('Your session has expired. Please sign in again.').waitFor({ timeout: T });
    assert.equal(await page.evaluate(() => sessionStorage.getItem('talvex.session')), null);
  },
};

const browser = await chromium.launch({
  executablePath: cfg.chromium || '/usr/bin/chromium',
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-dev-shm-usage', '--host-resolver-rules=MAP localhost 127.0.0.1'],
});
let code = 0;
const offsite = [];
const consoleErrors = [];
try {
  const context = await browser.newContext({ viewport: WIDTHS.desktop });
  context.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(origin + '/') && !u.startsWith('data:')) offsite.push(u);
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  page.setDefaultTimeout(T);
  await scenarios[scenario](page);
  assert.deepEqual(offsite, [], 'requests to other origins');
  assert.deepEqual(consoleErrors, [], 'errors in the page');
  console.log(`${scenario}: passed`);
} catch (e) {
  if (e instanceof Skip) {
    console.log(`SKIP ${scenario}: ${e.message}`);
    code = 77;
  } else {
    console.log(`FAIL ${scenario}: ${e.stack || e}`);
    code = 1;
  }
} finally {
  result.offsite = offsite;
  if (cfg.resultFile) writeFileSync(cfg.resultFile, JSON.stringify(result));
  await browser.close();
}
process.exit(code);
