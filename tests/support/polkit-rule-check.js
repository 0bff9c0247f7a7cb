// Evaluates a polkit JavaScript rule file as polkitd would, with stand-ins
// for its action and subject objects, and checks its decisions for the
// console's user: it may restart quorin.service and talvex.service, and is
// refused (the rule does not say yes) for every other unit, verb, action or
// user.
//   node polkit-rule-check.js RULE_FILE SERVICE_USER
'use strict';
const fs = require('fs');
const vm = require('vm');
const [file, user] = process.argv.slice(2);
const rules = [];
const polkit = {
  Result: { NO: 'no', YES: 'yes', AUTH_SELF: 'auth_self', AUTH_SELF_KEEP: 'auth_self_keep',
            AUTH_ADMIN: 'auth_admin', AUTH_ADMIN_KEEP: 'auth_admin_keep', NOT_HANDLED: null },
  addRule: (f) => rules.push(f),
  addAdminRule: () => {},
  log: () => {},
  spawn: () => { throw new Error('the rule must not run programs'); },
};
vm.runInNewContext(fs.readFileSync(file, 'utf8'), { polkit }, { filename: file });
if (rules.length === 0) { console.error('the file adds no rule'); process.exit(1); }

// polkitd's answer: the first rule that returns something other than
// NOT_HANDLED decides; none means the default of the action (here: refused).
function decide(id, details, subjectUser) {
  const action = { id, lookup: (k) => details[k] };
  const subject = { user: subjectUser, groups: [subjectUser], pid: 4242, local: false, active: false,
                    isInGroup: (g) => g === subjectUser, isInNetGroup: () => false };
  for (const r of rules) {
    const res = r(action, subject);
    if (res !== null && res !== undefined) return res;
  }
  return 'default';
}
const manage = 'org.freedesktop.systemd1.manage-units';
const cases = [
  // [action, unit, verb, user, allowed]
  [manage, 'quorin.service', 'restart', user, true],
  [manage, 'talvex.service', 'restart', user, true],
  [manage, 'ssh.service', 'restart', user, false],
  [manage, 'quorin.service.d', 'restart', user, false],
  [manage, 'quorin', 'restart', user, false],
  [manage, 'quorin.service', 'stop', user, false],
  [manage, 'quorin.service', 'start', user, false],
  [manage, 'talvex.service', 'reload-or-restart', user, false],
  [manage, undefined, undefined, user, false],
  [manage, 'quorin.service', 'restart', 'www-data', false],
  [manage, 'quorin.service', 'restart', 'root', false],
  ['org.freedesktop.systemd1.manage-unit-files', 'quorin.service', 'restart', user, false],
  ['org.freedesktop.systemd1.reload-daemon', undefined, undefined, user, false],
  ['org.freedesktop.login1.reboot', undefined, undefined, user, false],
];
let bad = 0;
for (const [id, unit, verb, who, allowed] of cases) {
  const got = decide(id, { unit, verb }, who);
  if ((got === 'yes') !== allowed) {
    console.error(`${id} ${verb} ${unit} as ${who}: rule answered ${got}, expected ${allowed ? 'yes' : 'a refusal'}`);
    bad++;
  }
}
if (bad) process.exit(1);
console.log(`polkit rule: ${cases.length} decisions as expected`);
