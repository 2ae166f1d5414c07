// The administration screen: the sign-in area, the six tabs, and what each
// command answer makes the screen show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertAccessible, assertClean, assertReflows, companyState, deferred, focused, openPage, pressWebKitShiftTab, spoken, uiError, until,
  untilSaid, useBrowser,
} from './harness.mjs';

useBrowser();

const claims = { sub: 'admin-1', email: 'admin@example.com', expires_at: 1900000000 };
const key = (n, kind, status) => ({ key_id: String(n).repeat(32), kind, status, created_at: 1750000000 });
const overview = (over = {}) => ({
  org: {
    org_id: 'example-corp', display_name: 'Example Corp', domain: 'example.com', verified_at: 1750000000,
    idp_issuer: 'https://login.example.com', idp_client_id: 'tuq-desktop', key_agent_url: 'https://agent.example.com',
    admins: [{ subject: 'admin-1', added_at: 1750000000 }, { subject: 'admin-2', added_at: 1755000000 }],
    keys: [key(1, 'ed25519-mldsa87-slhdsa', 'active')],
    ...over.org,
  },
  agent: { url: 'https://agent.example.com', reachable: true, error: null, key_ids: [] },
  this_computer_key: null, signing_key_problem: null, pending_encryption_key: null,
  ...over,
});

// The screen with a signed-in administrator (unless `whoami` says otherwise), on a tab.
async function admin(handlers = {}, tab = null, state = companyState()) {
  const fake = await openPage({ handlers: { state, whoami: claims, admin_overview: overview(), ...handlers } });
  await fake.page.locator('nav').getByRole('button', { name: 'Admin' }).click();
  await fake.page.getByRole('heading', { name: 'Administration' }).waitFor();
  if (tab) await fake.page.getByRole('tab', { name: tab }).click();
  return fake;
}

