// The settings screen, company and personal: each card's command answers as
// tables of what the screen shows and what it sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertClean, assertReflows, baseState, companyState, deferred, openPage, uiError, unconfigured, until, untilSaid,
  useBrowser,
} from './harness.mjs';

useBrowser();

const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';

async function settings(state, handlers = {}, options = {}) {
  const fake = await openPage({ userAgent: linux, ...options, handlers: { state, ...handlers } });
  await fake.page.locator('nav').getByRole('button', { name: 'Settings' }).click();
  await fake.page.getByRole('heading', { name: 'Settings' }).waitFor();
  return fake;
}

const cardText = (page, title) => page.locator(`.card:has(h2:text-is("${title}"))`).innerText();
const cardTitles = (page) => page.locator('.card h2').allInnerTexts();

test('company settings: state -> setup facts and cards', async () => {
  const rows = [
    // [state, setup facts, dev warning, cards]
    [companyState({ updates_available: true }), /Organization\s*example-corp\s*TUQ service\s*https:\/\/tuq\.example\.com:8443\s*Company sign-in\s*https:\/\/login\.example-corp\.com\s*Configuration file\s*\/home\/ada\/\.config\/tuq\/config\.toml/,
      false, ['Setup', 'Opened files', 'Signing key', "Confirm it's you", 'Updates', 'About']],
    [companyState({ org_id: null, service_url: null, idp_issuer: null, dev: true, presence_available: false }),
      /Organization\s*–\s*TUQ service\s*–\s*Company sign-in\s*–/, true, ['Setup', 'Opened files', 'Signing key', 'About']],
  ];
  for (const [state, facts, dev, cards] of rows) {
    const fake = await settings(state);
    const page = fake.page;
    assert.match(await cardText(page, 'Setup'), facts);
    assert.equal(await page.getByText('Development mode is on: http and test users are allowed. Never use this with real data.').count(), dev ? 1 : 0);
    assert.deepEqual(await cardTitles(page), cards);
    assertClean(fake);
    await fake.close();
  }
});

