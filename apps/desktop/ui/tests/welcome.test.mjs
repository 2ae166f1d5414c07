// Welcome screen, personal account entry and the name screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertAccessible, assertClean, assertReflows, baseState, deferred, fillCompanySetup, openPage, settled, spoken, uiError, unconfigured,
  until, untilSaid, useBrowser,
} from './harness.mjs';

useBrowser();

const GOOGLE = { name: 'Google', issuer: 'https://accounts.google.com' };
const ACCOUNT = {
  account: 'acct-1', email: 'ada@example.com', provider: 'Google', issuer: GOOGLE.issuer, created_at: 1760000000,
  signing_key_id: 'a'.repeat(32), kem_key_id: 'b'.repeat(32), kem_public: 'cafe',
};

function welcome(handlers = {}, providers = [GOOGLE], dev = false) {
  return openPage({
    handlers: {
      state: unconfigured(),
      providers: { service_url: 'https://tuq.example.com:8443', dev, providers },
      ...handlers,
    },
  });
}

const text = (fake, selector = 'body') => fake.page.locator(selector).innerText();

test('providers: buttons, divider, focus, dev test account', async () => {
  let fake = await welcome();
  const page = fake.page;
  await page.getByRole('button', { name: 'Continue with Google' }).waitFor();
  assert.equal(await page.locator('.btn-provider.btn-google').count(), 1);
  assert.equal(await page.locator('.divider').innerText(), 'or');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Continue with Google');
  assert.match(await text(fake), /Send files that only the people you choose can open/);
  assertClean(fake);
  await fake.close();

  fake = await welcome({}, []);
  await fake.page.getByRole('button', { name: 'Create account with email' }).waitFor();
  assert.equal(await fake.page.locator('.divider').count(), 0);
  assert.equal(await fake.page.evaluate(() => document.activeElement.textContent), 'Create account with email');
  await fake.close();

  fake = await welcome({ sign_up: ACCOUNT, state: unconfigured() }, [GOOGLE], true);
  const testAccount = fake.page.getByLabel('Test account');
  await testAccount.waitFor();
  // Filled in rather than a placeholder, which a screen reader reads as if it were the value.
  assert.deepEqual(await fake.page.evaluate(() => [document.activeElement.value, document.activeElement.placeholder]), ['alice', '']);
  await fake.page.getByRole('button', { name: 'Continue with Google' }).click();
  await fake.page.getByText('Signed in as ada@example.com').waitFor();
  const [sent] = fake.callsOf('sign_up');
  assert.deepEqual(sent, { issuer: GOOGLE.issuer, reset: false, devUser: 'alice', replace: false, work: sent.work });
  await fake.close();
});

test('providers failing to load show only the error panel', async () => {
  const fake = await welcome({ providers: () => { throw uiError('unavailable', 'TUQ service unavailable: refused', { exit_code: 3 }); } });
  await fake.page.getByText("Can't reach the TUQ service").waitFor();
  assert.equal(await fake.page.getByRole('button', { name: /Continue with/ }).count(), 0);
  assert.equal(await fake.page.getByRole('button', { name: 'Create account with email' }).count(), 0);
  await fake.close();
});

test('a wrong clock is told with what to do, and the e-mail ways and the setup stay', async () => {
  const clock = "This computer's clock is 2 minutes behind the TUQ service. Set the date and time automatically, then try again.";
  let calls = 0;
  const fake = await welcome({
    providers: () => {
      calls += 1;
      throw uiError('clock', clock);
    },
  });
  await fake.page.getByText("This computer's clock is wrong").waitFor();
  assert.match(await text(fake), /2 minutes behind the TUQ service\. Set the date and time automatically, then try again\./);
  assert.doesNotMatch(await text(fake), /Something went wrong|registry record/);
  await fake.page.getByRole('button', { name: 'Create account with email' }).waitFor();
  assert.equal(await fake.page.getByRole('button', { name: 'Sign in with email' }).count(), 1);
  assert.equal(await fake.page.getByRole('button', { name: 'Company or test server setup' }).count(), 1);
  await fake.page.getByRole('button', { name: 'Try again' }).click();
  await until(async () => calls === 2, 'providers asked again');
  await fake.close();
});