test('sign-in area: whoami answer -> what is shown', async () => {
  const rows = [
    [claims, /Signed in as admin@example\.com · session ends \S.*Sign out/, true],
    [{ ...claims, email: null }, /Signed in as admin-1 · session ends \S/, true],
    [null, /^Administrators sign in with their company login\. The session is short-lived and can't be used to open files\./, false],
  ];
  for (const [answer, shown, signedIn] of rows) {
    const fake = await admin({ whoami: answer });
    const page = fake.page;
    const area = page.locator('.card').first();
    await until(async () => shown.test(await area.innerText()), `sign-in text for ${JSON.stringify(answer)}`);
    if (signedIn) {
      await page.getByRole('heading', { name: 'Organization' }).waitFor();
    } else {
      for (const tab of ['Organization', 'Keys', 'Policies', 'Administrators', 'Audit trail', 'Revoke a file']) {
        await page.getByRole('tab', { name: tab }).click();
        await page.getByText('Sign in as an administrator to manage your organization.').waitFor();
      }
      assert.equal(fake.callsOf('admin_overview').length, 0);
      assert.equal(fake.callsOf('policies').length, 0);
    }
    assertClean(fake);
    await fake.close();
  }

  const failed = await admin({ whoami: () => { throw uiError('unavailable', 'TUQ service unavailable: down', { exit_code: 3 }); } });
  await failed.page.getByRole('heading', { name: "Can't reach the TUQ service" }).waitFor();
  assert.equal(failed.callsOf('admin_overview').length, 0);
  await failed.close();
});

test('sign-in: test user on a development setup, login answers, sign out', async () => {
  const rows = [
    // [dev, typed test user, login's devUser]
    [true, '  acme-admin ', 'acme-admin'],
    [true, '   ', null],
    [false, null, null],
  ];
  for (const [dev, typed, sent] of rows) {
    let signedIn = false;
    const fake = await admin({ whoami: () => (signedIn ? claims : null), login: () => { signedIn = true; return claims; } },
      null, companyState({ dev }));
    const page = fake.page;
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    const testUser = page.getByLabel('Test user');
    assert.equal(await testUser.count(), dev ? 1 : 0);
    if (dev) {
      // Filled in rather than a placeholder, which a screen reader reads as if it were the value.
      assert.deepEqual([await testUser.inputValue(), await testUser.getAttribute('placeholder')], ['alice', null]);
      // The development service's own administrator, and what it does with any other name.
      assert.equal(await testUser.evaluate((node) => document.getElementById(node.getAttribute('aria-describedby'))?.textContent),
        'Dev stack admins: alice, in every organization. Any other test user who signs in here is made one too.');
      await testUser.fill(typed);
    }
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText(/Signed in as admin@example\.com/).waitFor();
    await until(async () => /^p:.*Signed in as admin@example\.com/.test(await focused(fake)), 'focus on the signed-in line');
    // Its name is its words: Sign out is met on its own, not said as a part of them.
    const line = await spoken(fake);
    assert.match(line.name, /^Signed in as admin@example\.com · session ends \S.*\(a sign-in lasts 10 minutes\)$/);
    const [login] = fake.callsOf('login');
    assert.deepEqual(fake.callsOf('login'), [{ devUser: sent, work: login.work }]);
    assert.match(login.work, /^sign-in-\d+$/);
    await page.getByRole('heading', { name: 'Organization' }).waitFor();
    await fake.close();
  }

  // A refused login stays on the sign-in area with its panel; sign-out redraws even when logout fails.
  const refused = await admin({ whoami: null, login: () => { throw uiError('login', 'login failed: access_denied'); } });
  await refused.page.getByRole('button', { name: 'Sign in' }).click();
  await refused.page.getByRole('heading', { name: "Sign-in didn't complete" }).waitFor();
  await refused.close();

  // A token refused for this computer's clock names the clock, not the company login.
  const slow = "This computer's clock is 2 minutes behind the TUQ service. Set the date and time automatically, then sign in again.";
  const clock = await admin({ whoami: null, login: () => { throw uiError('clock', slow); } });
  await clock.page.getByRole('button', { name: 'Sign in' }).click();
  await clock.page.getByRole('heading', { name: "This computer's clock is wrong" }).waitFor();
  await clock.page.getByText(slow).waitFor();
  assert.equal(await clock.page.getByText("Sign-in didn't complete").count(), 0);
  await clock.close();

  let signedIn = true;
  const out = await admin({ whoami: () => (signedIn ? claims : null), logout: () => { signedIn = false; throw uiError('io', 'x'); } });
  await out.page.getByRole('button', { name: 'Sign out' }).click();
  await out.page.getByRole('button', { name: 'Sign in' }).waitFor();
  await out.page.getByText('Sign in as an administrator to manage your organization.').waitFor();
  await until(async () => (await focused(out)) === 'button:Sign in', 'focus on Sign in');
  assertClean(out);
  await out.close();
});

// What the sign-in provider reports while the browser sign-in waits is
// shown as its words, with Cancel, which stops that sign-in by its name; a
// problem of another sign-in is not this one's; the browser's answer still
// signs in.
test('sign-in: a problem the provider reported is shown while the wait goes on', async () => {
  let answer = null;
  let finish = null;
  const fake = await admin({
    whoami: () => answer,
    login: () => new Promise((resolve) => { finish = () => { answer = claims; resolve(claims); }; }),
    cancel_open: null,
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Sign in' }).click();
  await until(() => finish !== null, 'the sign-in started');
  const { work } = fake.callsOf('login')[0];
  await fake.emit('sign-in-problem', { work: 'sign-in-elsewhere', words: 'not this one' });
  await fake.emit('sign-in-problem', { work, words: 'access_denied: <b>not</b> you' });
  const shown = page.getByText('The sign-in provider reported a problem (access_denied: <b>not</b> you): waiting for the browser…');
  await shown.waitFor();
  assert.equal(await page.getByText(/not this one/).count(), 0);
  await untilSaid(fake, { role: 'region' }, 'the problem is said');
  await page.getByRole('button', { name: 'Cancel' }).click();
  await until(() => fake.callsOf('cancel_open').length === 1, 'cancel');
  assert.deepEqual(fake.callsOf('cancel_open')[0], { work });
  finish();
  await page.getByText(/Signed in as admin@example\.com/).waitFor();
  assert.equal(await page.getByText(/reported a problem/).count(), 0);
  await fake.close();
});

// The sign-in lasts ten minutes from its token: when it ends the page says so
// above the tabs, with Sign in, from the field the person is typing in; what
// the tabs hold stays across the other tabs and the next sign-in.
test('sign-in end: said where the person is, the tabs kept across the new sign-in', async () => {
  const soon = () => ({ ...claims, expires_at: Math.floor(Date.now() / 1000) + 1 });
  let answer = soon();
  const fake = await admin({
    whoami: () => answer,
    login: () => { answer = claims; return claims; },
    add_admin: null,
    policies: { legal: { allow_groups: ['legal'], allow_users: [], require_acr: [] } },
  }, 'Policies');
  const page = fake.page;
  await page.getByText(/\(a sign-in lasts 10 minutes\)/).waitFor();
  await page.getByRole('button', { name: 'Edit legal' }).click();
  const groups = page.getByLabel('Allowed groups');
  await groups.fill('legal, counsel');
  await page.getByRole('tab', { name: 'Administrators' }).click();
  const field = page.getByPlaceholder('their user ID at your company sign-in');
  await field.fill('half-typed');
  answer = { ended: true };
  const told = 'Your administrator sign-in has ended: it lasts 10 minutes. Sign in again.';
  const ended = page.getByRole('alert').filter({ hasText: told });
  await ended.waitFor({ timeout: 30000 });
  // Said from the field being typed in, which keeps the focus.
  const said = await untilSaid(fake, { role: 'textbox', description: new RegExp(told.replace(/[.]/g, '\\.')) }, 'the end is said from the field');
  assert.equal(said.role, 'textbox');
  assert.equal(await ended.getByRole('button', { name: 'Sign in' }).count(), 1);
  // Across the tabs while signed out, where a tab shows nothing the service
  // holds, and across the new sign-in.
  await page.getByRole('tab', { name: 'Policies' }).click();
  await page.getByText('Sign in as an administrator to manage your organization.').waitFor();
  await page.getByRole('tab', { name: 'Keys' }).click();
  await page.getByText('Sign in as an administrator to manage your organization.').waitFor();
  await page.getByRole('tab', { name: 'Administrators' }).click();
  await page.getByText('Sign in as an administrator to manage your organization.').waitFor();
  assert.equal(await field.count(), 0);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText(/Signed in as admin@example\.com/).waitFor();
  assert.equal(await field.inputValue(), 'half-typed');
  assert.equal(await ended.count(), 0);
  await page.getByRole('tab', { name: 'Policies' }).click();
  assert.equal(await groups.inputValue(), 'legal, counsel');
  await fake.close();

  // Ended while the person is on Sign out, which goes with the sign-in: the
  // end takes the focus and is said once, not again as its own description.
  answer = soon();
  const onSignOut = await admin({ whoami: () => answer });
  await onSignOut.page.getByRole('button', { name: 'Sign out' }).focus();
  answer = { ended: true };
  const end = await untilSaid(onSignOut, { role: 'alert' }, 'the end, from Sign out');
  assert.match(end.name, /^Your administrator sign-in has ended: it lasts 10 minutes\. Sign in again\./);
  assert.doesNotMatch(end.description, /10 minutes/);
  await onSignOut.close();

  // Opened after the end: told as ended, not as never signed in.
  const later = await admin({ whoami: { ended: true } });
  await later.page.getByRole('alert').filter({ hasText: told }).getByRole('button', { name: 'Sign in' }).waitFor();
  await later.close();

  // A sign-in provider that doesn't answer is neither "not signed in" nor a refusal.
  const down = await admin({
    whoami: () => { throw uiError('unavailable', 'JWKS fetch failed', { exit_code: 3, server: 'sign_in_provider', host: 'login.example.com' }); },
  });
  await down.page.getByRole('heading', { name: "Can't reach the sign-in provider" }).waitFor();
  await down.page.getByText("The sign-in provider at login.example.com didn't respond. Check your connection and try again.").waitFor();
  assert.equal(await down.page.getByRole('button', { name: 'Sign in' }).count(), 0);
  down.handlers.whoami = claims;
  await down.page.getByRole('button', { name: 'Try again' }).click();
  await down.page.getByText(/Signed in as admin@example\.com/).waitFor();
  await down.close();
});

test('organization tab: fields -> update_org form; agent check -> note', async () => {
  const forms = [
    // [name typed, URL typed, form sent]
    [null, null, { display_name: null, key_agent_url: null, remove_key_agent: false }],
    ['', '', { display_name: '', key_agent_url: null, remove_key_agent: true }],
    ['  Example Corporation ', ' https://agent2.example.com ', { display_name: 'Example Corporation', key_agent_url: 'https://agent2.example.com', remove_key_agent: false }],
    ['Example Corp', 'https://agent.example.com', { display_name: null, key_agent_url: null, remove_key_agent: false }],
  ];
  const fake = await admin({ update_org: null });
  const page = fake.page;
  await page.getByRole('heading', { name: 'Organization' }).waitFor();
  const factsText = await page.locator('.card:has(h2:text("Organization"))').innerText();
  assert.match(factsText, /ID\s*example-corp/);
  assert.match(factsText, /Domain\s*example\.com \(verified .+\)/);
  assert.match(factsText, /Company sign-in\s*https:\/\/login\.example\.com/);
  assert.match(factsText, /Client ID\s*tuq-desktop/);
  for (const [name, url, form] of forms) {
    const before = fake.callsOf('admin_overview').length;
    if (name !== null) await page.getByLabel('Display name').fill(name);
    if (url !== null) await page.getByLabel('Key agent URL').fill(url);
    await page.getByRole('button', { name: 'Save changes' }).click();
    await until(() => fake.callsOf('admin_overview').length > before, 'redraw after saving');
    assert.deepEqual(fake.callsOf('update_org').at(-1), { form });
    await page.getByLabel('Display name').waitFor();
  }
  fake.handlers.update_org = () => { throw uiError('invalid', 'display name too long'); };
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.getByRole('heading', { name: "The service didn't accept this" }).waitFor();
  assertClean(fake);
  await fake.close();

  const agents = [
    [null, 'No key agent: your organization can send files but not receive them.'],
    [{ url: 'https://agent.example.com', reachable: true, error: null, key_ids: ['a', 'b'] }, 'Reachable at https://agent.example.com; it holds 2 keys.'],
    [{ url: 'https://agent.example.com', reachable: true, error: null, key_ids: ['a'] }, 'Reachable at https://agent.example.com; it holds 1 key.'],
    [{ url: 'https://agent.example.com', reachable: false, error: 'connection refused', key_ids: [] },
      "Not reachable at https://agent.example.com: connection refused. Files sent to you can't be opened until it's back."],
    [{ url: 'https://agent.example.com', reachable: false, error: null, key_ids: [] },
      "Not reachable at https://agent.example.com: no answer. Files sent to you can't be opened until it's back."],
  ];
  for (const [agent, text] of agents) {
    const screen = await admin({ admin_overview: overview({ agent }) });
    await screen.page.getByText(text, { exact: true }).waitFor();
    await screen.close();
  }

  const failing = await admin({ admin_overview: () => { throw uiError('not_logged_in', 'not logged in'); } });
  await failing.page.getByRole('heading', { name: 'Administrator sign-in needed' }).waitFor();
  await failing.close();
});

test('keys tab: key rows -> labels, badges and actions', async () => {
  const keys = [
    key(1, 'ed25519-mldsa87-slhdsa', 'active'),
    key(2, 'ed25519', 'retired'),
    key(3, 'mlkem1024-p384', 'active'),
    key(4, 'xwing', 'active'),
    key(5, 'x25519', 'revoked'),
    key(6, 'future-kind', 'active'),
  ];
  const expected = [
    // [kind label, key id shown, status and badges, actions]
    ['Signing (maximum, TUQ-2)', `${'1'.repeat(16)}…`, 'active this computer', 'Retire Revoke'],
    ['Signing (classical, older files)', `${'2'.repeat(16)}…`, 'retired', 'Revoke'],
    ['Encryption (maximum, TUQ-2)', `${'3'.repeat(16)}…`, 'active on key agent', 'Retire Revoke'],
    ['Encryption (post-quantum, older files)', `${'4'.repeat(16)}…`, 'active not on key agent', 'Retire Revoke'],
    ['Encryption (classical, older files)', `${'5'.repeat(16)}…`, 'revoked', ''],
    ['future-kind', `${'6'.repeat(16)}…`, 'active not on key agent', 'Retire Revoke'],
  ];
  const status = overview({
    org: { keys },
    agent: { url: 'https://agent.example.com', reachable: true, error: null, key_ids: ['3'.repeat(32)] },
    this_computer_key: '1'.repeat(32),
  });
  const fake = await admin({ admin_overview: status, set_key_status: null }, 'Keys');
  const page = fake.page;
  await page.getByRole('heading', { name: 'Registered keys' }).waitFor();
  const cells = await page.locator('.card:has(h2:text("Registered keys")) tbody tr').evaluateAll((rows) => rows.map(
    (row) => [...row.cells].slice(0, 4).filter((_, i) => i !== 3).map((c) => c.textContent.replace(/\s+/g, ' ').trim())
      .concat([[...row.cells[4].querySelectorAll('button')].map((b) => b.textContent).join(' ')])));
  assert.deepEqual(cells, expected.map(([kind, id, state, actions]) => [kind, id, state.replace(/^(\w+) /, '$1'), actions]));

  // Retire -> confirmation -> set_key_status; Cancel removes the panel; a failure replaces it.
  const firstRow = page.locator('tbody tr').first();
  await firstRow.getByRole('button', { name: 'Retire' }).click();
  await page.getByRole('heading', { name: 'Retire this key?' }).waitFor();
  await page.getByText('It stops being used for new files but still works for existing ones.').waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await page.getByRole('heading', { name: 'Retire this key?' }).count(), 0);
  await firstRow.getByRole('button', { name: 'Revoke' }).click();
  await page.getByText("Use this if the key may be compromised. Files that depend on it are refused from now on. This can't be undone.").waitFor();
  const before = fake.callsOf('admin_overview').length;
  await page.getByRole('alertdialog').getByRole('button', { name: 'Revoke' }).click();
  await until(() => fake.callsOf('admin_overview').length > before, 'redraw after revoking');
  assert.deepEqual(fake.callsOf('set_key_status'), [{ keyId: '1'.repeat(32), status: 'revoked' }]);
  fake.handlers.set_key_status = () => { throw uiError('not_logged_in', 'session expired'); };
  await page.locator('tbody tr').nth(2).getByRole('button', { name: 'Retire' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Retire' }).click();
  await page.getByRole('heading', { name: 'Administrator sign-in needed' }).waitFor();
  assert.equal(await page.getByRole('alertdialog').count(), 0);
  assertClean(fake);
  await fake.close();
});

test('keys tab: signing key state -> note; pending encryption key -> steps and buttons', async () => {
  const signing = [
    [{ this_computer_key: 'abcdef0123456789'.repeat(2) }, 'This computer signs with abcdef012345… from its keychain.'],
    [{ signing_key_problem: 'the keychain is locked' }, "This computer's signing key can't be used: the keychain is locked"],
    [{}, 'This computer has no signing key yet.'],
  ];
  for (const [over, text] of signing) {
    const fake = await admin({ admin_overview: overview(over) }, 'Keys');
    await fake.page.getByText(text, { exact: true }).waitFor();
    await fake.close();
  }
  // A key chosen from a file is not said to be in the keychain.
  const keyIn = [
    ['/home/ada/acme-1a2b3c4d.sign.key', 'This computer signs with abcdef012345… from the key file acme-1a2b3c4d.sign.key.'],
    [`keychain:acme/${'ab'.repeat(16)}`, 'This computer signs with abcdef012345… from its keychain.'],
  ];
  for (const [ref, text] of keyIn) {
    const state = companyState({ prefs: { ...companyState().prefs, signing_key: ref } });
    const fake = await admin({ admin_overview: overview({ this_computer_key: 'abcdef0123456789'.repeat(2) }) }, 'Keys', state);
    await fake.page.getByText(text, { exact: true }).waitFor();
    await fake.close();
  }

  let pending = null;
  const fake = await admin({
    admin_overview: () => overview({ pending_encryption_key: pending }),
    export_encryption_key: () => { pending = { key_id: 'fe'.repeat(16), secret_file: '/home/ada/example-corp-fefefefe.kem.key' }; return pending; },
    activate_encryption_key: () => { throw uiError('unavailable', 'the key agent does not hold the key'); },
    discard_pending_encryption_key: () => { pending = null; },
    create_signing_key: () => 'c'.repeat(32),
    register_signing_public: null,
    reveal: null,
  }, 'Keys');
  const page = fake.page;
  await page.getByText('Rotate the encryption key your key agent uses to receive files. Older keys stay on the agent for files already sent.').waitFor();
  await page.getByRole('button', { name: 'Create a new encryption key…' }).click();
  await page.getByText('New key fefefefefefe… was written to:').waitFor();
  await page.getByText('/home/ada/example-corp-fefefefe.kem.key', { exact: true }).waitFor();
  const steps = await page.locator('ol.steps li').allInnerTexts();
  assert.deepEqual(steps, [
    "Copy this file to the key agent server (owner-only, e.g. chmod 600) and add it to the agent's kem_keys.",
    'Restart the key agent.', 'Activate it here. The app checks that the agent has it first.', 'Delete the copy on this computer.',
  ]);
  await page.getByRole('button', { name: 'Activate' }).click();
  await page.getByRole('heading', { name: "Can't reach the TUQ service" }).waitFor();
  await page.getByRole('button', { name: 'Show in folder' }).click();
  await until(() => fake.callsOf('reveal').length === 1, 'reveal');
  assert.deepEqual(fake.callsOf('reveal')[0], { path: '/home/ada/example-corp-fefefefe.kem.key' });
  await page.getByRole('button', { name: 'Discard' }).click();
  await page.getByRole('button', { name: 'Create a new encryption key…' }).waitFor();

  // A cancelled dialog (null) changes nothing; a created key redraws.
  const before = fake.callsOf('admin_overview').length;
  await page.getByRole('button', { name: "Register another sender's key…" }).click();
  await until(() => fake.callsOf('register_signing_public').length === 1, 'register');
  await page.getByRole('button', { name: 'Create a new signing key' }).click();
  await until(() => fake.callsOf('admin_overview').length === before + 1, 'redraw after creating');
  assert.equal(fake.callsOf('create_signing_key').length, 1);
  assertClean(fake);
  await fake.close();
});

test('policies tab: policies answer -> entries; editor -> set_policy', async () => {
  const policies = {
    'incident-response': { allow_groups: ['ir', 'legal'], allow_users: [], require_acr: ['phr'], max_age_secs: 30 * 86400, not_before: 1750000000, not_after: 1790000000 },
    default: { allow_groups: [], allow_users: ['u1'], require_acr: [], max_age_secs: null, not_before: null, not_after: null },
  };
  const fake = await admin({ policies, set_policy: null, delete_policy: null }, 'Policies');
  const page = fake.page;
  await page.locator('.policy').first().waitFor();
  const entries = await page.locator('.policy').allInnerTexts();
  assert.match(entries[0], /^default\s*Edit\s*Delete\s*Allowed groups\s*–\s*Allowed users\s*u1\s*Required sign-in strength\s*Any\s*Maximum age\s*–\s*Access window\s*Always$/);
  assert.match(entries[1], /^incident-response[\s\S]*Allowed groups\s*ir, legal\s*Allowed users\s*–\s*Required sign-in strength\s*phr\s*Maximum age\s*30 days\s*Access window\s*.+ – .+$/);

  const saves = [
    // [name, days, groups, users, acr, policy sent (without the window)]
    ['  ', '', '', '', '', null],
    [' ops ', '', ' a, ,b ,', '', '', { allow_groups: ['a', 'b'], allow_users: [], require_acr: [], max_age_secs: null }],
    ['ops', '0', '', 'u1,u2', 'phr', { allow_groups: [], allow_users: ['u1', 'u2'], require_acr: ['phr'], max_age_secs: null }],
    ['ops', '1.5', '', '', '', { allow_groups: [], allow_users: [], require_acr: [], max_age_secs: 129600 }],
  ];
  for (const [name, days, groups, users, acr, policy] of saves) {
    await page.getByRole('button', { name: 'New policy…' }).click();
    await page.getByRole('heading', { name: 'New policy' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.placeholder), 'e.g. incident-response');
    await page.getByLabel('Name').fill(name);
    await page.getByLabel('Maximum file age (days)').fill(days);
    await page.getByLabel('Allowed groups').fill(groups);
    await page.getByLabel('Allowed users').fill(users);
    await page.getByLabel('Required sign-in strength').fill(acr);
    const count = fake.callsOf('set_policy').length;
    await page.getByRole('button', { name: 'Save policy' }).click();
    if (policy === null) {
      await page.getByText('Give the policy a name.').waitFor();
      assert.equal(fake.callsOf('set_policy').length, count);
      await page.getByRole('button', { name: 'Cancel' }).click();
      continue;
    }
    await until(() => fake.callsOf('set_policy').length === count + 1, 'set_policy');
    assert.deepEqual(fake.callsOf('set_policy').at(-1), { name: 'ops', policy: { ...policy, not_before: null, not_after: null } });
    await until(async () => (await focused(fake)) === 'p:✓Policy ops is saved.', 'the saved policy said');
    assert.equal(await page.getByRole('heading', { name: 'New policy' }).count(), 0, 'the editor closed');
  }

  // Editing keeps the name fixed and the access window; the days are pre-filled rounded.
  await page.locator('.policy', { hasText: 'incident-response' }).getByRole('button', { name: 'Edit' }).click();
  await page.getByRole('heading', { name: 'Edit incident-response' }).waitFor();
  assert.equal(await page.getByLabel('Name').getAttribute('readonly'), '');
  assert.equal(await page.getByLabel('Maximum file age (days)').inputValue(), '30');
  assert.equal(await page.getByLabel('Allowed groups').inputValue(), 'ir, legal');
  fake.handlers.set_policy = () => { throw uiError('invalid', 'unknown acr value'); };
  await page.getByRole('button', { name: 'Save policy' }).click();
  await page.getByRole('heading', { name: "The service didn't accept this" }).waitFor();
  assert.deepEqual(fake.callsOf('set_policy').at(-1), {
    name: 'incident-response',
    policy: { allow_groups: ['ir', 'legal'], allow_users: [], require_acr: ['phr'], max_age_secs: 30 * 86400, not_before: 1750000000, not_after: 1790000000 },
  });

  await page.locator('.policy', { hasText: 'default' }).getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('heading', { name: 'Delete policy default?' }).waitFor();
  await page.getByText("Files sent under this policy can't be opened by anyone until it exists again.").waitFor();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
  await until(() => fake.callsOf('delete_policy').length === 1, 'delete');
  assert.deepEqual(fake.callsOf('delete_policy')[0], { name: 'default' });
  assertClean(fake);
  await fake.close();

  const none = await admin({ policies: {} }, 'Policies');
  await none.page.getByText('No policies yet. Senders name a policy when they send you a file; without it, nobody can open the file.').waitFor();
  await none.close();
  const failing = await admin({ policies: () => { throw uiError('unavailable', 'down', { exit_code: 3 }); } }, 'Policies');
  await failing.page.getByRole('heading', { name: "Can't reach the TUQ service" }).waitFor();
  await failing.close();
});

test('administrators tab: list -> rows; remove and add', async () => {
  const fake = await admin({ add_admin: null, remove_admin: null }, 'Administrators');
  const page = fake.page;
  await page.getByRole('heading', { name: 'Administrators' }).waitFor();
  const rows = await page.locator('tbody tr').evaluateAll((r) => r.map((row) => [row.cells[0].textContent, row.cells[2].textContent]));
  assert.deepEqual(rows, [['admin-1 (you)', 'Remove'], ['admin-2', 'Remove']]);
  await page.locator('tbody tr').nth(1).getByRole('button', { name: 'Remove' }).click();
  await page.getByRole('heading', { name: 'Remove admin-2?' }).waitFor();
  await page.getByText('They can no longer manage your organization in TUQ.').waitFor();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
  await until(() => fake.callsOf('remove_admin').length === 1, 'remove');
  assert.deepEqual(fake.callsOf('remove_admin')[0], { subject: 'admin-2' });
  await page.getByLabel('Add an administrator').waitFor();
  await page.getByPlaceholder('their user ID at your company sign-in').fill('  new-admin ');
  await page.getByRole('button', { name: 'Add administrator' }).click();
  await until(() => fake.callsOf('add_admin').length === 1, 'add');
  assert.deepEqual(fake.callsOf('add_admin')[0], { subject: 'new-admin' });
  await until(async () => (await focused(fake)) === 'p:✓new-admin is now an administrator.', 'the added administrator said');
  // A user ID the service refuses is said from its field, which takes the
  // focus; Enter there adds as the button does.
  fake.handlers.add_admin = () => { throw uiError('invalid', 'already an administrator'); };
  await page.getByRole('button', { name: 'Add administrator' }).click();
  await page.getByRole('heading', { name: "The service didn't accept this" }).waitFor();
  const subject = page.getByRole('textbox', { name: 'Add an administrator' });
  await untilSaid(fake, { role: 'textbox', name: 'Add an administrator', description: "The service didn't accept this. Already an administrator." },
    'the refused user ID, from its field');
  assert.equal(await subject.getAttribute('aria-invalid'), 'true');
  await page.keyboard.type('other-admin');
  await page.keyboard.press('Enter');
  await until(() => fake.callsOf('add_admin').length === 3, 'Enter adds');
  assert.deepEqual(fake.callsOf('add_admin')[2], { subject: 'other-admin' });
  assertClean(fake);
  await fake.close();

  const last = await admin({ admin_overview: overview({ org: { admins: [{ subject: 'admin-1', added_at: 1 }] } }) }, 'Administrators');
  await last.page.getByText('last administrator').waitFor();
  assert.equal(await last.page.locator('tbody').getByRole('button', { name: 'Remove' }).count(), 0);
  await last.close();
});

test('audit tab: pages -> rows, chain status and Load older; filter, export', async () => {
  const entry = (seq, over = {}) => ({ seq, at: 1760000000, event: 'decryption_authorized', subject: 'bob', artifact_id: 'ab'.repeat(16), reason: null, ...over });
  const full = Array.from({ length: 200 }, (_, i) => entry(1000 - i));
  const pages = [
    { entries: full, chain_valid: true },
    { entries: [], chain_valid: true },
  ];
  const fake = await admin({
    audit_page: ({ beforeSeq, event }) => {
      if (event) return { entries: [entry(7, { event, subject: null, artifact_id: null, reason: 'bad token' })], chain_valid: false };
      return beforeSeq === null ? pages[0] : pages[1];
    },
    export_audit: null,
  }, 'Audit trail');
  const page = fake.page;
  await page.getByText('Tamper-evident hash chain verified for the records shown.').waitFor();
  assert.equal(await page.locator('tbody tr').count(), 200);
  const first = await page.locator('tbody tr').first().evaluate((row) => [...row.cells].map((c) => c.textContent));
  assert.deepEqual([first[0], first[2], first[3], first[4], first[5]], ['1000', 'decryption authorized', 'bob', `${'ab'.repeat(6)}…`, '']);
  assert.deepEqual(fake.callsOf('audit_page')[0], { limit: 200, beforeSeq: null, event: null });
  const older = page.getByRole('button', { name: 'Load older' });
  assert.equal(await older.isVisible(), true);
  await older.click();
  await until(() => fake.callsOf('audit_page').length === 2, 'older page');
  assert.equal(fake.callsOf('audit_page')[1].beforeSeq, 801);
  await until(async () => !(await older.isVisible()), 'Load older hidden');
  assert.equal(await page.locator('tbody tr').count(), 200);

  // A filter change starts again from the newest entries; a broken chain shows the stop note.
  const options = await page.getByLabel('Show', { exact: true }).evaluate((input) => [...input.list.options].map((o) => o.value));
  assert.equal(options[0], 'All events');
  assert.equal(options.at(-1), 'suspicious repeated attempts');
  await page.getByLabel('Show', { exact: true }).fill('authorization failure');
  await page.getByText('The hash chain did NOT verify. Contact TUQ support.').waitFor();
  assert.deepEqual(fake.callsOf('audit_page').at(-1), { limit: 200, beforeSeq: null, event: 'authorization_failure' });
  const filtered = await page.locator('tbody tr').evaluateAll((r) => r.map((row) => [...row.cells].map((c) => c.textContent)));
  assert.equal(filtered.length, 1);
  assert.deepEqual([filtered[0][0], filtered[0][2], filtered[0][3], filtered[0][4], filtered[0][5]], ['7', 'authorization failure', '–', '–', 'bad token']);

  // What a filter finds is said from the filter, which keeps the focus and
  // is not wrong: nothing, or how many rows.
  const filter = page.getByLabel('Show', { exact: true });
  const filterSays = () => filter.evaluate((select) => [select === document.activeElement,
    (select.getAttribute('aria-describedby') || '').split(' ').filter(Boolean).map((id) => document.getElementById(id).textContent).join(' '),
    select.getAttribute('aria-invalid')]);
  const findings = [
    // [filter, rows, what the filter says]
    ['signature_failure', [], 'Nothing matches: the audit trail has no signature failure events.'],
    ['authorization_failure', [entry(7, { event: 'authorization_failure' })], '1 authorization failure event shown.'],
  ];
  for (const [event, rows, says] of findings) {
    fake.handlers.audit_page = { entries: rows, chain_valid: true };
    await filter.focus();
    await filter.fill(event.replaceAll('_', ' '));
    await until(async () => (await page.locator('tbody tr').count()) === rows.length
      && (await filterSays())[1] === says, `the filter ${event}`);
    assert.deepEqual(await filterSays(), [true, says, null], event);
    assert.equal(await page.getByText('Nothing matches').count(), rows.length ? 0 : 1, event);
  }

  // Export: a cancelled dialog shows nothing; an answer shows the count and a show-in-folder link.
  await page.getByRole('button', { name: 'Export CSV…' }).click();
  await until(() => fake.callsOf('export_audit').length === 1, 'export');
  assert.deepEqual(fake.callsOf('export_audit')[0], { event: 'authorization_failure' });
  assert.equal(await page.getByText(/^Saved \d+ records\./).count(), 0);
  const exports = [[{ path: '/home/ada/audit.csv', count: 12 }, 'Saved 12 records.'], [['/home/ada/audit.csv', 12], 'Saved 12 records.'],
    [['/home/ada/audit.csv', 1], 'Saved 1 record.']];
  for (const [answer, text] of exports) {
    fake.handlers.export_audit = answer;
    await page.getByRole('button', { name: 'Export CSV…' }).click();
    await page.getByText(text).waitFor();
    await page.getByRole('button', { name: 'Show in folder' }).waitFor();
    // Said as its words alone; Show in folder is met on its own.
    await untilSaid(fake, { role: 'region', name: text }, 'the export\'s result');
  }
  fake.handlers.audit_page = () => { throw uiError('unavailable', 'down', { exit_code: 3 }); };
  await page.getByLabel('Show', { exact: true }).fill('All events');
  await page.getByRole('heading', { name: "Can't reach the TUQ service" }).waitFor();
  assertClean(fake);
  await fake.close();

  // A trail with nothing in it says so as it loads, without a filter to tell it from.
  const empty = await admin({ audit_page: { entries: [], chain_valid: true } }, 'Audit trail');
  await empty.page.getByText('The audit trail has no events yet.').waitFor();
  assert.equal(await empty.page.getByLabel('Show', { exact: true }).getAttribute('aria-describedby'), null);
  await empty.close();
});

// The service not answering the Admin screen is said from the control that
// has the focus (the tab chosen, the button that opened the screen), and
// Try again keeps the focus in its pane, saying what it found.
test('a service that does not answer is said where the focus is; Try again keeps it in its pane', async () => {
  const down = () => { throw uiError('unavailable', 'TUQ service unavailable: down', { exit_code: 3 }); };
  const unreachable = /^Can't reach the TUQ service/;
  const fake = await admin({ audit_page: down });
  const page = fake.page;
  await page.getByRole('heading', { name: 'Organization' }).waitFor();
  await page.getByRole('tab', { name: 'Audit trail' }).click();
  await page.getByRole('heading', { name: "Can't reach the TUQ service" }).waitFor();
  const said = await untilSaid(fake, { role: 'tab', name: 'Audit trail', description: unreachable }, 'the failure, from the tab');
  assert.equal(said.role, 'tab');
  fake.handlers.audit_page = { entries: [], chain_valid: true };
  await page.getByRole('button', { name: 'Try again' }).click();
  await untilSaid(fake, { name: 'Tamper-evident hash chain verified for the records shown.' }, 'the trail loaded, said');
  assert.equal(await page.getByRole('tabpanel').evaluate((panel) => panel.contains(document.activeElement)), true);

  // Tried again and still not answering: said again, from the pane.
  fake.handlers.audit_page = down;
  await page.getByRole('tab', { name: 'Keys' }).click();
  await page.getByRole('tab', { name: 'Audit trail' }).click();
  await untilSaid(fake, { role: 'tab', description: unreachable }, 'the failure again');
  await page.getByRole('button', { name: 'Try again' }).click();
  await until(() => fake.callsOf('audit_page').length === 4, 'tried again');
  await untilSaid(fake, { role: 'alert', name: "Can't reach the TUQ service" }, 'the failure after Try again');
  await fake.close();

  // The administrator sign-in not answering, said as the screen opens.
  const signIn = await openPage({ handlers: { state: companyState(), whoami: down, admin_overview: overview() } });
  await signIn.page.locator('nav').getByRole('button', { name: 'Admin' }).focus();
  await signIn.page.keyboard.press('Enter');
  await signIn.page.getByRole('heading', { name: "Can't reach the TUQ service" }).waitFor();
  await untilSaid(signIn, { name: "Can't reach the TUQ service" }, 'the failure');
  signIn.handlers.whoami = claims;
  await signIn.page.getByRole('button', { name: 'Try again' }).click();
  await until(async () => (await spoken(signIn)).name.startsWith('Signed in as admin@example.com'), 'the sign-in found, said');
  await signIn.close();
});

test('the audit filter is a field the letters typed go into: a name, its beginning, or one that is no event', async () => {
  const fake = await admin({ audit_page: { entries: [], chain_valid: true } }, 'Audit trail');
  const page = fake.page;
  await page.getByText('The audit trail has no events yet.').waitFor();
  // A text field (a combobox of suggestions), where a screen reader lets the person type.
  const filter = page.getByRole('combobox', { name: 'Show', exact: true });
  assert.equal(await filter.evaluate((node) => [node.tagName, node.type].join(' ')), 'INPUT text');
  await page.getByRole('button', { name: 'Export CSV…' }).focus();
  await page.keyboard.press('Shift+Tab');
  assert.equal(await filter.evaluate((node) => node === document.activeElement), true, 'Tab reaches the filter');
  const cases = [
    // [typed, then Enter, the event asked for (undefined: none asked), what the field holds, what it says]
    ['policy changed', false, 'policy_changed', 'policy changed', 'Nothing matches: the audit trail has no policy changed events.'],
    ['KEY', true, 'key_changed', 'key changed', 'Nothing matches: the audit trail has no key changed events.'],
    ['xyz', true, undefined, 'xyz', 'No event is called "xyz": choose one from the list.'],
    ['', true, null, 'All events', 'The audit trail has no events yet.'],
  ];
  for (const [typed, enter, asked, holds, says] of cases) {
    const before = fake.callsOf('audit_page').length;
    await filter.focus();
    await page.keyboard.press('Control+A');
    if (typed) await page.keyboard.type(typed);
    else await page.keyboard.press('Backspace');
    if (enter) await page.keyboard.press('Enter');
    if (asked !== undefined) {
      await until(() => fake.callsOf('audit_page').length === before + 1, `${typed}: a page asked for`);
      assert.equal(fake.callsOf('audit_page').at(-1).event, asked, typed);
    }
    await page.getByText(says).waitFor();
    assert.equal(await filter.inputValue(), holds, typed);
    assert.equal(await filter.evaluate((node) => node === document.activeElement), true, `${typed}: the focus stays`);
    assert.equal(fake.callsOf('audit_page').length, before + (asked === undefined ? 0 : 1), typed);
  }
  assert.equal(await filter.getAttribute('aria-invalid'), null);
  await assertAccessible(fake, 'the audit filter');
  await fake.close();
});

// A beginning completed on Enter takes the field's new text and the rows
// found to the screen reader from the field, where the person stays.
test('an audit filter completed on Enter says the event it became and the rows it found', async () => {
  const rows = (count) => Array.from({ length: count }, (_, at) => ({
    seq: 500 - at, at: 1760000000, event: 'admin_added', subject: 'bob', artifact_id: null, reason: null,
  }));
  const cases = [
    // [typed, rows the service answers, what the field is described by]
    ['adm', 2, '2 admin added events shown.'],
    ['admin r', 1, '1 admin removed event shown.'],
    ['decr', 200, '200 decryption authorized events shown, and older ones under Load older.'],
  ];
  for (const [typed, count, says] of cases) {
    const fake = await admin({ audit_page: ({ event }) => ({ entries: event ? rows(count) : [], chain_valid: true }) },
      'Audit trail');
    const page = fake.page;
    await page.getByText('The audit trail has no events yet.').waitFor();
    const filter = page.getByRole('combobox', { name: 'Show', exact: true });
    await filter.focus();
    await page.keyboard.press('Control+A');
    await page.keyboard.type(typed);
    await page.keyboard.press('Enter');
    const said = await untilSaid(fake, { role: 'combobox', name: 'Show', description: says }, `${typed}: the rows found`);
    assert.equal(await filter.inputValue(), says.replace(/^\d+ (.*?) events? shown.*$/, '$1'), typed);
    assert.equal(await page.locator('tbody tr').count(), count, typed);
    assert.equal(await filter.getAttribute('aria-invalid'), null, typed);
    assert.ok(said, typed);
    await fake.close({ checked: false });
  }
});

test('a tab left before its answer came keeps the tab chosen since', async () => {
  let release = null;
  const late = new Promise((resolve) => { release = resolve; });
  const fake = await admin({ admin_overview: async () => { await late; return overview(); }, pick: '/home/ada/plans.pdf.tuq' });
  const page = fake.page;
  await until(() => fake.callsOf('admin_overview').length === 1, 'the overview asked for');
  await page.getByRole('tab', { name: 'Revoke a file' }).click();
  await page.getByRole('button', { name: 'Choose .tuq…' }).waitFor();
  release();
  // The picked path comes back after the late overview: by then it has been handled.
  await page.getByRole('button', { name: 'Choose .tuq…' }).click();
  await until(async () => (await page.getByPlaceholder('Artifact ID (32 hex characters)').inputValue()) === '/home/ada/plans.pdf.tuq', 'picked path');
  assert.equal(await page.getByRole('heading', { name: 'Organization' }).count(), 0);
  assert.equal(await page.getByRole('tab', { name: 'Revoke a file' }).getAttribute('aria-selected'), 'true');
  assertClean(fake);
  await fake.close();
});

test('revoke tab: field -> revoke; answers -> messages', async () => {
  const fake = await admin({ pick: '/home/ada/plans.pdf.tuq', revoke: ({ target }) => `file ${target.slice(-8)}` }, 'Revoke a file');
  const page = fake.page;
  await page.getByText("Nobody can open a revoked file from then on. Revoking can't recall copies that were already opened.").waitFor();
  await page.getByRole('button', { name: 'Revoke…' }).click();
  await page.getByText('Enter an artifact ID or choose a .tuq file.').waitFor();
  await untilSaid(fake, { role: 'textbox', name: 'File to revoke', description: 'Enter an artifact ID or choose a .tuq file.' }, 'the empty field, from itself');
  assert.equal(fake.callsOf('revoke').length, 0);
  await page.getByRole('button', { name: 'Choose .tuq…' }).focus();
  await page.keyboard.press('Enter');
  await until(async () => (await page.getByPlaceholder('Artifact ID (32 hex characters)').inputValue()) === '/home/ada/plans.pdf.tuq', 'picked path');
  await untilSaid(fake, { role: 'button', name: 'Choose .tuq…', description: 'Selected: plans.pdf.tuq' }, 'the chosen file, from its button');
  assert.equal(await page.getByRole('textbox', { name: 'File to revoke' }).getAttribute('aria-invalid'), null);
  assert.deepEqual(fake.callsOf('pick')[0], { kind: 'artifact' });
  // Once a file is named, the request to name one is no longer true.
  await page.getByText('Enter an artifact ID or choose a .tuq file.').waitFor({ state: 'detached' });
  await page.getByPlaceholder('Artifact ID (32 hex characters)').fill('');
  await page.getByRole('button', { name: 'Revoke…' }).click();
  await page.getByText('Enter an artifact ID or choose a .tuq file.').waitFor();
  await page.getByPlaceholder('Artifact ID (32 hex characters)').pressSequentially('ab');
  await page.getByText('Enter an artifact ID or choose a .tuq file.').waitFor({ state: 'detached' });
  await page.getByPlaceholder('Artifact ID (32 hex characters)').fill(`  ${'cd'.repeat(16)} `);
  await page.getByRole('button', { name: 'Revoke…' }).click();
  await page.getByRole('heading', { name: 'Revoke this file?' }).waitFor();
  await page.getByText('No one will be able to open it from now on.').waitFor();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Revoke' }).click();
  await page.getByText('Revoked file cdcdcdcd.').waitFor();
  assert.deepEqual(fake.callsOf('revoke'), [{ target: 'cd'.repeat(16) }]);
  // The file revoked leaves the field, and with it the chooser's word of it.
  const field = page.getByRole('textbox', { name: 'File to revoke' });
  assert.equal(await field.inputValue(), '');
  // A file chosen is named as it was chosen, with the ID the service revoked.
  await page.getByRole('button', { name: 'Choose .tuq…' }).click();
  await untilSaid(fake, { role: 'button', name: 'Choose .tuq…', description: 'Selected: plans.pdf.tuq' }, 'the file chosen again');
  await page.getByRole('button', { name: 'Revoke…' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Revoke' }).click();
  await page.getByText('Revoked plans.pdf.tuq (file .pdf.tuq).').waitFor();
  assert.equal(await field.inputValue(), '');
  assert.equal(await page.getByRole('button', { name: 'Choose .tuq…' }).evaluate(
    (b) => document.getElementById(b.getAttribute('aria-describedby')).textContent), '');
  // A refusal keeps the file named, to be revoked once signed in again there.
  fake.handlers.revoke = () => { throw uiError('not_logged_in', 'no session'); };
  await page.getByRole('button', { name: 'Choose .tuq…' }).click();
  await page.getByRole('button', { name: 'Revoke…' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Revoke' }).click();
  await untilSaid(fake, {
    role: 'alert', name: 'Administrator sign-in needed', description: 'Sign in again at the top of this page, then try again.',
  }, 'the ended sign-in, where it is mended');
  assert.equal(await field.inputValue(), '/home/ada/plans.pdf.tuq');
  assertClean(fake);
  await fake.close();
});

test('confirm panels: named, start on Cancel, keep Tab inside, Escape cancels, the focus goes back', async () => {
  const fake = await admin({ set_key_status: null, delete_policy: null, policies: { ir: { allow_groups: ['ir'] } } }, 'Keys');
  const page = fake.page;
  const retire = page.getByRole('button', { name: `Retire key ${'1'.repeat(16)}` });
  await retire.click();
  const dialog = page.getByRole('alertdialog', { name: 'Retire this key?' });
  await dialog.waitFor();
  assert.equal(await dialog.getAttribute('aria-describedby') !== null, true);
  assert.equal(await page.evaluate(() => document.querySelector('#' + document.querySelector('[role=alertdialog]').getAttribute('aria-describedby')).textContent),
    'It stops being used for new files but still works for existing ones.');
  assert.equal(await focused(fake), 'button:Cancel', 'the safe button has the focus');
  await assertAccessible(fake, 'a confirm panel');
  const stops = [];
  for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    stops.push(await focused(fake));
  }
  assert.deepEqual(stops, ['button:Retire', 'button:Cancel', 'button:Retire', 'button:Cancel'], 'Tab stays in the panel');
  // Shift+Tab as the system web view hands it over stays inside too.
  const webkitStops = [];
  for (let i = 0; i < 2; i += 1) {
    assert.equal(await pressWebKitShiftTab(fake), true, 'the panel takes the key');
    webkitStops.push(await focused(fake));
  }
  assert.deepEqual(webkitStops, ['button:Retire', 'button:Cancel'], 'Shift+Tab from the system web view stays in the panel');
  await page.keyboard.press('Escape');
  assert.equal(await dialog.count(), 0);
  assert.equal(await focused(fake), `button:Retire key ${'1'.repeat(16)}`, 'Escape gives the focus back to the asking button');
  await retire.press('Enter');
  await dialog.waitFor();
  await page.keyboard.press('Enter');
  assert.equal(await dialog.count(), 0);
  assert.equal(await focused(fake), `button:Retire key ${'1'.repeat(16)}`, 'Cancel gives the focus back too');
  assert.equal(fake.callsOf('set_key_status').length, 0);
  await retire.press('Enter');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await until(() => fake.callsOf('set_key_status').length === 1, 'retired');
  // The action drew the tab again: what it did has the focus, where the question was.
  await until(async () => (await focused(fake)) === `p:✓Key ${'1'.repeat(16)}… is retired.`, 'focus on the result after the action');
  await fake.close();
});

test('admin tabs: arrow keys choose a tab and keep the focus on it; every tab reflows at 320 px', async () => {
  const fake = await admin({
    policies: { ir: { allow_groups: ['ir'] } },
    audit_page: { entries: [{ seq: 1, at: 1750000000, event: 'decryption_authorized', subject: 'alice', artifact_id: 'ab'.repeat(16), reason: null }], chain_valid: true },
  });
  const page = fake.page;
  await page.getByRole('heading', { name: 'Organization' }).waitFor();
  const names = ['Organization', 'Keys', 'Policies', 'Administrators', 'Audit trail', 'Revoke a file'];
  await page.getByRole('tab', { name: 'Organization' }).focus();
  assert.equal(await page.getByRole('tab', { name: 'Keys' }).getAttribute('tabindex'), '-1');
  for (let i = 1; i <= names.length; i += 1) {
    const name = names[i % names.length];
    await page.keyboard.press('ArrowRight');
    await until(async () => (await page.getByRole('tab', { name }).getAttribute('aria-selected')) === 'true', name);
    assert.equal(await focused(fake), `button:${name}`);
    const tab = page.getByRole('tab', { name });
    const panel = page.getByRole('tabpanel');
    assert.equal(await tab.getAttribute('aria-controls'), await panel.getAttribute('id'));
    // Only the chosen tab controls the panel: the system web view calls each
    // tab that controls the panel with the focus in it selected.
    assert.deepEqual(await page.locator('[role=tab][aria-controls]').allInnerTexts(), [name]);
    assert.equal(await panel.getAttribute('aria-labelledby'), await tab.getAttribute('id'));
    await until(async () => (await page.locator('[role=tabpanel] .note:has-text("Loading…")').count()) === 0, `${name} loaded`);
    await assertAccessible(fake, `the ${name} tab`);
    await assertReflows(fake, `the ${name} tab`);
  }
  await page.keyboard.press('End');
  await until(async () => (await focused(fake)) === 'button:Revoke a file', 'End');
  await page.keyboard.press('Home');
  await until(async () => (await focused(fake)) === 'button:Organization', 'Home');
  await page.keyboard.press('ArrowLeft');
  await until(async () => (await focused(fake)) === 'button:Revoke a file', 'ArrowLeft wraps');
  await fake.close();
});

// A tab's work stays across another screen and back, as it does across the
// tabs; a tab whose action is done starts anew, and an action that ends
// while another tab is on view leaves that tab's work alone.
test("the tabs' work stays across another screen and back; a tab done starts anew", async () => {
  const adding = deferred();
  const fake = await admin({
    add_admin: () => adding.promise,
    policies: { legal: { allow_groups: ['legal'], allow_users: [], require_acr: [] } },
  }, 'Policies');
  const page = fake.page;
  const toSendAndBack = async (tab) => {
    await page.locator('nav').getByRole('button', { name: 'Protect & send' }).click();
    await page.getByRole('heading', { name: 'Protect & send' }).waitFor();
    await page.locator('nav').getByRole('button', { name: 'Admin' }).click();
    await page.getByRole('heading', { name: 'Administration' }).waitFor();
    await until(async () => (await page.getByRole('tab', { name: tab }).getAttribute('aria-selected')) === 'true', `${tab} chosen again`);
  };
  await page.getByText(/\(a sign-in lasts 10 minutes\)/).waitFor();
  await page.getByRole('button', { name: 'Edit legal' }).click();
  const groups = page.getByLabel('Allowed groups');
  await groups.fill('legal, counsel');
  await page.getByRole('tab', { name: 'Administrators' }).click();
  const subject = page.getByPlaceholder('their user ID at your company sign-in');
  await subject.fill('half-typed');
  await toSendAndBack('Administrators');
  assert.equal(await subject.inputValue(), 'half-typed', 'the tab on view when the screen was left');
  await page.getByRole('tab', { name: 'Policies' }).click();
  assert.equal(await groups.inputValue(), 'legal, counsel', 'a tab left before');
  await toSendAndBack('Policies');
  assert.equal(await groups.inputValue(), 'legal, counsel', 'the tab on view again');

  // Added while the person is on the Policies tab: the policy being edited stays.
  await page.getByRole('tab', { name: 'Administrators' }).click();
  await subject.fill('new-admin');
  await page.getByRole('button', { name: 'Add administrator' }).click();
  await until(() => fake.callsOf('add_admin').length === 1, 'add');
  await page.getByRole('tab', { name: 'Policies' }).click();
  adding.resolve(null);
  await toSendAndBack('Policies');
  assert.equal(await groups.inputValue(), 'legal, counsel', 'the tab on view keeps its work');
  await page.getByRole('tab', { name: 'Administrators' }).click();
  await page.getByRole('heading', { name: 'Administrators' }).waitFor();
  assert.equal(await subject.inputValue(), '', 'the tab whose action was done starts anew');
  await toSendAndBack('Administrators');
  assert.equal(await subject.inputValue(), '', 'and stays anew');
  assertClean(fake);
  await fake.close();

  // The development sign-in's test user, typed before signing in.
  const dev = await admin({ whoami: null, login: claims }, null, companyState({ dev: true }));
  const testUser = dev.page.getByLabel('Test user');
  await testUser.fill('acme-admin');
  await dev.page.locator('nav').getByRole('button', { name: 'Open' }).click();
  await dev.page.getByRole('heading', { name: 'Open a secure file' }).waitFor();
  await dev.page.locator('nav').getByRole('button', { name: 'Admin' }).click();
  await dev.page.getByRole('button', { name: 'Sign in' }).waitFor();
  assert.equal(await testUser.inputValue(), 'acme-admin', 'Open and back');
  await dev.page.getByRole('button', { name: 'Sign in' }).click();
  await until(() => dev.callsOf('login').length === 1, 'login');
  assert.equal(dev.callsOf('login')[0].devUser, 'acme-admin');
  await dev.close();
});

// A second window of the same organisation changes what the service holds:
// every tab shown again reads it anew, chosen again or after another screen,
// keeping what was typed in it, and an action's result is drawn in the pane
// on view whichever drawing asked. A panel about a sign-in that had ended
// goes with the next sign-in.
test('a tab shown again shows what the service holds now, with what was typed in it', async () => {
  const soon = () => ({ ...claims, expires_at: Math.floor(Date.now() / 1000) + 1 });
  let signIn = claims;
  let admins = [{ subject: 'admin-1', added_at: 1750000000 }, { subject: 'admin-2', added_at: 1755000000 }];
  const fake = await admin({
    whoami: () => signIn,
    login: () => { signIn = claims; return claims; },
    admin_overview: () => overview({ org: { admins } }),
    remove_admin: ({ subject }) => { admins = admins.filter((a) => a.subject !== subject); return null; },
    policies: { legal: { allow_groups: ['legal'], allow_users: [], require_acr: [] } },
  }, 'Administrators');
  const page = fake.page;
  const listed = () => page.locator('tbody tr td:first-child').allTextContents();
  const subject = page.getByPlaceholder('their user ID at your company sign-in');
  await until(async () => (await listed()).length === 2, 'the list');
  await subject.fill('half-typed');
  await page.getByRole('tab', { name: 'Policies' }).click();
  await page.getByRole('button', { name: 'Edit legal' }).click();
  await page.getByLabel('Allowed groups').fill('legal, counsel');

  // Removed in the other window while another tab was on view.
  admins = admins.filter((a) => a.subject !== 'admin-2');
  await page.getByRole('tab', { name: 'Administrators' }).click();
  await until(async () => (await listed()).join() === 'admin-1 (you)', 'the list read again');
  assert.equal(await subject.inputValue(), 'half-typed');

  // Added there while this window was on another screen, left from another tab.
  await page.getByRole('tab', { name: 'Keys' }).click();
  await page.getByRole('heading', { name: 'Registered keys' }).waitFor();
  await page.locator('nav').getByRole('button', { name: 'Protect & send' }).click();
  await page.getByRole('heading', { name: 'Protect & send' }).waitFor();
  admins = [...admins, { subject: 'admin-3', added_at: 1760000000 }];
  await page.locator('nav').getByRole('button', { name: 'Admin' }).click();
  await page.getByRole('heading', { name: 'Registered keys' }).waitFor();
  await page.getByRole('tab', { name: 'Policies' }).click();
  assert.equal(await page.getByLabel('Allowed groups').inputValue(), 'legal, counsel', 'the policy being edited');
  await page.getByRole('tab', { name: 'Administrators' }).click();
  await until(async () => (await listed()).join() === 'admin-1 (you),admin-3', 'the list after another screen');
  assert.equal(await subject.inputValue(), 'half-typed');
  await page.getByRole('button', { name: 'Remove admin-3' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
  await untilSaid(fake, { name: 'admin-3 is no longer an administrator.' }, 'the removal, where the person is');
  assert.deepEqual(await listed(), ['admin-1 (you)']);
  assert.equal(await subject.inputValue(), 'half-typed', 'the work beside the removal');

  assertClean(fake);
  await fake.close();

  // The sign-in ends with the pane on view; the add refused meanwhile is
  // not still shown after the next sign-in.
  const later = await admin({
    whoami: () => signIn,
    login: () => { signIn = claims; return claims; },
    add_admin: () => { throw uiError('not_logged_in', 'not logged in (run `tuq login`)'); },
  }, 'Administrators');
  signIn = soon();
  await later.page.getByRole('tab', { name: 'Keys' }).click();
  await later.page.locator('nav').getByRole('button', { name: 'Protect & send' }).click();
  await later.page.locator('nav').getByRole('button', { name: 'Admin' }).click();
  await later.page.getByText(/\(a sign-in lasts 10 minutes\)/).waitFor();
  await later.page.getByRole('tab', { name: 'Administrators' }).click();
  const typed = later.page.getByPlaceholder('their user ID at your company sign-in');
  await typed.fill('new-admin');
  signIn = { ended: true };
  const ended = later.page.getByRole('alert').filter({ hasText: 'Your administrator sign-in has ended' });
  await ended.waitFor({ timeout: 30000 });
  await later.page.getByRole('button', { name: 'Add administrator' }).click();
  const needed = later.page.getByRole('heading', { name: 'Administrator sign-in needed' });
  await needed.waitFor();
  await ended.getByRole('button', { name: 'Sign in' }).click();
  await later.page.getByText(/Signed in as admin@example\.com/).waitFor();
  await typed.waitFor();
  assert.equal(await needed.count(), 0, 'the refusal went with the sign-in it was about');
  assert.equal(await typed.inputValue(), 'new-admin');
  await later.close();
});

// The audit filter chooses what the trail shows; it is no work of the
// person's that a kept pane of old rows would hold: the tab shown again,
// after another screen, reads the trail anew.
test('the audit trail shown again after another screen is read anew, whatever its filter held', async () => {
  const fake = await admin({ audit_page: { entries: [], chain_valid: true } }, 'Audit trail');
  const page = fake.page;
  await page.getByText('The audit trail has no events yet.').waitFor();
  const filter = page.getByRole('combobox', { name: 'Show', exact: true });
  await filter.fill('policy changed');
  await until(() => fake.callsOf('audit_page').length === 2, 'the filtered page');
  await page.locator('nav').getByRole('button', { name: 'Protect & send' }).click();
  await page.getByRole('heading', { name: 'Protect & send' }).waitFor();
  await page.locator('nav').getByRole('button', { name: 'Admin' }).click();
  await page.getByRole('heading', { name: 'Administration' }).waitFor();
  await until(() => fake.callsOf('audit_page').length === 3, 'the trail read again');
  await page.getByText('The audit trail has no events yet.').waitFor();
  await fake.close();
});

// Text the service or a company sign-in supplied, with a right-to-left
// override and zero-width characters in it: each tab shows it with those
// characters as their code points, as names are shown, so that none of it
// hides or lays out reversed the words around it.
const FORMAT = /[\u200b-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/u;
const outside = (word) => `${word}\u202egnp.exe\u200b\u2066\ufeff`;
const escaped = (word) => `${word}<U+202E>gnp.exe<U+200B><U+2066><U+FEFF>`;

test('outside text with bidi and zero-width characters -> shown with them escaped on every tab', async () => {
  const status = overview({
    org: {
      org_id: outside('org'), domain: outside('example.com'), idp_issuer: outside('https://login'), idp_client_id: outside('client'),
      admins: [{ subject: outside('mallory'), added_at: 1750000000 }, { subject: 'admin-1', added_at: 1755000000 }],
      keys: [{ key_id: outside('k'), kind: outside('kind'), status: outside('status'), created_at: 1750000000 }],
    },
    agent: { url: outside('https://agent'), reachable: false, error: outside('refused'), key_ids: [] },
  });
  const rows = [
    // [tab, handlers, escaped texts the pane shows]
    ['Organization', {}, [escaped('org'), escaped('example.com'), escaped('https://login'), escaped('client'),
      `Not reachable at ${escaped('https://agent')}: ${escaped('refused')}.`]],
    ['Keys', {}, [escaped('kind'), escaped('k'), escaped('status')]],
    ['Administrators', {}, [escaped('mallory')]],
    ['Policies', {
      policies: {
        [outside('legal')]: { allow_groups: [outside('group')], allow_users: [outside('user')], require_acr: [outside('acr')] },
      },
    }, [escaped('legal'), escaped('group'), escaped('user'), escaped('acr')]],
    ['Audit trail', {
      audit_page: {
        entries: [{ seq: 3, at: 1760000000, event: outside('made_up'), subject: outside('eve'), artifact_id: outside('a'), reason: outside('why') }],
        chain_valid: true,
      },
    }, [escaped('made up'), escaped('eve'), `${escaped('a')}…`, escaped('why')]],
  ];
  for (const [tab, handlers, shown] of rows) {
    const fake = await admin({ admin_overview: status, ...handlers }, tab);
    const pane = fake.page.getByRole('tabpanel');
    await until(async () => (await pane.innerText()).includes(shown[0]), `${tab}: ${shown[0]}`);
    const text = await pane.innerText();
    for (const words of shown) assert.ok(text.includes(words), `${tab} shows ${words} in ${text}`);
    const labels = await pane.evaluate((node) => [...node.querySelectorAll('[aria-label]')].map((n) => n.getAttribute('aria-label')).join(' '));
    assert.doesNotMatch(text + labels, FORMAT, tab);
    assertClean(fake);
    await fake.close();
  }

  // The question asked before a removal, and the policy editor's title, name
  // them as the list does; the service is asked by the names themselves.
  const fake = await admin({
    admin_overview: status, remove_admin: null, delete_policy: null,
    policies: { [outside('legal')]: { allow_groups: [], allow_users: [], require_acr: [] } },
  }, 'Administrators');
  const page = fake.page;
  await page.getByRole('button', { name: `Remove ${escaped('mallory')}` }).click();
  await page.getByRole('alertdialog', { name: `Remove ${escaped('mallory')}?` }).waitFor();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
  await until(() => fake.callsOf('remove_admin').length === 1, 'removal');
  assert.deepEqual(fake.callsOf('remove_admin')[0], { subject: outside('mallory') });
  await page.getByText(`${escaped('mallory')} is no longer an administrator.`).waitFor();
  await page.getByRole('tab', { name: 'Policies' }).click();
  await page.getByRole('button', { name: `Edit ${escaped('legal')}` }).click();
  await page.getByRole('heading', { name: `Edit ${escaped('legal')}` }).waitFor();
  await page.getByRole('button', { name: `Delete ${escaped('legal')}` }).click();
  await page.getByRole('alertdialog', { name: `Delete policy ${escaped('legal')}?` }).waitFor();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
  await until(() => fake.callsOf('delete_policy').length === 1, 'deletion');
  assert.deepEqual(fake.callsOf('delete_policy')[0], { name: outside('legal') });
  await page.getByText(`Policy ${escaped('legal')} is deleted.`).waitFor();
  await fake.close();
});