test('company settings: Change setup, output folder and signing key answers', async () => {
  // read_config_file answer -> the setup screen it opens.
  const setups = [
    [{ service_url: 'https://tuq.example.com:8443', registry_key: 'ab'.repeat(32), org_id: 'example-corp', idp_client_id: 'tuq-desktop', dev: false }, 'https://tuq.example.com:8443', 'example-corp'],
    [() => { throw uiError('config', 'config.toml: missing field `org_id`'); }, '', ''],
  ];
  for (const [answer, url, org] of setups) {
    const fake = await settings(companyState(), { read_config_file: answer });
    const page = fake.page;
    await page.getByRole('button', { name: 'Change setup…' }).click();
    await page.getByRole('heading', { name: 'Change setup' }).waitFor();
    assert.deepEqual(fake.callsOf('read_config_file'), [{ path: '/home/ada/.config/tuq/config.toml' }]);
    assert.equal(await page.getByLabel('TUQ service URL').inputValue(), url);
    assert.equal(await page.getByLabel('Your organization ID').inputValue(), org);
    assertClean(fake);
    await fake.close();
  }

  // set_output_dir / import_signing_key answer -> state refreshed and shown, or nothing, or a panel.
  const cards = [
    ['Opened files', 'Change folder…', 'set_output_dir', { output_dir: '/data/TUQ' }, /Saved to\s*\/data\/TUQ/],
    ['Signing key', 'Move a key file into the keychain…', 'import_signing_key',
      { prefs: { ...companyState().prefs, signing_key: 'keychain:example-corp/0123' } }, /Used for sending\s*keychain:example-corp\/0123/],
  ];
  for (const [title, label, cmd, after, shown] of cards) {
    let state = companyState({ output_dir: null });
    const fake = await settings(state, { state: () => state, [cmd]: null });
    const page = fake.page;
    assert.match(await cardText(page, title), title === 'Opened files' ? /Saved to\s*–/ : /Used for sending\s*None yet/);
    const refreshes = fake.callsOf('state').length;
    await page.getByRole('button', { name: label }).click();
    await until(() => fake.callsOf(cmd).length === 1, cmd);
    assert.equal(fake.callsOf('state').length, refreshes, 'a cancelled dialog changes nothing');
    fake.handlers[cmd] = 'chosen';
    state = { ...state, ...after };
    await page.getByRole('button', { name: label }).click();
    await until(async () => shown.test(await cardText(page, title)), `${title} after the answer`);
    fake.handlers[cmd] = () => { throw uiError('io', 'permission denied'); };
    await page.getByRole('button', { name: label }).click();
    await page.locator(`.card:has(h2:text-is("${title}"))`).getByRole('heading', { name: 'A file problem occurred' }).waitFor();
    if (cmd === 'set_output_dir') {
      // A folder others can change is refused as such; nothing was saved anywhere.
      fake.handlers[cmd] = () => { throw uiError('io', '/srv/open belongs to another user', { io: 'unsafe_folder', place: '/srv/open' }); };
      await page.getByRole('button', { name: label }).click();
      const refusal = page.locator(`.card:has(h2:text-is("${title}"))`).locator('.panel');
      await refusal.getByRole('heading', { name: "This folder isn't yours alone" }).waitFor();
      assert.match(await refusal.innerText(), /could read or replace what would be saved in \/srv\/open: it isn't yours alone\. Choose another folder\./);
      assert.doesNotMatch(await refusal.innerText(), /Nothing was saved/);
    }
    assertClean(fake);
    await fake.close();
  }
});

test('presence card: stored settings -> controls; Save and Lock now answers', async () => {
  const rows = [
    // [ask_presence, relock_minutes, checkbox ticked, selected choice]
    [null, null, true, 15],
    [false, 45, false, 15],
    [true, 240, true, 240],
  ];
  for (const [ask, relock, ticked, selected] of rows) {
    const state = companyState({ prefs: { ...companyState().prefs, ask_presence: ask, relock_minutes: relock } });
    const fake = await settings(state, { set_presence: null, lock_now: null });
    const page = fake.page;
    const box = page.getByLabel("Ask me to confirm it's me");
    assert.equal(await box.isChecked(), ticked);
    const choice = page.getByLabel('Ask again after');
    assert.equal(await choice.inputValue(), selected === 15 ? '15 minutes' : '4 hours');
    assert.deepEqual(await choice.evaluate((field) => [...field.list.options].map((o) => o.value)),
      ['5 minutes', '15 minutes', '30 minutes', '1 hour', '4 hours']);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved.', { exact: true }).waitFor();
    assert.deepEqual(fake.callsOf('set_presence'), [{ on: ticked, relockMinutes: selected }]);
    await fake.close();
  }

  const fake = await settings(companyState({ dev: true }), {
    set_presence: () => { throw uiError('not_confirmed', 'presence check declined'); }, lock_now: null,
  });
  const page = fake.page;
  await page.getByText("Before sending or opening files, approving someone, saving a backup or changing keys, the app asks for your password in the system's authentication dialog. It stops someone using your unlocked computer.").waitFor();
  await page.getByText("Not asked on a development service, so test windows don't keep prompting.").waitFor();
  await page.getByLabel("Ask me to confirm it's me").uncheck();
  assert.equal(fake.callsOf('set_presence').length, 0, 'a change saves nothing by itself');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByRole('heading', { name: 'Not confirmed' }).waitFor();
  assert.deepEqual(fake.callsOf('set_presence'), [{ on: false, relockMinutes: 15 }]);
  await page.getByRole('button', { name: 'Lock now' }).click();
  await page.getByText('Locked. The next send or open asks you to confirm.').waitFor();
  assert.equal(fake.callsOf('lock_now').length, 1);
  assertClean(fake);
  await fake.close();
});

// A choice is a field the letters typed go into, with the choices as its
// suggestions: the system web view's screen reader takes letters typed at a
// choice list as its own keys.
test('"Ask again after" takes letters: a name typed, a beginning completed, a text naming none', async () => {
  const rows = [
    // [what is typed, then Enter or Tab] -> what the field holds, the minutes saved
    ['1 hour', 'Enter', '1 hour', 60],
    ['4', 'Enter', '4 hours', 240],
    ['30', 'Tab', '30 minutes', 30],
    ['5 MIN', 'Enter', '5 minutes', 5],
    // A text that names no choice gives back the one chosen before.
    ['a fortnight', 'Enter', '15 minutes', 15],
  ];
  for (const [typed, key, shown, minutes] of rows) {
    const fake = await settings(companyState(), { set_presence: null });
    const page = fake.page;
    const choice = page.getByRole('combobox', { name: 'Ask again after' });
    await choice.focus();
    await page.keyboard.type(typed);
    assert.equal(await choice.inputValue(), typed, `${typed}: the letters went into the field`);
    await page.keyboard.press(key);
    assert.equal(await choice.inputValue(), shown, typed);
    if (key === 'Enter') {
      await untilSaid(fake, { role: 'combobox', name: 'Ask again after' }, `${typed}: the field keeps the focus`);
    }
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved.', { exact: true }).waitFor();
    assert.deepEqual(fake.callsOf('set_presence'), [{ on: true, relockMinutes: minutes }], typed);
    assertClean(fake);
    await fake.close();
  }
});

test('updates card: check answers -> message; automatic checks; about line', async () => {
  const checks = [
    [{ version: '9.9.9', notes: null, date: null }, 'Version 9.9.9 is available: see the banner above.'],
    [null, 'You have the latest version.'],
    [() => { throw uiError('unavailable', 'update server unavailable', { exit_code: 3 }); }, "Couldn't reach the update server. Check your internet connection and try again."],
    [() => { throw uiError('invalid', 'bad signature on the release'); }, "Couldn't check for updates: bad signature on the release"],
  ];
  for (const [answer, text] of checks) {
    const fake = await settings(companyState({ updates_available: true, prefs: { ...companyState().prefs, check_updates: false } }), { check_update: null });
    const page = fake.page;
    const auto = page.getByLabel('Check for updates automatically');
    assert.equal(await auto.isChecked(), false);
    fake.handlers.check_update = answer;
    await page.getByRole('button', { name: 'Check now' }).click();
    await page.getByText(text, { exact: true }).waitFor();
    if (answer && typeof answer === 'object') await page.getByText(/9\.9\.9/).first().waitFor();
    await fake.close();
  }

  const fake = await settings(companyState({ updates_available: true }), { set_check_updates: null });
  const page = fake.page;
  await page.getByLabel('Check for updates automatically').uncheck();
  await until(() => fake.callsOf('set_check_updates').length === 1, 'set_check_updates');
  assert.deepEqual(fake.callsOf('set_check_updates')[0], { on: false });
  await page.getByText('Quillora 0.1.8. All checks, sign-in binding and decryption run in the TUQ client library on this device; this window only shows the results.').waitFor();
  await fake.close();

  const unversioned = await settings(companyState(), { 'plugin:app|version': () => { throw new Error('no version'); } });
  await unversioned.page.getByText('Quillora. All checks, sign-in binding and decryption run in the TUQ client library on this device; this window only shows the results.').waitFor();
  await unversioned.close();
});

test('personal settings: account answer -> account and key cards', async () => {
  const account = {
    account: 'u.ada', email: 'ada@example.com', provider: 'Google', issuer: 'https://accounts.google.com',
    created_at: 1760000000, signing_key_id: 'a'.repeat(32), kem_key_id: 'b'.repeat(32), kem_public: 'c0ffee',
  };
  const pending = deferred();
  const fake = await settings(baseState({ dev: true }), { account: () => pending.promise }, { permissions: ['clipboard-read', 'clipboard-write'] });
  const page = fake.page;
  await page.getByText('Checking your account with the service…').waitFor();
  pending.resolve(account);
  await page.getByText('Signed in with').waitFor();
  assert.match(await cardText(page, 'Account'), /Email\s*ada@example\.com\s*Signed in with\s*Google\s*Account ID\s*u\.ada\s*Since\s*\S/);
  await page.getByText('Development service: test accounts only. Never use this with real data.').waitFor();
  assert.match(await cardText(page, 'Your keys'), new RegExp(`Signing key\\s*${'a'.repeat(32)}\\s*Encryption key\\s*${'b'.repeat(32)}`));
  await page.getByRole('button', { name: 'Copy public key' }).click();
  await page.getByRole('button', { name: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'c0ffee');
  await page.getByRole('button', { name: 'Copy public key' }).waitFor({ timeout: 4000 });
  assert.deepEqual(await cardTitles(page), ['Account', 'Your keys', 'Backup', 'Opened files', 'Lost a computer?', 'Sign out', "Confirm it's you", 'About']);
  assertClean(fake);
  await fake.close();

  const failed = await settings(baseState(), { account: () => { throw uiError('unavailable', 'down', { exit_code: 3 }); } });
  await failed.page.locator('.card:has(h2:text-is("Account"))').getByRole('heading', { name: "Can't reach the TUQ service" }).waitFor();
  await failed.close();
});

test('personal settings: backup checks and answers', async () => {
  const rows = [
    // [password, repeat, answer, shown]
    ['short', 'short', 'x', 'Use at least 10 characters. A few random words work well.'],
    ['correct horse battery', 'correct horse batterz', 'x', "The two passwords don't match."],
    ['correct horse battery', 'correct horse battery', null, null],
    ['correct horse battery', 'correct horse battery', '/home/ada/tuq-backup.tuqkey', 'Backup saved. Keep it somewhere safe, away from this computer.'],
    ['correct horse battery', 'correct horse battery', () => { throw uiError('not_confirmed', 'declined'); }, 'Not confirmed'],
  ];
  const fake = await settings(baseState(), { save_backup: null });
  const page = fake.page;
  for (const [pass, repeat, answer, shown] of rows) {
    fake.handlers.save_backup = answer;
    const calls = fake.callsOf('save_backup').length;
    await page.getByLabel('Recovery password').fill(pass);
    await page.getByLabel('Repeat password').fill(repeat);
    await page.getByRole('button', { name: 'Save backup…' }).click();
    const backup = page.locator('.card:has(h2:text-is("Backup"))');
    if (shown === null) {
      await until(() => fake.callsOf('save_backup').length === calls + 1, 'save_backup');
      assert.equal(await backup.locator('.note, .panel').count(), 0);
    } else {
      await backup.getByText(shown, { exact: true }).waitFor();
    }
    const sent = pass.length >= 10 && pass === repeat;
    assert.equal(fake.callsOf('save_backup').length, calls + (sent ? 1 : 0));
    if (sent) assert.deepEqual(fake.callsOf('save_backup').at(-1), { password: pass });
  }
  assertClean(fake);
  await fake.close();
});

test('personal settings: password card by account kind; change password answers', async () => {
  const kinds = [
    // [state, has the password card, has the e-mail reset form]
    [baseState(), false, false],
    [baseState({ idp_issuer: 'tuq:email' }), true, true],
    [baseState({ idp_issuer: 'tuq:email', email: null }), false, true],
  ];
  for (const [state, password, emailReset] of kinds) {
    const fake = await settings(state);
    const titles = await cardTitles(fake.page);
    assert.equal(titles.includes('Password'), password);
    assert.equal(titles.includes('Reset your keys'), emailReset);
    assert.equal(titles.includes('Lost a computer?'), !emailReset);
    if (emailReset) {
      assert.equal(await fake.page.locator('.card:has(h2:text-is("Reset your keys")) input[type=email]').inputValue(), state.email ?? '');
    }
    await fake.close();
  }

  const fake = await settings(baseState({ idp_issuer: 'tuq:email' }), { change_password: null });
  const page = fake.page;
  const changes = [
    // [new, confirm, answer, shown]
    ['weak', 'weak', null, 'Choose a stronger password (see the tips under the meter).'],
    ['a much longer passphrase', 'a much longer passphrasf', null, "The two new passwords don't match."],
    ['a much longer passphrase', 'a much longer passphrase', () => { throw uiError('invalid', 'current password is wrong'); }, "The service didn't accept this"],
    ['a much longer passphrase', 'a much longer passphrase', null, 'Password changed.'],
  ];
  for (const [next, confirm, answer, shown] of changes) {
    fake.handlers.change_password = answer;
    await page.getByLabel('Current password').fill('old password 1');
    await page.getByLabel('New password', { exact: true }).fill(next);
    await until(() => fake.callsOf('password_strength').some((a) => a.password === next), 'meter');
    assert.deepEqual(fake.callsOf('password_strength').at(-1).inputs, ['ada@example.com']);
    await page.getByLabel('Confirm new password').fill(confirm);
    await page.getByRole('button', { name: 'Change password' }).click();
    await page.locator('.card:has(h2:text-is("Password"))').getByText(shown, { exact: true }).waitFor();
  }
  assert.deepEqual(fake.callsOf('change_password'), [
    { current: 'old password 1', new: 'a much longer passphrase' }, { current: 'old password 1', new: 'a much longer passphrase' },
  ]);
  assert.deepEqual(await Promise.all(['Current password', 'New password', 'Confirm new password']
    .map((l) => page.getByLabel(l, { exact: true }).inputValue())), ['', '', '']);
  assertClean(fake);
  await fake.close();
});

test('personal settings: reset keys with a provider, and sign out', async () => {
  const renewed = {
    account: 'u.ada', email: 'ada@example.com', provider: 'Google', issuer: 'https://accounts.google.com',
    created_at: 1770000000, signing_key_id: 'd'.repeat(32), kem_key_id: 'e'.repeat(32), kem_public: 'beef',
  };
  const rows = [
    // [dev, typed test account, devUser sent]
    [true, ' alice ', 'alice'],
    [true, '', null],
    [false, null, null],
  ];
  for (const [dev, typed, devUser] of rows) {
    const fake = await settings(baseState({ dev }), { sign_up: renewed });
    const page = fake.page;
    await page.getByText('Signed in with').waitFor();
    const testAccount = page.getByLabel('Test account');
    assert.equal(await testAccount.count(), dev ? 1 : 0);
    if (dev) await testAccount.fill(typed);
    await page.getByRole('button', { name: 'Reset my keys…' }).click();
    await page.getByText('Tick the box to confirm first.').waitFor();
    assert.equal(fake.callsOf('sign_up').length, 0);
    await page.getByLabel('I understand that files sent to my old keys will no longer open').check();
    await page.getByRole('button', { name: 'Reset my keys…' }).click();
    await page.getByText('New keys are ready. Save a new backup: the old one no longer matches.').waitFor();
    const [sent] = fake.callsOf('sign_up');
    assert.deepEqual(fake.callsOf('sign_up'), [{ issuer: 'https://accounts.google.com', reset: true, devUser, replace: true, work: sent.work }]);
    assert.match(await cardText(page, 'Your keys'), new RegExp(`Signing key\\s*${'d'.repeat(32)}`));
    await fake.close();
  }

  // While the browser's answer is awaited, what the provider reported is
  // shown as its words, with Cancel for that sign-in.
  const waiting = deferred();
  const watched = await settings(baseState(), { sign_up: () => waiting.promise, cancel_open: null });
  await watched.page.getByLabel('I understand that files sent to my old keys will no longer open').check();
  await watched.page.getByRole('button', { name: 'Reset my keys…' }).click();
  await until(() => watched.callsOf('sign_up').length === 1, 'the reset started');
  const { work } = watched.callsOf('sign_up')[0];
  await watched.emit('sign-in-problem', { work, words: 'invalid_grant' });
  await watched.page.getByText('The sign-in provider reported a problem (invalid_grant): waiting for the browser…').waitFor();
  await watched.page.getByRole('button', { name: 'Cancel' }).click();
  await until(() => watched.callsOf('cancel_open').length === 1, 'cancel');
  assert.deepEqual(watched.callsOf('cancel_open')[0], { work });
  waiting.reject(uiError('cancelled', 'cancelled'));
  await watched.page.getByRole('heading', { name: 'Stopped' }).waitFor();
  assert.equal(await watched.page.getByText(/reported a problem/).count(), 0);
  await watched.close();

  const failing = await settings(baseState(), { sign_up: () => { throw uiError('login', 'cancelled'); } });
  await failing.page.getByLabel('I understand that files sent to my old keys will no longer open').check();
  await failing.page.getByRole('button', { name: 'Reset my keys…' }).click();
  await failing.page.locator('.card:has(h2:text-is("Lost a computer?"))').getByRole('heading', { name: "Sign-in didn't complete" }).waitFor();
  await failing.close();

  let state = baseState();
  const fake = await settings(state, {
    state: () => state,
    sign_out: () => { state = unconfigured(); },
    providers: { service_url: 'https://tuq.example.com:8443', dev: false, providers: [] },
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Sign out of this computer' }).click();
  await page.locator('.card:has(h2:text-is("Sign out"))').getByText('Tick the box to confirm first.').waitFor();
  assert.equal(fake.callsOf('sign_out').length, 0);
  fake.handlers.sign_out = () => { throw uiError('not_confirmed', 'declined'); };
  await page.getByLabel("I have a backup, or I accept I can't open files sent to me before").check();
  await page.getByRole('button', { name: 'Sign out of this computer' }).click();
  await page.getByRole('heading', { name: 'Not confirmed' }).waitFor();
  fake.handlers.sign_out = () => { state = unconfigured(); };
  await page.getByRole('button', { name: 'Sign out of this computer' }).click();
  await page.getByRole('button', { name: 'Create account with email' }).waitFor();
  assert.equal(fake.callsOf('sign_out').length, 2);
  assertClean(fake);
  await fake.close();
});

test('settings screens reflow at 320 px', async () => {
  const rows = [
    ['company', companyState({ updates_available: true, dev: true })],
    ['personal', baseState({ updates_available: true, idp_issuer: 'tuq:email' })],
  ];
  for (const [what, state] of rows) {
    const fake = await settings(state, { check_update: null });
    await fake.page.getByRole('heading', { name: 'About' }).waitFor();
    if (what === 'personal') await fake.page.getByText('acct-1234').waitFor();
    await assertReflows(fake, `${what} settings`);
    await fake.close();
  }
});