// Behind a network that wants a sign-in first, the start page says so, keeps
// its ways to sign up, sign in and set up, and works once tried again.
test("another answering in the service's place is told with what to do, and the start page works when tried again", async () => {
  const answers = [
    () => { throw uiError('not_the_service', "something between this computer and the TUQ service answered instead of it: checking the service's registry key: a redirect (HTTP 302) to http://portal.invalid/login", { exit_code: 3 }); },
    () => { throw uiError('not_the_service', "something between this computer and the TUQ service answered instead of it: checking the service's registry key: error decoding response body: it is not JSON", { exit_code: 3 }); },
    () => ({ providers: [{ name: 'Google', issuer: 'https://accounts.google.com' }], dev: false }),
  ];
  const fake = await welcome({ providers: () => answers.shift()() });
  const page = fake.page;
  const told = 'Something between this computer and the TUQ service answered instead of it (a Wi-Fi login page or a proxy?). Sign in to the network in your browser, then try again.';
  for (const round of [1, 2]) {
    await page.getByText(told).waitFor();
    assert.doesNotMatch(await text(fake), /Something went wrong|unexpected HTTP status/, `round ${round}`);
    await page.getByRole('button', { name: 'Create account with email' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Sign in with email' }).count(), 1);
    assert.equal(await page.getByRole('button', { name: 'Company or test server setup' }).count(), 1);
    await page.getByRole('button', { name: 'Try again' }).click();
  }
  await page.getByRole('button', { name: 'Continue with Google' }).waitFor();
  assert.equal(await page.getByText(told).count(), 0);
  await fake.close();
});

// While the browser sign-in of a sign-up or a restore waits, what the sign-in
// provider reported is shown as its words, with Cancel for that sign-in; the
// browser's answer still signs in.
test('provider sign-up and restore: a problem the provider reported is shown while the wait goes on', async () => {
  const rows = [
    // [what runs, its command, how it starts]
    ['sign-up', 'sign_up', async (page) => page.getByRole('button', { name: 'Continue with Google' }).click()],
    ['restore', 'restore', async (page) => {
      await page.getByRole('button', { name: 'Restore a Google account from a backup' }).click();
      await page.getByPlaceholder('Recovery password').fill('secret words');
      await page.getByRole('button', { name: 'Choose backup file…' }).click();
    }],
  ];
  for (const [what, command, start] of rows) {
    const answer = deferred();
    const fake = await welcome({ [command]: () => answer.promise, cancel_open: null });
    const page = fake.page;
    await page.getByRole('button', { name: 'Continue with Google' }).waitFor();
    await start(page);
    await until(() => fake.callsOf(command).length === 1, `${what} started`);
    const { work } = fake.callsOf(command)[0];
    assert.match(work, /^sign-in-\d+$/, what);
    await fake.emit('sign-in-problem', { work: 'sign-in-elsewhere', words: 'another sign-in' });
    await fake.emit('sign-in-problem', { work, words: 'access_denied: <i>try</i> again' });
    await page.getByText('The sign-in provider reported a problem (access_denied: <i>try</i> again): waiting for the browser…').waitFor();
    assert.equal(await page.getByText(/another sign-in/).count(), 0, what);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await until(() => fake.callsOf('cancel_open').length === 1, `${what}: cancel`);
    assert.deepEqual(fake.callsOf('cancel_open')[0], { work }, what);
    fake.handlers.state = baseState();
    answer.resolve(ACCOUNT);
    await page.getByText('Signed in as ada@example.com').waitFor();
    assert.equal(await page.getByText(/reported a problem/).count(), 0, what);
    await fake.close();
  }
});

test('provider sign-up: success, account on another device with reset, restore', async () => {
  const signUp = deferred();
  let answers = [() => signUp.promise];
  const fake = await welcome({
    sign_up: (args) => answers.shift()(args),
    restore: null,
    save_backup: (args) => (args.password === 'correct horse battery' ? '/home/ada/tuq-ada-example-com.tuqbackup' : null),
  });
  const page = fake.page;
  const google = page.getByRole('button', { name: 'Continue with Google' });
  await google.click();
  await page.getByRole('button', { name: 'Finish signing in in your browser…' }).waitFor();
  assert.equal(await page.locator('.btn-provider.is-busy').isDisabled(), true);
  signUp.reject(uiError('account_exists', 'this account already has keys on another device: restore your backup, or reset your keys'));
  await page.getByText('Your account is set up on another device').waitFor();
  await page.getByText('Restore from your backup').waitFor();

  // Restore: password first, a cancelled dialog does nothing.
  await page.getByRole('button', { name: 'Choose backup file…' }).click();
  await page.getByText('Enter the recovery password first.').waitFor();
  await page.getByPlaceholder('Recovery password').fill('secret words');
  await page.getByRole('button', { name: 'Choose backup file…' }).click();
  await until(() => fake.callsOf('restore').length === 1, 'restore');
  const [restored] = fake.callsOf('restore');
  assert.deepEqual(restored, { issuer: GOOGLE.issuer, password: 'secret words', devUser: null, replace: false, work: restored.work });
  assert.equal(await page.getByText('Restore from your backup').count(), 1);

  // Reset needs the tick.
  await page.getByRole('button', { name: 'Reset my keys' }).click();
  await page.getByText('Tick the box to confirm first.').waitFor();
  assert.equal(fake.callsOf('sign_up').length, 1);
  answers = [() => ACCOUNT];
  fake.handlers.state = baseState();
  await page.getByLabel('I understand that files sent to my old keys will no longer open').check();
  await page.getByRole('button', { name: 'Reset my keys' }).click();
  await page.getByText('Signed in as ada@example.com').waitFor();
  assert.equal(fake.callsOf('sign_up')[1].reset, true);

  // The backup card.
  const save = page.getByRole('button', { name: 'Save backup…' });
  // A check that fails is said from the field to mend, which has the focus:
  // what is typed next lands there.
  const backupCases = [
    ['123456789', '123456789', 'Recovery password', 'Use at least 10 characters. A few random words work well.'],
    ['1234567890', '1234567899', 'Repeat password', "The two passwords don't match."],
  ];
  for (const [pass, repeat, mend, message] of backupCases) {
    await page.getByLabel('Recovery password', { exact: true }).fill(pass);
    await page.getByLabel('Repeat password').fill(repeat);
    await save.click();
    await untilSaid(fake, { role: 'textbox', name: mend, description: message }, `"${message}" from its field`);
    const mended = page.getByLabel(mend, { exact: true });
    assert.equal(await mended.getAttribute('aria-invalid'), 'true');
    await page.keyboard.type('re');
    assert.equal(await mended.inputValue(), `${mend === 'Repeat password' ? repeat : pass}re`);
  }
  assert.equal(fake.callsOf('save_backup').length, 0);
  await page.getByLabel('Recovery password', { exact: true }).fill('1234567890');
  await page.getByLabel('Repeat password').fill('1234567890');
  await save.click();
  await until(() => fake.callsOf('save_backup').length === 1, 'save_backup');
  assert.equal(await page.getByRole('button', { name: 'Later' }).count(), 1, 'a cancelled dialog changes nothing');
  await page.getByLabel('Recovery password', { exact: true }).fill('correct horse battery');
  await page.getByLabel('Repeat password').fill('correct horse battery');
  await save.click();
  await untilSaid(fake, {
    role: 'status', name: 'Backup saved. Keep it somewhere safe, away from this computer.',
    description: '/home/ada/tuq-ada-example-com.tuqbackup',
  }, 'the saved backup and where it went');
  assert.equal(await page.getByRole('button', { name: 'Later' }).count(), 0, '"Later" is now "Continue"');
  assert.equal(await page.getByLabel('Recovery password', { exact: true }).inputValue(), '');
  await page.getByRole('button', { name: 'Continue', exact: true }).click();
  await page.getByRole('heading', { name: 'Send securely' }).waitFor();
  assertClean(fake);
  await fake.close();
});

test('"Restore a … account from a backup" names the first provider and adds one restore card', async () => {
  for (const providers of [[GOOGLE], [{ name: 'Test', issuer: 'http://127.0.0.1:8701' }, GOOGLE]]) {
    const name = providers[0].name;
    const fake = await welcome({}, providers);
    const link = fake.page.getByRole('button', { name: `Restore a ${name} account from a backup` });
    await link.click();
    await link.click();
    assert.equal(await fake.page.getByRole('heading', { name: 'Restore from your backup' }).count(), 1);
    assert.match(await text(fake), new RegExp(`You'll sign in with ${name}, then choose your \\.tuqbackup file\\.`));
    assert.doesNotMatch(await text(fake), name === 'Google' ? /Restore a Test/ : /Restore a Google/);
    await fake.close();
  }
});

test('e-mail sign-up: local checks, code step, newest challenge, done', async () => {
  let challenge = 0;
  const fake = await welcome({
    request_email_code: () => ({ challenge: `c${++challenge}`.padEnd(32, '0'), expires_at: 1 }),
    email_sign_up: ACCOUNT,
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Create account with email' }).click();
  await page.getByRole('heading', { name: 'Create an account with your email' }).waitFor();
  const go = page.getByRole('button', { name: 'Continue', exact: true });
  const checks = [
    [{}, 'Enter your email address.'],
    [{ 'Email address': 'ada@example.com' }, 'Enter your first and last name.'],
    [{ 'First name': 'Ada', 'Last name': '  ' }, 'Enter your first and last name.'],
    [{ 'Last name': 'Lovelace' }, 'Enter your password.'],
    [{ Password: 'short' }, 'Choose a stronger password (see the tips under the meter).'],
    [{ Password: 'a much longer passphrase', 'Confirm password': 'different' }, "The two passwords don't match."],
  ];
  for (const [fields, message] of checks) {
    for (const [label, value] of Object.entries(fields)) await page.getByLabel(label, { exact: true }).fill(value);
    await go.click();
    await page.getByText(message).waitFor();
  }
  assert.equal(fake.callsOf('request_email_code').length, 0, 'no code while the meter is not ok or passwords differ');
  assert.match(await page.locator('.meter-label').innerText(), /good to use/);
  await page.getByLabel('Confirm password').fill('a much longer passphrase');
  await go.click();
  await page.getByText('We sent a 6-digit code to').waitFor();
  assert.deepEqual(fake.callsOf('request_email_code')[0], { email: 'ada@example.com', purpose: 'sign_up' });
  assert.equal(await page.evaluate(() => document.activeElement.placeholder), '6 digits');
  // The code's field is described by where the code was sent.
  assert.match((await spoken(fake)).description, /^We sent a 6-digit code to ada@example\.com/);

  const code = page.getByLabel('Code');
  const create = page.getByRole('button', { name: 'Create account', exact: true });
  for (const bad of ['12345', '12a456']) {
    await code.fill(bad);
    await create.click();
    await page.getByText('Enter the 6 digits from the email.').waitFor();
  }
  assert.equal(fake.callsOf('email_sign_up').length, 0);
  await page.getByRole('button', { name: 'Send a new code' }).click();
  await page.getByText('Sent. Use the newest code.').waitFor();
  fake.handlers.state = baseState();
  // Typing stops at six characters; an autofilled code may still carry blanks.
  await code.evaluate((node) => { node.value = ' 123456 '; });
  await create.click();
  await page.getByText('Signed in as ada@example.com').waitFor();
  assert.deepEqual(fake.callsOf('email_sign_up')[0], {
    form: {
      email: 'ada@example.com', password: 'a much longer passphrase', first_name: 'Ada', last_name: 'Lovelace',
      challenge: 'c2'.padEnd(32, '0'), code: '123456',
    },
    reset: false,
    replace: false,
  });
  const inputs = fake.callsOf('password_strength').at(-1).inputs;
  assert.deepEqual(inputs, ['ada@example.com', 'Ada', 'Lovelace']);
  assertClean(fake);
  await fake.close();
});

test('the password meter describes the password; a strong password takes the request for one away', async () => {
  const fake = await welcome();
  const page = fake.page;
  await page.getByRole('button', { name: 'Create account with email' }).click();
  for (const [label, value] of [['First name', 'Ada'], ['Last name', 'Lovelace'], ['Email address', 'ada@example.com'], ['Password', 'short']]) {
    await page.getByLabel(label, { exact: true }).fill(value);
  }
  await page.getByRole('button', { name: 'Continue', exact: true }).click();
  const weak = page.getByText('Choose a stronger password (see the tips under the meter).');
  await weak.waitFor();
  const password = page.getByLabel('Password', { exact: true });
  await password.focus();
  assert.match((await spoken(fake)).description, /^Very weak|^Weak/);
  assert.equal(await password.getAttribute('aria-invalid'), 'true');
  await password.fill('a much longer passphrase');
  await weak.waitFor({ state: 'detached' });
  assert.match((await spoken(fake)).description, /good to use/);
  // Strong enough, the field is no longer wrong, nor described by the request gone.
  assert.equal(await password.getAttribute('aria-invalid'), null);
  assert.doesNotMatch((await spoken(fake)).description, /stronger/);
  await fake.close();
});

test('e-mail sign-in: forgot password, account on another device', async () => {
  const fake = await welcome({
    request_email_code: { challenge: 'f'.repeat(32), expires_at: 1 },
    reset_password: null,
    email_sign_up: () => { throw uiError('account_exists', 'this account already has keys on another device'); },
    email_restore: ACCOUNT,
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Sign in with email' }).click();
  await page.getByRole('heading', { name: 'Sign in with your email' }).waitFor();
  await page.getByLabel('Email address').fill('ada@example.com');
  await page.getByRole('button', { name: 'Forgot your password?' }).click();
  await page.getByRole('heading', { name: 'Choose a new password' }).waitFor();
  assert.equal(await page.getByLabel('Email address').inputValue(), 'ada@example.com');
  await page.getByRole('button', { name: 'Email me a code' }).click();
  await page.getByLabel('Code').fill('654321');
  await page.getByLabel('New password', { exact: true }).fill('another long passphrase');
  await page.getByLabel('Confirm new password').fill('another long passphrase');
  await until(async () => /good to use/.test(await page.locator('.meter-label').innerText()), 'meter');
  await page.getByRole('button', { name: 'Set new password' }).click();
  await page.getByText('Your password is changed. Sign in with it now.').waitFor();
  assert.deepEqual(fake.callsOf('reset_password')[0], {
    email: 'ada@example.com', challenge: 'f'.repeat(32), code: '654321', newPassword: 'another long passphrase',
  });
  assert.deepEqual(fake.callsOf('request_email_code')[0], { email: 'ada@example.com', purpose: 'reset_password' });

  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { name: 'Sign in with your email' }).waitFor();
  await page.getByLabel('Password', { exact: true }).fill('another long passphrase');
  await page.getByRole('button', { name: 'Continue', exact: true }).click();
  await page.getByLabel('Code').fill('111111');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByText('Your account is set up on another device').waitFor();
  // A wrong recovery password is the field's: kept to be typed over, and
  // the field, which takes the focus, is described by the problem.
  fake.handlers.email_restore = () => { throw uiError('backup', 'wrong recovery password, or not a TUQ backup'); };
  const recovery = page.getByPlaceholder('Recovery password');
  await recovery.fill('my recovery wrds');
  await page.getByRole('button', { name: 'Choose backup file…' }).click();
  await untilSaid(fake, { role: 'textbox', name: 'Recovery password', description: /^This backup can't be restored/ },
    'the wrong recovery password');
  assert.equal(await recovery.inputValue(), 'my recovery wrds');
  assert.equal(await recovery.getAttribute('aria-invalid'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 16);
  fake.handlers.email_restore = ACCOUNT;
  fake.handlers.state = baseState();
  await recovery.fill('my recovery words');
  await page.getByRole('button', { name: 'Choose backup file…' }).click();
  await page.getByText('Signed in as ada@example.com').waitFor();
  // Restored from a backup: no new backup is urged.
  assert.equal(await page.getByRole('heading', { name: 'Save a backup of your keys' }).count(), 0);
  await page.getByRole('button', { name: 'Continue', exact: true }).click();
  await page.getByRole('heading', { name: 'Send securely' }).waitFor();
  const restore = fake.callsOf('email_restore').at(-1);
  assert.equal(restore.form.code, '111111');
  assert.equal(restore.form.first_name, null);
  assert.equal(restore.recoveryPassword, 'my recovery words');
  await fake.close();
});

test('a refused password goes back to the password with what was typed, for a new code', async () => {
  const refused = () => { throw uiError('wrong_password', 'wrong e-mail or password'); };
  const elsewhere = () => { throw uiError('account_exists', 'this account already has keys on another device'); };
  // [what the service refuses, its handlers]
  const rows = [
    ['the sign-in', { email_sign_up: refused }],
    ['the restore that follows it', { email_sign_up: elsewhere, email_restore: refused }],
  ];
  for (const [what, handlers] of rows) {
    const fake = await welcome({ request_email_code: { challenge: 'f'.repeat(32), expires_at: 1 }, ...handlers });
    const page = fake.page;
    await page.getByRole('button', { name: 'Sign in with email' }).click();
    await page.getByLabel('Email address').fill('ada@example.com');
    await page.getByLabel('Password', { exact: true }).fill('mistyped words');
    await page.getByRole('button', { name: 'Continue', exact: true }).click();
    await page.getByLabel('Code').fill('123456');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    if (handlers.email_restore) {
      await page.getByPlaceholder('Recovery password').fill('my recovery words');
      await page.getByRole('button', { name: 'Choose backup file…' }).click();
    }
    await page.getByRole('heading', { name: 'Wrong email or password' }).waitFor();
    assert.equal(await page.getByLabel('Code').count(), 0, `${what}: the code step is gone`);
    assert.equal(await page.getByLabel('Email address').inputValue(), 'ada@example.com', what);
    assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), 'mistyped words', what);
    assert.equal(await page.evaluate(() => document.activeElement.type), 'password', `${what}: the focus is on the password`);
    // Said from the field as two sentences, the title not run into the text under it.
    await untilSaid(fake, {
      role: 'textbox', name: 'Password',
      description: "Wrong email or password. Check your email address and password, then continue: you'll get a new code.",
    }, `${what}: the refusal, from the password`);
    // Corrected, the sign-in goes on with a new code.
    fake.handlers.email_sign_up = ACCOUNT;
    fake.handlers.request_email_code = { challenge: 'e'.repeat(32), expires_at: 1 };
    fake.handlers.state = baseState();
    await page.getByLabel('Password', { exact: true }).fill('the right words');
    await page.getByRole('button', { name: 'Continue', exact: true }).click();
    await page.getByLabel('Code').fill('654321');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByText('Signed in as ada@example.com').waitFor();
    const last = fake.callsOf('email_sign_up').at(-1).form;
    assert.deepEqual([last.password, last.challenge, last.code], ['the right words', 'e'.repeat(32), '654321'], what);
    assertClean(fake);
    await fake.close();
  }
});

test('overlapping strength requests: the newest answer wins', async () => {
  const slow = deferred();
  const fake = await welcome({
    password_strength: ({ password }) => (password === 'first'
      ? slow.promise
      : { score: 4, ok: true, feedback: [] }),
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Create account with email' }).click();
  await page.getByLabel('Password', { exact: true }).fill('first');
  await page.getByLabel('Password', { exact: true }).fill('second and better');
  await until(async () => (await page.locator('.meter-label').innerText()) === 'Very strong: good to use', 'meter');
  slow.resolve({ score: 0, ok: false, feedback: ['Too short.'] });
  await settled(fake, 'the late answer');
  assert.equal(await page.locator('.meter-label').innerText(), 'Very strong: good to use');
  await page.getByLabel('Password', { exact: true }).fill('');
  await until(async () => (await page.locator('.meter-tips').innerText()) === 'At least 12 characters. A few unrelated words work well.', 'empty tip');
  await fake.close();
});

test('name screen: shown alone until a name is saved', async () => {
  const fake = await openPage({
    handlers: { state: baseState(), account_name: { first_name: '', last_name: '' }, set_account_name: null },
  });
  const page = fake.page;
  await page.getByRole('heading', { name: "What's your name?", level: 1 }).waitFor();
  await assertAccessible(fake, 'the name screen');
  await assertReflows(fake, 'the name screen');
  assert.equal(await page.locator('nav').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.autocomplete), 'given-name');
  await page.getByLabel('First name', { exact: true }).fill('   ');
  await page.getByLabel('Last name', { exact: true }).fill('Lovelace ');
  await page.getByLabel('Last name', { exact: true }).press('Enter');
  await page.getByText('Enter your first and last name.').waitFor();
  await page.getByLabel('First name', { exact: true }).fill('Ada');
  await page.getByLabel('Last name', { exact: true }).press('Enter');
  await page.getByRole('heading', { name: 'Send securely' }).waitFor();
  assert.deepEqual(fake.callsOf('set_account_name'), [{ first: 'Ada', last: 'Lovelace ' }]);
  await fake.close();
});

test('name screen is skipped when the name check fails', async () => {
  const fake = await openPage({
    handlers: { state: baseState(), account_name: () => { throw uiError('unavailable', 'down'); } },
  });
  await fake.page.getByRole('heading', { name: 'Send securely' }).waitFor();
  await settled(fake, 'the name check');
  assert.equal(await fake.page.getByRole('heading', { name: "What's your name?" }).count(), 0);
  await fake.close();
});

test('the sign-up result takes the focus; the welcome screen reflows at 320 px', async () => {
  const fake = await welcome({ sign_up: ACCOUNT }, [GOOGLE]);
  const page = fake.page;
  await page.getByRole('button', { name: 'Continue with Google' }).waitFor();
  await assertReflows(fake, 'the welcome screen');
  await page.getByRole('button', { name: 'Create account with email' }).click();
  await page.getByLabel('Confirm password').waitFor();
  await assertAccessible(fake, 'the e-mail sign-up form');
  await assertReflows(fake, 'the e-mail sign-up form');
  await page.getByRole('button', { name: 'Continue with Google' }).click();
  await page.getByRole('heading', { name: 'Signed in as ada@example.com' }).waitFor();
  await untilSaid(fake, { role: 'region', name: 'Signed in as ada@example.com', description: /^This device's keys are ready/ },
    'focus on the result');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.type), 'password', 'the next Tab goes on to the backup card');
  await fake.close();
});

// What a check said of the setup's details goes once they change; the
// registration starts from the service, key and mode typed for the setup.
test('the setup check is stale once a detail changes, and the registration keeps what was typed', async () => {
  const fake = await openPage({
    handlers: {
      state: unconfigured(),
      providers: { service_url: 'x', dev: false, providers: [] },
      setup_verify: () => { throw uiError('other', 'the registry key does not match'); },
    },
  });
  const page = fake.page;
  await fillCompanySetup(page, { dev: true });
  await page.getByRole('button', { name: 'Verify' }).click();
  await page.getByRole('heading', { name: 'Check the details' }).waitFor();
  await page.getByLabel('Registry key fingerprint').fill('cd'.repeat(32));
  assert.equal(await page.getByRole('heading', { name: 'Check the details' }).count(), 0);
  await page.getByRole('button', { name: 'Register a new organization…' }).click();
  await page.getByRole('heading', { name: 'Register a new organization' }).waitFor();
  assert.equal(await page.getByLabel('TUQ service URL').inputValue(), 'http://127.0.0.1:8700');
  assert.equal(await page.getByLabel('Registry key fingerprint').inputValue(), 'cd'.repeat(32));
  assert.equal(await page.getByLabel(/^Development mode/).isChecked(), true);
  assertClean(fake);
  await fake.close();
});

// A screen reader reads an empty field's placeholder as it would a value:
// no placeholder may sound like one (an address, a web address, a number).
test('no placeholder reads as a value typed in', async () => {
  const fake = await welcome();
  const page = fake.page;
  const looksTyped = /^(\S+@\S+\.\S+|https?:\/\/\S+|[\w-]+(\.[\w-]+)+|\d+)$/;
  const placeholders = () => page.locator('input[placeholder], textarea[placeholder]')
    .evaluateAll((fields) => fields.map((f) => f.placeholder));
  const seen = [];
  await page.getByRole('button', { name: 'Create account with email' }).click();
  await page.getByLabel('Email address').waitFor();
  seen.push(...await placeholders());
  await page.getByRole('button', { name: 'Back' }).click();
  await page.getByRole('button', { name: 'Company or test server setup' }).click();
  await page.getByRole('heading', { name: 'Set up Quillora' }).waitFor();
  seen.push(...await placeholders());
  await page.getByRole('button', { name: 'Register a new organization…' }).click();
  await page.getByRole('heading', { name: 'Register a new organization' }).waitFor();
  seen.push(...await placeholders());
  assert.ok(seen.length >= 8, `the forms' placeholders: ${seen.join(' | ')}`);
  assert.deepEqual(seen.filter((text) => looksTyped.test(text.trim())), []);
  await fake.close({ checked: false });
});

// The test account typed on a development service stays across the set-up
// and Back.
test('the test account typed stays across the set-up and Back', async () => {
  const fake = await welcome({ sign_up: ACCOUNT }, [GOOGLE], true);
  const page = fake.page;
  const testAccount = page.getByLabel('Test account');
  await testAccount.fill('bob');
  await page.getByRole('button', { name: 'Company or test server setup' }).click();
  await page.getByRole('heading', { name: 'Set up Quillora' }).waitFor();
  await page.getByRole('button', { name: 'Back' }).click();
  await page.getByRole('heading', { name: 'Quillora' }).waitFor();
  assert.equal(await testAccount.inputValue(), 'bob');
  await page.getByRole('button', { name: 'Continue with Google' }).click();
  await until(() => fake.callsOf('sign_up').length === 1, 'sign_up');
  assert.equal(fake.callsOf('sign_up')[0].devUser, 'bob', 'and is the one signed in');
  await fake.close();
});

// What the service and the registry answered a setup's check with, with a
// right-to-left override and zero-width characters in it: the check's
// result shows those characters as their code points, as names are shown.
test('a setup check answered with bidi and zero-width characters -> shown with them escaped', async () => {
  const FORMAT = /[\u200b-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/u;
  const outside = (word) => `${word}\u202eeno\u200b\u2063\ufeff`;
  const escaped = (word) => `${word}<U+202E>eno<U+200B><U+2063><U+FEFF>`;
  const fake = await openPage({
    handlers: {
      state: unconfigured(),
      providers: { service_url: 'x', dev: false, providers: [] },
      setup_verify: {
        service_id: outside('svc'), service_url: 'http://127.0.0.1:8700', org_display_name: 'Acme', org_id: 'acme',
        idp_issuer: outside('https://login'), can_receive: true,
      },
    },
  });
  const page = fake.page;
  await fillCompanySetup(page);
  await page.getByRole('button', { name: 'Verify' }).click();
  const result = page.getByRole('region').filter({ hasText: escaped('svc') });
  await result.waitFor();
  // The next step, inside the result, is described by what was verified: the
  // screen reader says the result's title as the focus enters it.
  await untilSaid(fake, { role: 'button', name: 'Save and continue', description: /^Service svc/ }, 'Save and continue');
  const text = await result.innerText();
  assert.ok(text.includes(`${escaped('svc')} (http://127.0.0.1:8700)`), text);
  assert.ok(text.includes(escaped('https://login')), text);
  assert.doesNotMatch(text, FORMAT);
  assertClean(fake);
  await fake.close();
});
