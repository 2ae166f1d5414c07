// The main page's shell: first route, navigation, forwarded and dropped
// files, the requests count, suspension, the update banner and the presence
// hint.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertAccessible, assertClean, assertReflows, baseState, companyState, deferred, fillCompanySetup, openPage, ORIGIN, pressWebKitShiftTab, settled, started, uiError,
  unconfigured, until, untilSaid, useBrowser,
} from './harness.mjs';

useBrowser();

const navLabels = (fake) => fake.page.locator('nav[aria-label="Main"] .nav-item').evaluateAll(
  (items) => items.map((i) => [i.dataset.route, i.firstChild.textContent, i.getAttribute('aria-current')]));

test('first route and navigation for each kind of setup', async () => {
  const cases = [
    [baseState(), 'Send securely', [['send', 'Send', 'page'], ['open', 'Open', null], ['history', 'History', null],
      ['requests', 'Requests', null], ['settings', 'Settings', null]]],
    [companyState(), 'Open a secure file', [['open', 'Open', 'page'], ['send', 'Protect & send', null],
      ['admin', 'Admin', null], ['settings', 'Settings', null]]],
  ];
  for (const [state, heading, nav] of cases) {
    const fake = await openPage({ handlers: { state, whoami: null } });
    await fake.page.getByRole('heading', { name: heading }).waitFor();
    assert.deepEqual(await navLabels(fake), nav);
    assertClean(fake);
    await fake.close();
  }
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  await fake.page.getByRole('heading', { name: 'Quillora' }).waitFor();
  assert.equal(await fake.page.locator('nav').count(), 0);
  assert.equal(await fake.page.locator('main.bare').count(), 1);
  await fake.close();
});

// A click on the sidebar's item of the screen shown, as one Tab past a
// form's last button lands there, keeps what was typed on it; another
// item still goes to its screen.
test("the sidebar's item of the screen shown keeps its typed form", async () => {
  const rows = [
    ['personal', baseState(), 'Send', 'Send securely', 'Email addresses', 'grace'],
    ['company', companyState(), 'Protect & send', 'Protect & send', 'Recipient policy', 'incident-response'],
  ];
  for (const [name, state, item, heading, label, typed] of rows) {
    const fake = await openPage({ handlers: { state } });
    const page = fake.page;
    await started(fake);
    if (name === 'company') await page.locator(`nav .nav-item:has-text("${item}")`).click();
    await page.getByRole('heading', { name: heading }).waitFor();
    const field = page.getByLabel(label);
    await field.fill(typed);
    const form = await page.locator('.screen').elementHandle();
    await page.locator(`nav .nav-item:has-text("${item}")`).click();
    await settled(fake, `the click on ${item}`);
    // The same screen, not one drawn anew; an address leaving its field
    // becomes a chip of the list.
    assert.equal(await form.evaluate((screen) => screen.isConnected), true, `${name}: the screen was kept`);
    assert.equal(await form.evaluate((screen, text) => [...screen.querySelectorAll('input')].some((i) => i.value === text)
      || screen.textContent.includes(text), typed), true, name);
    assert.equal(await page.evaluate(() => document.activeElement.closest('.screen') !== null), true, `${name}: the focus is on the screen`);
    await page.locator('nav .nav-item:has-text("Settings")').click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    assertClean(fake);
    await fake.close();
  }
});

// Each way of leaving a form and coming back finds it as it was left, and
// what one form carries to the next it carries whole.
test('no navigation throws away what was typed', async () => {
  const values = (page, labels) => Promise.all(labels.map(async ([label, kind]) => (kind === 'check'
    ? page.getByLabel(label).isChecked() : page.getByLabel(label, { exact: true }).inputValue())));
  const setupLabels = [['TUQ service URL'], ['Registry key fingerprint'], ['Your organization ID'], ['Sign-in client ID'],
    [/^Development mode/, 'check']];
  const registerLabels = [['TUQ service URL'], ['Registry key fingerprint'], ['Name'], ['Organization ID'], ['Domain'],
    ['Key agent URL'], ['Sign-in issuer URL'], ['Client ID'], [/^Development mode/, 'check']];
  const setup = await openPage({
    handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } },
  });
  let page = setup.page;
  await fillCompanySetup(page, { dev: true });
  const typedSetup = ['http://127.0.0.1:8700', 'ab'.repeat(32), 'acme', 'tuq-desktop', true];
  await page.getByRole('button', { name: 'Register a new organization…' }).click();
  await page.getByRole('heading', { name: 'Register a new organization' }).waitFor();
  assert.deepEqual(await values(page, registerLabels), ['http://127.0.0.1:8700', 'ab'.repeat(32), '', '', '', '', '',
    'tuq-desktop', true], 'the registration starts from the set-up, its client ID included');
  await page.getByLabel('Name', { exact: true }).fill('Example Labs');
  await page.getByLabel('Domain', { exact: true }).fill('example.com');
  await page.getByLabel('Sign-in issuer URL').fill('https://login.example.com');
  const typedRegister = ['http://127.0.0.1:8700', 'ab'.repeat(32), 'Example Labs', 'example-labs', 'example.com', '',
    'https://login.example.com', 'tuq-desktop', true];
  await page.getByRole('button', { name: 'Back' }).click();
  await page.getByRole('heading', { name: 'Set up Quillora' }).waitFor();
  assert.deepEqual(await values(page, setupLabels), typedSetup, 'Back from the registration');
  await page.getByRole('button', { name: 'Register a new organization…' }).click();
  await page.getByRole('heading', { name: 'Register a new organization' }).waitFor();
  assert.deepEqual(await values(page, registerLabels), typedRegister, 'the registration again');
  assertClean(setup);
  await setup.close();

  const company = await openPage({
    handlers: {
      state: companyState({ prefs: { ...companyState().prefs, signing_key: '/home/ada/k.sign.key' } }),
      pick: '/home/ada/plans.pdf',
      recipient: { org_id: 'acme', display_name: 'Acme', domain: 'acme.example', can_receive: true },
    },
  });
  page = company.page;
  const nav = (name) => page.locator('nav').getByRole('button', { name, exact: true }).click();
  await nav('Protect & send');
  await page.getByRole('button', { name: 'Choose file…' }).click();
  await page.getByText('Selected: plans.pdf', { exact: true }).waitFor();
  await page.getByLabel('Organization ID').fill('acme');
  await page.getByRole('button', { name: 'Check' }).click();
  await page.getByText('Acme · acme.example · verified by the registry').waitFor();
  await page.getByLabel('Recipient policy', { exact: true }).fill('legal');
  await page.getByLabel('Note').fill('For the audit');
  await page.getByLabel('Classification').fill('TLP:AMBER');
  const sendLabels = [['Organization ID'], ['Recipient policy'], ['Note'], ['Classification']];
  const typedSend = await values(page, sendLabels);
  const checks = company.callsOf('recipient').length;
  await nav('Open');
  await page.getByRole('heading', { name: 'Open a secure file' }).waitFor();
  await nav('Protect & send');
  await page.getByRole('heading', { name: 'Protect & send' }).waitFor();
  assert.deepEqual(await values(page, sendLabels), typedSend, 'Protect & send, Open and back');
  assert.equal(await page.getByText('Selected: plans.pdf', { exact: true }).count(), 1, 'the chosen file stays chosen');
  assert.equal(await page.getByText('Acme · acme.example · verified by the registry').count(), 1, 'the organisation stays verified');
  assert.equal(company.callsOf('recipient').length, checks, 'and is not asked for again');
  assertClean(company);
  await company.close();

  const personal = await openPage({
    handlers: { state: baseState(), pick: '/home/ada/plans.pdf', lookup: ({ email }) => ({ account: 'a', email }), view_check: { ok: true } },
  });
  page = personal.page;
  await page.getByRole('heading', { name: 'Send securely' }).waitFor();
  await page.getByRole('button', { name: 'Choose file…' }).click();
  await page.getByText('Selected: plans.pdf', { exact: true }).waitFor();
  await page.getByLabel('Email addresses').fill('bob@example.com ');
  await page.locator('.chip', { hasText: 'Verified account' }).waitFor();
  await page.getByLabel('One-time', { exact: true }).uncheck();
  const lookups = personal.callsOf('lookup').length;
  await nav('Open');
  await page.getByRole('heading', { name: 'Open a secure file' }).waitFor();
  await nav('Send');
  await page.getByRole('heading', { name: 'Send securely' }).waitFor();
  assert.deepEqual(await page.locator('.chip-text').allTextContents(), ['bob@example.com (Verified account)'], 'Send, Open and back');
  assert.equal(await page.getByLabel('One-time', { exact: true }).isChecked(), false);
  assert.equal(await page.getByLabel('Ask me before each open', { exact: true }).isChecked(), true);
  assert.equal(await page.getByText('Selected: plans.pdf', { exact: true }).count(), 1, 'the chosen file stays chosen');
  assert.equal(personal.callsOf('lookup').length, lookups, 'a checked address is not asked for again');
  assertClean(personal);
  await personal.close();
});

// The settings and the welcome screen's e-mail forms keep what was typed
// too: another screen and back, the screen drawn anew, Back from the
// set-up. What one account typed is gone once it signs out: the next
// account finds none of it.
test('settings and the e-mail forms keep what was typed, for the account that typed it', async () => {
  const values = (page, labels) => Promise.all(labels.map(([label, kind]) => (kind === 'check'
    ? page.getByLabel(label, { exact: true }).isChecked() : page.getByLabel(label, { exact: true }).inputValue())));
  const accept = "I have a backup, or I accept I can't open files sent to me before";
  const settingsLabels = [["Ask me to confirm it's me", 'check'], ['Ask again after'], ['Recovery password'],
    ['Repeat password'], ['Current password'], ['New password'], ['Confirm new password'], ['Password'], [accept, 'check']];
  const account = (email) => ({
    account: 'acct-2', email, provider: 'Email', issuer: 'tuq:email', created_at: 1760000000,
    signing_key_id: 'a'.repeat(32), kem_key_id: 'b'.repeat(32), kem_public: 'c0ffee',
  });
  let state = baseState({ idp_issuer: 'tuq:email' });
  const fake = await openPage({
    handlers: {
      state: () => state,
      set_output_dir: () => {
        state = { ...state, output_dir: '/data/TUQ' };
        return '/data/TUQ';
      },
      sign_out: () => { state = unconfigured(); },
      providers: { service_url: 'https://tuq.example.com:8443', dev: false, providers: [] },
      request_email_code: { challenge: 'c'.repeat(32), expires_at: 1 },
      email_sign_up: () => {
        state = baseState({ idp_issuer: 'tuq:email', email: 'bo@example.com' });
        return account('bo@example.com');
      },
    },
  });
  const page = fake.page;
  const nav = async (name, heading) => {
    await page.locator('nav').getByRole('button', { name, exact: true }).click();
    await page.getByRole('heading', { name: heading, exact: true }).waitFor();
  };
  await page.getByRole('heading', { name: 'Send securely' }).waitFor();
  await nav('Settings', 'Settings');
  await page.getByLabel("Ask me to confirm it's me").uncheck();
  await page.getByLabel('Ask again after').fill('1 hour');
  await page.getByLabel('Recovery password').fill('plum orbit canyon');
  await page.getByLabel('Repeat password').fill('plum orbit');
  await page.getByLabel('Current password').fill('old password 1');
  await page.getByLabel('New password', { exact: true }).fill('a much longer passphrase');
  await page.getByLabel('Confirm new password').fill('a much longer');
  await page.getByLabel('Password', { exact: true }).fill('my password');
  await page.getByLabel(accept).check();
  const typed = [false, '1 hour', 'plum orbit canyon', 'plum orbit', 'old password 1', 'a much longer passphrase',
    'a much longer', 'my password', true];
  await nav('Send', 'Send securely');
  await nav('Settings', 'Settings');
  assert.deepEqual(await values(page, settingsLabels), typed, 'Settings, Send and back');
  await until(() => fake.callsOf('password_strength').at(-1)?.password === 'a much longer passphrase', 'the meter');
  await page.getByRole('button', { name: 'Change folder…' }).click();
  await page.locator('.card:has(h2:text-is("Opened files"))').getByText('/data/TUQ').waitFor();
  assert.deepEqual(await values(page, settingsLabels), typed, 'the screen drawn anew with a new folder');

  await page.getByRole('button', { name: 'Sign out of this computer' }).click();
  await page.getByRole('button', { name: 'Sign in with email' }).click();
  await page.getByLabel('Email address').fill('bo@example.com');
  await page.getByLabel('Password', { exact: true }).fill('bo password 2');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByLabel('Code').fill('123456');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { name: 'Signed in as bo@example.com' }).waitFor();
  await page.getByRole('button', { name: 'Later' }).click();
  await nav('Settings', 'Settings');
  assert.deepEqual(await values(page, settingsLabels), [true, '15 minutes', '', '', '', '', '', '', false],
    'another account finds nothing of what was typed before');
  assert.equal(await page.getByLabel('Email address').inputValue(), 'bo@example.com');
  assertClean(fake);
  await fake.close();

  const welcome = await openPage({
    handlers: { state: unconfigured(), providers: { service_url: 'https://tuq.example.com:8443', dev: false, providers: [] } },
  });
  const start = welcome.page;
  const signUpLabels = [['First name'], ['Last name'], ['Email address'], ['Password'], ['Confirm password']];
  const signInLabels = [['Email address'], ['Password']];
  const toSetupAndBack = async () => {
    await start.getByRole('button', { name: 'Company or test server setup' }).click();
    await start.getByRole('heading', { name: 'Set up Quillora' }).waitFor();
    await start.getByRole('button', { name: 'Back' }).click();
    await start.getByRole('heading', { name: 'Quillora' }).waitFor();
  };
  await start.getByRole('button', { name: 'Create account with email' }).click();
  const signUp = ['Ada', 'Lovelace', 'ada@example.com', 'plum orbit canyon 9', 'plum orbit'];
  for (const [i, [label]] of signUpLabels.entries()) await start.getByLabel(label, { exact: true }).fill(signUp[i]);
  await toSetupAndBack();
  await start.getByRole('heading', { name: 'Create an account with your email' }).waitFor();
  assert.deepEqual(await values(start, signUpLabels), signUp, 'the sign-up form, the set-up and Back');
  await start.getByRole('button', { name: 'Sign in with email' }).click();
  await start.getByRole('heading', { name: 'Sign in with your email' }).waitFor();
  assert.deepEqual(await values(start, signInLabels), ['', ''], 'the sign-in form is its own');
  await start.getByLabel('Email address').fill('ada@example.org');
  await start.getByLabel('Password', { exact: true }).fill('my password');
  await toSetupAndBack();
  await start.getByRole('heading', { name: 'Sign in with your email' }).waitFor();
  assert.deepEqual(await values(start, signInLabels), ['ada@example.org', 'my password'], 'the sign-in form, the set-up and Back');
  await start.getByRole('button', { name: 'Create account with email' }).click();
  assert.deepEqual(await values(start, signUpLabels), signUp, 'the sign-up form again');
  assertClean(welcome);
  await welcome.close();
});

// A company registration that waits for its domain's proof, as the
// preferences keep it across a restart.
const waitingForProof = () => unconfigured({
  prefs: {
    ...unconfigured().prefs,
    pending_org: {
      request: {
        service_url: 'https://tuq.example.com:8443', registry_key: 'a'.repeat(64), org_id: 'example-labs',
        display_name: 'Example Labs', domain: 'example.com', idp_issuer: 'https://login.example.com',
        idp_client_id: 'tuq-desktop', group_claim: null, key_agent_url: null, dev: false, default_output_dir: null,
      },
      txt_name: '_tuq.example.com', txt_value: 'tuq-verify=0123abcd', registered_at: 1760000000,
    },
  },
});

test('a registration waiting for its domain proof resumes at the proof page after a restart', async () => {
  const state = waitingForProof();
  // The personal service is not this setup's: asking it would only fail.
  const fake = await openPage({ handlers: { state, providers: () => { throw uiError('unavailable', 'TUQ service unavailable: timed out'); } } });
  const page = fake.page;
  await page.getByRole('heading', { name: 'Prove example.com is yours' }).waitFor();
  const record = await page.locator('.facts').innerText();
  assert.match(record, /_tuq\.example\.com/);
  assert.match(record, /tuq-verify=0123abcd/);
  await settled(fake);
  assert.equal(fake.callsOf('providers').length, 0);
  assert.equal(await page.getByRole('alert').count(), 0);
  assertClean(fake);
  await fake.close();
});

// The page takes the service's refusal for a record not visible yet by the
// error's field alone: the same words without it are shown as they are.
test("a proof the service refused over its DNS record says the record isn't visible yet", async () => {
  const state = waitingForProof();
  const cases = [
    ['marked by the field', { proof: 'dns' }, 'the record is missing',
      "The DNS record wasn't found yet. DNS changes can take a while; try again in a few minutes."],
    ['words alone', {}, 'the DNS TXT record _tuq.example.com was not found',
      'The DNS TXT record _tuq.example.com was not found.'],
  ];
  for (const [name, fields, message, shown] of cases) {
    const fake = await openPage({ handlers: {
      state, providers: { service_url: 'x', dev: false, providers: [] },
      onboard_complete: () => { throw uiError('invalid', message, fields); },
    } });
    const page = fake.page;
    await page.getByRole('button', { name: 'Verify and sign in' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.equal(await alert.locator('.panel-body').innerText(), shown, name);
    await fake.close();
  }
});

// The first administrator's sign-in waits on for the browser's own answer
// after a problem the sign-in provider reported: its words are shown, with
// Cancel for that sign-in.
test('a problem the sign-in provider reported while the registration signs in is shown with Cancel', async () => {
  const answer = deferred();
  const fake = await openPage({ handlers: {
    state: waitingForProof(), providers: { service_url: 'x', dev: false, providers: [] },
    onboard_complete: () => answer.promise, cancel_open: null,
  } });
  const page = fake.page;
  await page.getByRole('button', { name: 'Verify and sign in' }).click();
  await until(() => fake.callsOf('onboard_complete').length === 1, 'the sign-in started');
  const { work } = fake.callsOf('onboard_complete')[0];
  await fake.emit('sign-in-problem', { work, words: 'invalid_request' });
  await page.getByText('The sign-in provider reported a problem (invalid_request): waiting for the browser…').waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();
  await until(() => fake.callsOf('cancel_open').length === 1, 'cancel');
  assert.deepEqual(fake.callsOf('cancel_open'), [{ work }]);
  answer.reject(uiError('cancelled', 'cancelled'));
  await page.getByRole('heading', { name: 'Stopped' }).waitFor();
  assert.equal(await page.getByText(/reported a problem/).count(), 0);
  await fake.close();
});

// The registration's last step greets the organisation by the name typed
// for it, not by its id.
test('a verified registration is welcomed by its name', async () => {
  const fake = await openPage({ handlers: {
    state: waitingForProof(), providers: { service_url: 'x', dev: false, providers: [] }, onboard_complete: null,
  } });
  const page = fake.page;
  await page.getByRole('button', { name: 'Verify and sign in' }).click();
  await page.getByRole('heading', { name: 'Welcome, Example Labs is verified' }).waitFor();
  assertClean(fake);
  await fake.close();
});

test('sidebar foot shows the account or organisation, with a dev badge', async () => {
  let fake = await openPage({ handlers: { state: baseState({ dev: true }) } });
  await fake.page.locator('.sidebar-foot').waitFor();
  assert.equal(await fake.page.locator('.sidebar-foot').innerText(), 'ada@example.com\ndev');
  await fake.close();
  fake = await openPage({ handlers: { state: companyState() } });
  await fake.page.locator('.sidebar-foot').waitFor();
  assert.equal(await fake.page.locator('.sidebar-foot').innerText(), 'example-corp');
  await fake.close();
});

test("the sidebar's foot stays in view on a screen taller than the window, also under the reload notice", async () => {
  const fake = await openPage({ path: '/index.html?restored=crashed', handlers: { state: baseState() } });
  const page = fake.page;
  await started(fake);
  const footInView = () => page.evaluate(() => {
    const box = document.querySelector('.sidebar-foot').getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  });
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight), 'the screen is taller than the window');
  assert.equal(await footInView(), true, 'at the top');
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  assert.equal(await footInView(), true, 'at the end');
  await fake.close();
});

test('forwarded files: the last .tuq opens, from any screen', async () => {
  const fake = await openPage({ handlers: { state: companyState(), status: () => new Promise(() => {}) } });
  const page = fake.page;
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
  fake.handlers.take_pending = ['/tmp/a.tuq', '/tmp/b.tuq'];
  await fake.emit('open-file', null);
  await page.getByRole('heading', { name: 'b.tuq' }).waitFor();
  assert.deepEqual(fake.callsOf('status'), [{ path: '/tmp/b.tuq' }]);
  await fake.close();
});

// Each file handed over before the set-up waits for it, named on the first
// screen in the order they came and said as it comes; a reload keeps them
// all, said with its notice. Once set up, the last opens and the others wait
// their turn, said on the screen that took its place.
test('files handed over before the set-up are each named, across a reload, and each offered once set up', async () => {
  const account = {
    account: 'acct-1', email: 'ada@example.com', provider: 'Google', issuer: 'https://accounts.google.com',
    created_at: 1760000000, signing_key_id: 'a'.repeat(32), kem_key_id: 'b'.repeat(32), kem_public: 'cafe',
  };
  const downloads = (name) => `/home/ada/Downloads/${name}`;
  let queue = [downloads('old.tuq'), downloads('plan.tuq')];
  let signedUp = false;
  const fake = await openPage({
    handlers: {
      state: () => (signedUp ? baseState() : unconfigured()),
      providers: { service_url: 'https://tuq.example.com:8443', dev: false, providers: [{ name: 'Google', issuer: 'https://accounts.google.com' }] },
      take_pending: () => {
        const paths = queue;
        queue = [];
        return paths;
      },
      sign_up: () => { signedUp = true; return account; },
      status: {
        artifact_id: 'ab'.repeat(16), sender_org: 'acme', sender_name: 'Acme Labs', recipient_org: 'acct-1234',
        recipients: ['me'], my_org: 'acct-1234', for_you: true, expired: false, created_at: 1760000000,
        expires_at: null, policy: null, service_id: 'svc', protection: 'maximum', post_quantum: true, suite_id: 4, view_only: false,
      },
    },
  });
  const page = fake.page;
  const setUp = (name) => `Set up this computer to open ${name}`;
  const named = () => page.locator('.waiting-file > span:last-child').allInnerTexts();
  const hand = async (...names) => {
    queue = names.map(downloads);
    await fake.emit('open-file', null);
  };
  await started(fake);
  // Named by its text alone: its icon is no part of what is said.
  await untilSaid(fake, { role: 'status', name: setUp('old.tuq'), description: setUp('plan.tuq') }, 'the files handed over together');
  await hand('budget.tuq');
  await untilSaid(fake, { role: 'status', name: setUp('budget.tuq'), description: '' }, 'the file handed over since');
  // Handed over again, a file keeps its place.
  await hand('old.tuq');
  await untilSaid(fake, { role: 'status', name: setUp('old.tuq'), description: '' }, 'the file handed over again');
  assert.deepEqual(await named(), ['old.tuq', 'plan.tuq', 'budget.tuq'].map(setUp));

  await page.goto(`${ORIGIN}/index.html?restored=crashed`);
  await untilSaid(fake, {
    role: 'alert', name: 'This window was reloaded',
    description: new RegExp(`loaded again\\. .*${['old.tuq', 'plan.tuq'].map((n) => `${setUp(n)}\\.`).join(' ')} ${setUp('budget.tuq')}$`),
  }, 'the reload notice with the files that wait');
  assert.deepEqual(await named(), ['old.tuq', 'plan.tuq', 'budget.tuq'].map(setUp));

  await page.getByRole('button', { name: 'Continue with Google' }).click();
  await page.getByRole('button', { name: 'Later' }).click();
  await page.getByRole('heading', { name: 'budget.tuq', exact: true }).waitFor();
  assert.deepEqual(fake.callsOf('status'), [{ path: downloads('budget.tuq') }]);
  assert.equal(await page.locator('.waiting-file').count(), 0);
  const waits = (name) => `${name} is waiting to be opened`;
  await untilSaid(fake, {
    role: 'button', name: 'Open securely', description: new RegExp(`${waits('old.tuq')}\\. ${downloads('old.tuq')}\\. ${waits('plan.tuq')}$`),
  }, 'the files that waited for the set-up, said on the file that took the screen');
  assert.deepEqual(await page.locator('.handed-file h3').allInnerTexts(), [waits('old.tuq'), waits('plan.tuq')]);
  assertClean(fake);
  await fake.close();
});

// The registration of an organisation is a set-up too: once done, the file
// handed over before it opens.
test('a file handed over before a registration opens once the registration is done', async () => {
  let verified = false;
  let queue = ['/home/ada/Downloads/plan.tuq'];
  const fake = await openPage({ handlers: {
    state: () => (verified ? companyState({ org_id: 'example-labs' }) : waitingForProof()),
    providers: { service_url: 'x', dev: false, providers: [] },
    onboard_complete: () => { verified = true; return null; },
    take_pending: () => {
      const paths = queue;
      queue = [];
      return paths;
    },
    status: () => new Promise(() => {}),
  } });
  const page = fake.page;
  await page.locator('.waiting-file').waitFor();
  await page.getByRole('button', { name: 'Verify and sign in' }).click();
  await page.getByRole('button', { name: 'Done' }).click();
  await page.getByRole('heading', { name: 'plan.tuq', exact: true }).waitFor();
  assert.deepEqual(fake.callsOf('status'), [{ path: '/home/ada/Downloads/plan.tuq' }]);
  await fake.close();
});

// The service's refusal is said before the file handed over with the
// window's start is named: the name takes the focus, and says the refusal
// again rather than cutting it short.
test('a file handed over just after the service could not be reached says both', async () => {
  let queue = [];
  const fake = await openPage({
    handlers: {
      state: unconfigured(),
      providers: () => { throw uiError('unavailable', 'TUQ service unavailable: timed out', { exit_code: 3, host: 'tuq.example.com' }); },
      take_pending: () => {
        const paths = queue;
        queue = [];
        return paths;
      },
    },
  });
  await started(fake);
  await untilSaid(fake, { role: 'alert', name: "Can't reach the TUQ service" }, 'the refusal');
  queue = ['/home/ada/Downloads/plan.tuq'];
  await fake.emit('open-file', null);
  await untilSaid(fake, {
    role: 'status', name: 'Set up this computer to open plan.tuq',
    description: /^Can't reach the TUQ service\. The TUQ service at tuq\.example\.com didn't respond\./,
  }, 'the file, with the refusal');
  // The refusal that comes while a reload's notice names the file is said
  // after it, from the notice.
  await fake.page.goto(`${ORIGIN}/index.html?restored=crashed`);
  await untilSaid(fake, {
    role: 'alert', name: 'This window was reloaded',
    description: /loaded again\. .*Set up this computer to open plan\.tuq\. Can't reach the TUQ service\. The TUQ service at tuq\.example\.com didn't respond\./,
  }, 'the reload notice, with the file and the refusal');
  assertClean(fake);
  await fake.close();
});

test('dropped files by route', async () => {
  const rows = [
    // [route button, dropped paths, expected heading or selected text]
    ['Protect & send', ['/tmp/folder'], 'Selected: folder'],
    ['Protect & send', ['/tmp/REPORT.TUQ'], 'Selected: REPORT.TUQ'],
    ['Open', ['/tmp/folder'], null],
    ['Open', ['/tmp/x.txt', '/tmp/REPORT.TUQ'], 'REPORT.TUQ'],
    ['Settings', ['/tmp/REPORT.TUQ'], 'REPORT.TUQ'],
  ];
  for (const [route, paths, expected] of rows) {
    const fake = await openPage({ handlers: { state: companyState(), status: () => new Promise(() => {}) } });
    const page = fake.page;
    await started(fake);
    await page.locator(`nav .nav-item:has-text("${route}")`).click();
    await fake.emit('drag-drop', { type: 'over', paths });
    await fake.emit('drag-drop', { type: 'drop', paths });
    if (expected === null) {
      await settled(fake, 'the drop');
      assert.equal(fake.callsOf('status').length, 0, `${route} ${paths}`);
      assert.equal(await page.getByRole('heading', { name: 'Open a secure file' }).count(), 1);
    } else {
      await page.getByText(expected, { exact: true }).first().waitFor();
    }
    await fake.close();
  }
});

// A page that stopped is loaded again on the screen the person was on,
// for the same setup; a file chosen there may be chosen again.
test('a page loaded again after it stopped keeps the screen it showed', async () => {
  const rows = [
    [companyState(), 'Settings', 'Settings'],
    [baseState(), 'History', 'History'],
  ];
  for (const [state, item, heading] of rows) {
    const fake = await openPage({ handlers: { state, history: [], received: [], settings_info: null } });
    const page = fake.page;
    await started(fake);
    await page.locator('nav').getByRole('button', { name: item }).click();
    await page.getByRole('heading', { name: heading, level: 1 }).waitFor();
    await page.goto(`${ORIGIN}/index.html?restored=crashed`);
    await untilSaid(fake, { role: 'alert', name: 'This window was reloaded' });
    assert.equal(await page.locator('h1').innerText(), heading, `${item}: the same screen`);
    assert.equal(await page.locator('.nav-item.is-current').innerText(), item);
    // Another setup's page starts on its own first screen.
    fake.handlers.state = { ...state, org_id: 'another' , email: 'other@example.com' };
    await page.goto(`${ORIGIN}/index.html?restored=crashed`);
    await untilSaid(fake, { role: 'alert', name: 'This window was reloaded' });
    assert.notEqual(await page.locator('h1').innerText(), heading, `${item}: not for another setup`);
    await fake.close({ checked: false });
  }
});

// Asked first, as closing the window is: the sender's approval would reach
// nobody once the open stops.
test('leaving the open screen asks first, then cancels the waiting open, by its id', async () => {
  const status = {
    artifact_id: 'ab'.repeat(16), sender_org: 'acme', sender_name: 'Acme Labs', recipient_org: 'example-corp',
    recipients: ['example-corp'], my_org: 'example-corp', for_you: true, expired: false, created_at: 1760000000,
    expires_at: null, policy: 'incident-response', service_id: 'svc', protection: 'classical (X25519)',
    post_quantum: false, suite_id: 1, view_only: false,
  };
  const run = deferred();
  const fake = await openPage({
    handlers: {
      state: companyState(), take_pending: ['/tmp/a.tuq'], status, open: () => run.promise,
      cancel_open: () => { run.reject(uiError('cancelled', 'cancelled')); return null; },
    },
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Open securely' }).click();
  await until(() => fake.callsOf('open').length === 1, 'the open');
  await page.getByRole('button', { name: 'Admin' }).click();
  const question = page.getByRole('alertdialog', { name: 'Stop opening a.tuq?' });
  await question.waitFor();
  assert.equal(fake.callsOf('cancel_open').length, 0, 'nothing stops before the answer');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel', 'the question starts on Cancel');
  // Kept: the open goes on where it was, and the focus is back on the item.
  await question.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await question.count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.route), 'admin');
  assert.equal(await page.locator('.nav-item.is-current').getAttribute('data-route'), 'open');
  assert.equal(fake.callsOf('cancel_open').length, 0);
  await page.getByRole('button', { name: 'Admin' }).click();
  await question.getByRole('button', { name: 'Stop opening and leave' }).click();
  await until(() => fake.callsOf('cancel_open').length === 1, 'cancel_open');
  assert.deepEqual(fake.callsOf('cancel_open'), [{ work: fake.callsOf('open')[0].work }]);
  // The stopped open is not shown above the next screens: the person left it.
  await page.getByRole('button', { name: 'Open' }).click();
  await page.getByRole('heading', { name: 'Open a secure file' }).waitFor();
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
  await settled(fake, 'the settings screen');
  assert.equal(fake.callsOf('cancel_open').length, 1, 'only leaving an open that runs cancels it');
  assert.equal(await page.locator('.work').count(), 0);
  await fake.close();
});

test('requests count badge', async () => {
  const fake = await openPage({ handlers: { requests: [{ request_id: '1' }, { request_id: '2' }] } });
  const badge = fake.page.locator('.nav-item[data-route="requests"] .nav-count');
  await badge.waitFor();
  assert.equal(await badge.innerText(), '2');
  assert.equal(await badge.getAttribute('aria-label'), '2 waiting');
  await fake.close();
});

test('a request that comes in while the window is open is said once where the person is, and its words go with it', async () => {
  const request = (id, email, file, kind = 'open') => ({
    kind, request_id: id.repeat(32), artifact_id: 'ab'.repeat(16), requester: `acct-${id}`, requester_email: email,
    requested_at: 1760000000, expires_at: null, file_name: file,
  });
  const waiting = [request('1', 'bob@example.com', 'old.pdf')];
  const fake = await openPage({
    handlers: {
      requests: () => [...waiting],
      approve: ({ requestId }) => { waiting.splice(waiting.findIndex((r) => r.request_id === requestId), 1); return {}; },
    },
  });
  const { page } = fake;
  const news = page.locator('.requests-news');
  const newsWords = news.locator('.note > span:last-child');
  const requestsTab = page.locator('nav').getByRole('button', { name: /^Requests/ });
  const counted = async (count) => {
    await page.locator('.nav-item[data-route="requests"] .nav-count').filter({ hasText: String(count) }).waitFor();
  };
  // The screen's own load counts the requests again, as the timer does; its
  // sidebar item while it is shown keeps it as it is, so the way back to it
  // goes through another screen.
  const countAgain = async () => {
    const before = fake.callsOf('requests').length;
    await page.locator('nav').getByRole('button', { name: 'Send' }).click();
    await requestsTab.click();
    await until(() => fake.callsOf('requests').length >= before + 2, 'the requests counted again');
    await settled(fake, 'the requests screen');
  };
  await counted(1);
  assert.equal(await news.textContent(), '', 'a request waiting already at the start is no news');
  // Whatever takes the focus, in order: the news must be among it.
  await page.evaluate(() => {
    window.focused = [];
    document.addEventListener('focusin', (event) => window.focused.push(event.target));
  });

  const rows = [
    // [what comes in, what is said]
    [[request('2', 'cy@example.com', 'plans.pdf')], 'New request under Requests: cy@example.com wants to open plans.pdf.'],
    [[request('3', 'di@example.com', 'deck.pdf', 'share')],
      'New request under Requests: di@example.com wants to keep a copy of deck.pdf.'],
    [[request('4', 'ed@example.com', 'a.pdf'), request('5', 'fi@example.com', 'b.pdf')], '2 new requests under Requests.'],
  ];
  for (const [incoming, words] of rows) {
    waiting.push(...incoming);
    await countAgain();
    await until(async () => (await newsWords.count()) === 1 && (await newsWords.textContent()) === words, `"${words}" shown`);
    // Said where the person is: what has the focus keeps it, described by
    // the words and given to the screen reader anew.
    assert.deepEqual(await page.evaluate(() => {
      const note = document.querySelector('.requests-news .note');
      const active = document.activeElement;
      const description = (active.getAttribute('aria-describedby') || '').split(' ')
        .map((id) => document.getElementById(id)?.textContent ?? '');
      return [window.focused.includes(note), active.closest('.screen') !== null, description];
    }), [false, true, [words]], `"${words}" alone describes the focused part of the screen, not after all of it again`);
    await page.evaluate(() => { window.saidNode = document.querySelector('.requests-news').firstChild; });
    await countAgain();
    assert.equal(await page.evaluate(() => document.querySelector('.requests-news').firstChild === window.saidNode), true,
      `"${words}" is not said again at the next count`);
  }
  // Told where the person was, the words go from there once they leave it:
  // coming back, they hear the screen's head as it is.
  const head = await page.evaluateHandle(() => document.activeElement);
  await page.keyboard.press('Tab');
  assert.equal(await head.evaluate((node) => document.activeElement !== node && node.isConnected), true);
  assert.equal(await head.evaluate((node) => (node.getAttribute('aria-describedby') || '').split(' ')
    .some((id) => document.getElementById(id)?.closest('.requests-news'))), false, 'the words no longer describe the head');
  // Once a request it told of is answered, the words are no longer true.
  await page.getByLabel(/^I checked with ed@example\.com/).check();
  await page.getByRole('button', { name: 'Approve ed@example.com' }).click();
  await until(async () => (await news.textContent()) === '', 'the words gone once a request they told of went');
  assertClean(fake);
  await fake.close();
});

test('Tab goes round the page at its ends, never to the window that holds it', async () => {
  const fake = await openPage({ handlers: { state: baseState() } });
  const page = fake.page;
  await started(fake);
  const stops = () => page.evaluate(() => [...document.querySelectorAll('button, input, select, textarea, a[href]')]
    .filter((n) => n.tabIndex >= 0 && !n.disabled && n.getClientRects().length > 0).map((n) => n.outerHTML));
  const [first, last] = [(await stops())[0], (await stops()).at(-1)];
  const focusedHtml = () => page.evaluate(() => document.activeElement.outerHTML);
  const rows = [
    // [where the focus is, key, where it goes]
    [last, 'Tab', first],
    [first, 'Shift+Tab', last],
    // As the system web view hands a keyboard's Shift+Tab over.
    [first, 'webkit Shift+Tab', last],
  ];
  for (const [from, key, to] of rows) {
    await page.evaluate((html) => [...document.querySelectorAll('*')].find((n) => n.outerHTML === html).focus(), from);
    if (key === 'webkit Shift+Tab') await pressWebKitShiftTab(fake);
    else await page.keyboard.press(key);
    assert.equal(await focusedHtml(), to, `${key} from the ${from === first ? 'first' : 'last'} stop`);
  }
  // From an outcome after the last control, too.
  await page.getByRole('button', { name: 'Encrypt and send' }).click();
  await untilSaid(fake, { role: 'alert', name: 'To continue, choose a file or folder, add at least one email address.' },
    'the missing steps');
  await page.keyboard.press('Tab');
  assert.equal(await focusedHtml(), first);
  await fake.close();
});

// The main window's size on a 1366 x 768 screen at 200 %: the screen's 683 x 384
// logical pixels less the window's frame.
const SCALED_SCREEN = { width: 683, height: 316 };

test('at 200 % on a 1366 x 768 screen every screen scrolls to its last control', async () => {
  const rows = [
    // [state, sidebar item (none: the first screen), the control]
    [companyState(), 'Protect & send', 'Protect file'],
    [baseState(), null, 'Encrypt and send'],
    [companyState(), 'Settings', 'Move a key file into the keychain…'],
    [baseState(), 'Settings', 'Sign out of this computer'],
    [unconfigured(), null, 'Company or test server setup'],
  ];
  for (const [state, route, control] of rows) {
    const fake = await openPage({
      viewport: SCALED_SCREEN,
      handlers: { state, whoami: null, providers: { service_url: 'x', dev: false, providers: [] } },
    });
    const page = fake.page;
    await started(fake);
    if (route) await page.locator('nav').getByRole('button', { name: route }).click();
    const button = page.getByRole('button', { name: control, exact: true });
    await button.scrollIntoViewIfNeeded();
    const reached = await button.evaluate((node) => {
      const box = node.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return box.top >= 0 && box.bottom <= innerHeight && box.left >= 0 && box.right <= innerWidth && node.contains(hit);
    });
    assert.ok(reached, `${control} is reached by scrolling`);
    const root = await page.evaluate(() => [document.scrollingElement.scrollWidth, document.scrollingElement.clientWidth]);
    assert.ok(root[0] <= root[1], `${control}'s screen does not scroll sideways`);
    await fake.close();
  }
});

test('suspension replaces every screen and lifts again', async () => {
  let suspended = true;
  const fake = await openPage({
    handlers: {
      account: () => {
        if (suspended) throw uiError('suspended', 'your TUQ account is suspended', { exit_code: 1 });
        return {};
      },
    },
  });
  const page = fake.page;
  await page.getByRole('heading', { name: 'Your TUQ account is suspended', level: 1 }).waitFor();
  await assertAccessible(fake, 'the suspended screen');
  await assertReflows(fake, 'the suspended screen');
  assert.equal(await page.locator('nav').count(), 0);
  assert.match(await page.locator('main').innerText(), /Signed in as ada@example\.com\./);
  await page.getByRole('button', { name: 'Check again' }).click();
  await untilSaid(fake, { role: 'status', name: 'Still suspended.' }, 'the answer to Check again');
  suspended = false;
  await page.getByRole('button', { name: 'Check again' }).click();
  await page.getByRole('heading', { name: 'Send securely' }).waitFor();
  assertClean(fake);
  await fake.close();
});

test('update banner: offer, same version, Later, Update to, install failure', async () => {
  const offer = { version: '0.2.0', notes: 'Faster opening.', released_at: 1, platform: 'linux-x86_64', package: {} };
  const fake = await openPage({
    handlers: {
      state: companyState({ updates_available: true }),
      check_update: offer,
      install_update: () => { throw uiError('rejected', "update refused: the download doesn't match the signed release", { exit_code: 1, reason: "the download doesn't match the signed release" }); },
    },
  });
  const page = fake.page;
  const banner = page.locator('.update-banner');
  await banner.waitFor();
  assert.equal(await banner.getAttribute('role'), 'region');
  assert.match(await banner.innerText(), /Version 0\.2\.0 is available\s+Faster opening\.\s+Signed by the TUQ release key built into this app; the download is checked before it's installed\./);
  await page.getByRole('button', { name: 'Install 0.2.0 and restart' }).click();
  await banner.getByRole('heading', { name: 'Update refused' }).waitFor();
  assert.match(await banner.innerText(), /The download doesn't match the signed release\. Nothing was installed and this version keeps running\./);
  assert.doesNotMatch(await banner.innerText(), /This file can't be trusted/);
  await page.getByRole('button', { name: 'Later' }).click();
  await page.getByRole('button', { name: 'Update to 0.2.0' }).waitFor();
  assert.equal(await banner.count(), 0);
  await page.getByRole('button', { name: 'Update to 0.2.0' }).click();
  await banner.waitFor();
  await fake.close();
});

test('every refused update says nothing was installed and this version keeps running', async () => {
  const offer = { version: '0.2.0', notes: '', released_at: 1, platform: 'linux-x86_64', package: {} };
  const kept = 'Nothing was installed and this version keeps running.';
  const cases = [
    [uiError('rejected', "artifact rejected: update refused: the download doesn't match the signed release", { exit_code: 1, reason: "the download doesn't match the signed release" }),
      `The download doesn't match the signed release. ${kept}`],
    [uiError('rejected', 'update failed: the package signature is invalid', { exit_code: 1, reason: 'the package signature is invalid' }),
      `The package signature is invalid. ${kept}`],
    [uiError('rejected', "update failed: the package is signed by a key this app doesn't trust", { exit_code: 1, reason: "the package is signed by a key this app doesn't trust" }),
      `The package is signed by a key this app doesn't trust. ${kept}`],
    [uiError('rejected', 'update failed: the package holds an unsafe name: ../../etc/passwd', { exit_code: 1, reason: 'the package holds an unsafe name: ../../etc/passwd' }),
      `The package holds an unsafe name: ../../etc/passwd. ${kept}`],
    [uiError('rejected', 'update failed: the package holds an entry that is neither a file nor a folder: bin/tuq', { exit_code: 1, reason: 'the package holds an entry that is neither a file nor a folder: bin/tuq' }),
      `The package holds an entry that is neither a file nor a folder: bin/tuq. ${kept}`],
    [uiError('rejected', "update failed: the update server's offer doesn't match the signed release", { exit_code: 1, reason: "the update server's offer doesn't match the signed release" }),
      `The update server's offer doesn't match the signed release. ${kept}`],
    // A step that could not be done is no refusal.
    [uiError('other', 'update failed: the download failed: timed out'), null],
  ];
  for (const [error, said] of cases) {
    const fake = await openPage({
      handlers: {
        state: companyState({ updates_available: true }),
        check_update: offer,
        install_update: () => { throw error; },
      },
    });
    const banner = fake.page.locator('.update-banner');
    await fake.page.getByRole('button', { name: 'Install 0.2.0 and restart' }).click();
    if (said) {
      await banner.getByRole('heading', { name: 'Update refused' }).waitFor();
      assert.ok((await banner.innerText()).includes(said), `${error.message}: ${await banner.innerText()}`);
    } else {
      await banner.getByText('the download failed: timed out').waitFor();
      assert.equal(await banner.getByRole('heading', { name: 'Update refused' }).count(), 0);
    }
    await fake.close();
  }
});

// A download cut short, redirected or stalled, or any other step that
// could not be done, says in words what failed, with the updater's text.
test('every failed install says what failed, that nothing was installed and that this version keeps running', async () => {
  const offer = { version: '0.2.0', notes: '', released_at: 1, platform: 'linux-x86_64', package: {} };
  const kept = 'Nothing was installed and this version keeps running.';
  const cases = [
    ['update failed: the download failed: transfer closed with 15626498 bytes remaining to read',
      `The download of version 0.2.0 didn't finish. ${kept}`],
    ['update failed: the download failed: HTTP 302', `The download of version 0.2.0 didn't finish. ${kept}`],
    ['update failed: the download failed: Timeout was reached', `The download of version 0.2.0 didn't finish. ${kept}`],
    ['update failed: cannot reach the update server: Could not connect to server', `The update server couldn't be reached. ${kept}`],
    ['update failed: the update server answered HTTP 500', `The update server's answer couldn't be used. ${kept}`],
    ['update failed: the update is no longer offered', `Version 0.2.0 is no longer offered. ${kept}`],
    ['update failed: check for updates first', `The update has to be checked for again first. ${kept}`],
    ['update failed: cannot switch to the new version: Permission denied',
      `Version 0.2.0 couldn't be put in place on this computer. ${kept}`],
    ['update failed: something nobody foresaw', `Version 0.2.0 couldn't be installed. ${kept}`],
  ];
  for (const [message, said] of cases) {
    const fake = await openPage({
      handlers: {
        state: companyState({ updates_available: true }),
        check_update: offer,
        install_update: () => { throw uiError('other', message); },
      },
    });
    const banner = fake.page.locator('.update-banner');
    await fake.page.getByRole('button', { name: 'Install 0.2.0 and restart' }).click();
    const failure = banner.getByRole('alert');
    await failure.getByRole('heading', { name: "Version 0.2.0 wasn't installed" }).waitFor();
    assert.equal(await failure.locator('p').first().innerText(), said, message);
    assert.equal(await failure.locator('.small').innerText(), `What failed: ${message.replace(/^update failed: /, '')}`);
    assert.equal(fake.callsOf('install_update').length, 1, 'nothing is asked again after a failure');
    assertClean(fake);
    await fake.close();
  }
});

// A network's sign-in page or a proxy that answers an update request in the
// update server's place is told in the words every other request gets for it,
// with Try again, which installs again.
test('a sign-in page or a proxy answering the update is told as one, and Try again installs again', async () => {
  const offer = { version: '0.2.0', notes: '', released_at: 1, platform: 'linux-x86_64', package: {} };
  let tries = 0;
  const fake = await openPage({
    handlers: {
      state: companyState({ updates_available: true }),
      check_update: offer,
      install_update: () => {
        tries += 1;
        throw uiError('not_the_service',
          'something between this computer and the TUQ service answered instead of it: a redirect (HTTP 302)');
      },
    },
  });
  const banner = fake.page.locator('.update-banner');
  await fake.page.getByRole('button', { name: 'Install 0.2.0 and restart' }).click();
  const failure = banner.getByRole('alert');
  await failure.getByRole('heading', { name: "Can't reach the TUQ service" }).waitFor();
  assert.match(await failure.locator('p').first().innerText(), /a Wi-Fi login page or a proxy\?\)\. Sign in to the network in your browser, then try again\./);
  await failure.getByRole('button', { name: 'Try again' }).click();
  await fake.page.waitForFunction(() => document.querySelectorAll('.update-banner [role="alert"]').length === 1);
  await banner.getByRole('heading', { name: "Can't reach the TUQ service" }).waitFor();
  assert.equal(tries, 2);
  assertClean(fake);
  await fake.close();
});

// The install's button says it restarts: the restart is asked for as soon
// as the install is done, unless "Later" came first (the next test).
test('"Install and restart" asks for the restart, a command of its own, once the install is done', async () => {
  const offer = { version: '0.2.0', notes: '', released_at: 1, platform: 'linux-x86_64', package: {} };
  const installing = deferred();
  let installs = 0;
  let restarts = 0;
  const fake = await openPage({
    handlers: {
      state: companyState({ updates_available: true }),
      check_update: offer,
      install_update: () => {
        installs += 1;
        return installing.promise;
      },
      restart_for_update: () => {
        restarts += 1;
        return new Promise(() => {});
      },
    },
  });
  const banner = fake.page.locator('.update-banner');
  await fake.page.getByRole('button', { name: 'Install 0.2.0 and restart' }).click();
  await until(() => installs === 1, 'the install');
  await banner.getByRole('button', { name: 'Installing…' }).waitFor();
  assert.equal(restarts, 0, 'no restart while the install runs');
  installing.resolve(null);
  await until(() => restarts === 1, 'the restart asked for');
  await banner.getByRole('heading', { name: 'Version 0.2.0 is installed' }).waitFor();
  await banner.getByRole('button', { name: 'Restarting…' }).waitFor();
  assert.equal(installs, 1, 'the restart installs nothing again');
  await fake.close({ checked: false });
});

test('an install whose old version could not be removed says where it stayed', async () => {
  const offer = { version: '0.2.0', notes: '', released_at: 1, platform: 'linux-x86_64', package: {} };
  const stayed = 'the previous version\'s files stayed in /home/ada/.local/opt/.quillora.update-Xy12ab, which could not be removed: remove that folder when you like';
  const fake = await openPage({
    handlers: {
      state: companyState({ updates_available: true }),
      check_update: offer,
      install_update: stayed,
      restart_for_update: () => null,
    },
  });
  const banner = fake.page.locator('.update-banner');
  await fake.page.getByRole('button', { name: 'Install 0.2.0 and restart' }).click();
  await banner.getByRole('heading', { name: 'Version 0.2.0 is installed' }).waitFor();
  await settled(fake, 'the install');
  assert.match(await banner.innerText(),
    /The previous version's files stayed in \/home\/ada\/\.local\/opt\/\.quillora\.update-Xy12ab, which could not be removed: remove that folder when you like\./);
  // Read before the restart: the restart waits for "Restart now".
  assert.equal(fake.callsOf('restart_for_update').length, 0);
  await banner.getByRole('button', { name: 'Restart now' }).click();
  await until(() => fake.callsOf('restart_for_update').length === 1, '"Restart now" asking for the restart');
  await fake.close({ checked: false });
});

// "Finish and quit" waited for an install that failed with no window left:
// the next start says what happened, until dismissed.
test('the next start says an update let finish at quitting was not installed', async () => {
  const said = "the update to version 0.2.0 didn't finish before Quillora quit, and nothing was installed (the download failed: Operation too slow): this version kept running, and its update banner offers it again";
  const fake = await openPage({
    handlers: {
      state: companyState({ updates_available: true, update_not_installed: said }),
      check_update: null,
    },
  });
  const notice = fake.page.locator('.quit-notice');
  await notice.getByRole('heading', { name: "The update wasn't installed" }).waitFor();
  assert.match(await notice.innerText(), /The update to version 0\.2\.0 didn't finish before Quillora quit, and nothing was installed \(the download failed: Operation too slow\)/);
  await notice.getByRole('button', { name: 'Dismiss' }).click();
  await fake.page.waitForFunction(() => !document.querySelector('.quit-notice'));
  assertClean(fake);
  await fake.close();
});

// The restarted program finds the old version's folder still there: the
// first page of this start says where it stayed, until dismissed.
test('the next start says where the old version stayed, until dismissed', async () => {
  const stayed = 'the previous version\'s files stayed in /home/ada/.local/opt/.quillora.update-Xy12ab, which could not be removed: remove that folder when you like';
  const fake = await openPage({
    handlers: {
      state: companyState({ updates_available: true, update_left_behind: stayed }),
      check_update: null,
    },
  });
  const notice = fake.page.locator('.leftover-notice');
  await notice.getByRole('heading', { name: "The previous version's files are still here" }).waitFor();
  assert.match(await notice.innerText(), /\/home\/ada\/\.local\/opt\/\.quillora\.update-Xy12ab, which could not be removed/);
  assert.equal(await fake.page.locator('.update-banner').count(), 0, 'no update is offered for it');
  await notice.getByRole('button', { name: 'Dismiss' }).click();
  await fake.page.waitForFunction(() => !document.querySelector('.leftover-notice'));
  assertClean(fake);
  await fake.close();
});

test('"Install and restart" leaves the restart to the native side; "Restart now" asks it again', async () => {
  const offer = { version: '0.2.0', notes: '', released_at: 1, platform: 'linux-x86_64', package: {} };
  const installing = deferred();
  const opening = deferred();
  let installs = 0;
  let restarts = 0;
  const fake = await openPage({
    handlers: {
      state: companyState({ updates_available: true, dev: true }),
      check_update: offer,
      take_pending: ['/home/ada/Downloads/report.pdf.tuq'],
      status: {
        artifact_id: 'ab'.repeat(16), sender_org: 'acme', sender_name: 'Acme Labs', recipient_org: 'example-corp',
        recipients: ['example-corp'], my_org: 'example-corp', for_you: true, expired: false, created_at: 1760000000,
        expires_at: null, policy: 'everyone', service_id: 'svc', protection: 'maximum', post_quantum: true, suite_id: 4,
        view_only: false,
      },
      // The native side installs, then asks before the restart stops running
      // work; here the user kept it running, so the page stays.
      install_update: () => {
        installs += 1;
        return installing.promise;
      },
      restart_for_update: () => {
        restarts += 1;
        return null;
      },
      open: () => opening.promise,
    },
  });
  const page = fake.page;
  const banner = page.locator('.update-banner');
  await banner.waitFor();
  const testUser = page.getByLabel('Test user');
  await testUser.fill('half typed');
  await page.getByRole('button', { name: 'Install 0.2.0 and restart' }).click();
  await until(() => installs === 1, 'the install');
  // "Later" while the install runs: the banner goes, the form stays as typed.
  await page.getByRole('button', { name: 'Later' }).click();
  assert.equal(await banner.count(), 0);
  assert.equal(await testUser.inputValue(), 'half typed');
  installing.resolve(null);
  const again = page.getByRole('button', { name: 'Restart to use 0.2.0' });
  await again.waitFor();
  assert.equal(await testUser.inputValue(), 'half typed', 'the finished install redraws nothing under the user');
  await again.click();
  await banner.getByRole('heading', { name: 'Version 0.2.0 is installed' }).waitFor();
  assert.equal(await banner.getByRole('button', { name: /^Install / }).count(), 0);
  await assertAccessible(fake, 'the installed update');
  // A running open is the native side's to ask about, as closing the window
  // does: the page holds nothing back and keeps no list of its own.
  await testUser.press('Enter');
  await until(() => fake.callsOf('open').length === 1, 'the open');
  assert.equal(restarts, 0, '"Later" held the restart back');
  await banner.getByRole('button', { name: 'Restart now' }).click();
  await until(() => restarts === 1, 'the restart asked of the native side');
  assert.equal(installs, 1, '"Restart now" installs nothing');
  opening.reject(uiError('cancelled', 'cancelled'));
  await settled(fake, 'the open and the restart');
  assert.equal(await banner.getByRole('alert').count(), 0, 'the page says nothing of its own about running work');
  await fake.close({ checked: false });
});

// An install that finished behind "Later" is shown as installed on every
// screen, before the set-up as after it.
test('an install finished behind "Later" offers "Restart now" set up or not', async () => {
  const offer = { version: '0.2.0', notes: '', released_at: 1, platform: 'linux-x86_64', package: {} };
  const rows = [
    ['set up', companyState({ updates_available: true })],
    ['not set up', unconfigured({ updates_available: true })],
    ['before the name is given', baseState({ updates_available: true })],
  ];
  for (const [name, state] of rows) {
    const installing = deferred();
    const fake = await openPage({
      handlers: {
        state, check_update: offer, install_update: () => installing.promise,
        providers: { service_url: 'x', dev: false, providers: [] },
        account_name: { first_name: '', last_name: '' },
      },
    });
    const page = fake.page;
    const banner = page.locator('.update-banner');
    if (state.personal) await page.getByRole('heading', { name: "What's your name?" }).waitFor();
    await page.getByRole('button', { name: 'Install 0.2.0 and restart' }).click();
    await page.getByRole('button', { name: 'Later' }).click();
    assert.equal(await banner.count(), 0, name);
    installing.resolve(null);
    const again = page.getByRole('button', { name: 'Restart to use 0.2.0' });
    await again.waitFor();
    await again.click();
    await banner.getByRole('heading', { name: 'Version 0.2.0 is installed' }).waitFor();
    await banner.getByRole('button', { name: 'Restart now' }).waitFor();
    // "Later" again keeps the way back to it.
    await banner.getByRole('button', { name: 'Later' }).click();
    await again.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Restart to use 0.2.0', name);
    assertClean(fake);
    await fake.close();
  }
});

test('after a reload the installed update offers "Restart now", never the install again', async () => {
  const offer = (version) => ({ version, notes: '', released_at: 1, platform: 'linux-x86_64', package: {} });
  // What the next update check answers after the reload.
  const cases = [['the same offer', offer('0.2.0')], ['no offer', null], ['a newer offer', offer('0.3.0')]];
  for (const [name, answer] of cases) {
    let installed = null;
    let installs = 0;
    let restarts = 0;
    let checked = offer('0.2.0');
    const fake = await openPage({
      handlers: {
        state: () => companyState({ updates_available: true, update_installed: installed }),
        check_update: () => checked,
        install_update: () => {
          installs += 1;
          installed = '0.2.0';
          return null;
        },
        restart_for_update: () => {
          restarts += 1;
          return null;
        },
      },
    });
    const page = fake.page;
    const banner = page.locator('.update-banner');
    await page.getByRole('button', { name: 'Install 0.2.0 and restart' }).click();
    await banner.getByRole('heading', { name: 'Version 0.2.0 is installed' }).waitFor();
    checked = answer;
    await settled(fake, `${name}: the install`);
    // The install, then the restart its button named, which the native side
    // held back (work the user kept running).
    assert.equal(installs, 1, `${name}: the install`);
    assert.equal(restarts, 1, `${name}: its restart`);
    // The reloaded page counts its answers afresh.
    fake.calls.length = 0;
    await page.reload();
    await started(fake);
    await until(() => fake.callsOf('check_update').length === 1, `${name}: the update check`);
    await settled(fake, `${name}: the start-up`);
    await banner.getByRole('heading', { name: 'Version 0.2.0 is installed' }).waitFor();
    assert.equal(await page.getByRole('button', { name: /^Install / }).count(), 0, name);
    assert.equal(installs, 1, `${name}: the reload installs nothing`);
    await banner.getByRole('button', { name: 'Restart now' }).click();
    await until(() => restarts === 2, `${name}: the restart asked of the native side`);
    assert.equal(installs, 1, `${name}: "Restart now" installs nothing`);
    await fake.close({ checked: false });
  }
});

test('update banner of a copy that cannot install: how it is updated, no install button', async () => {
  const cases = [
    ['this copy is installed system-wide: its updates come through the system\'s package manager',
      /This copy is installed system-wide: its updates come through the system's package manager\./],
    ["this copy's folder /opt/quillora can't be written by you: ask whoever installed it there to update it, or unpack the new version's package into a folder of your own",
      /This copy's folder \/opt\/quillora can't be written by you/],
  ];
  for (const [reason, shown] of cases) {
    const offer = { version: '0.2.0', notes: '', released_at: 1, platform: 'linux-x86_64', package: {}, install_blocked: reason };
    const fake = await openPage({
      handlers: { state: companyState({ updates_available: true }), check_update: offer },
    });
    const banner = fake.page.locator('.update-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), shown);
    assert.equal(await fake.page.getByRole('button', { name: /^Install / }).count(), 0);
    await fake.page.getByRole('button', { name: 'Later' }).waitFor();
    assert.equal(fake.callsOf('install_update').length, 0);
    await fake.close();
  }
});

test('no update request without updates', async () => {
  const fake = await openPage({ handlers: { state: companyState({ updates_available: false }) } });
  await started(fake);
  await settled(fake, 'the start-up');
  assert.equal(fake.callsOf('check_update').length, 0);
  await fake.close();
});

test('presence hint follows the "presence" event, worded for the platform', async () => {
  const agents = [
    [null, "Your system is asking you to confirm it's you (your password). If you don't see it, look for its authentication dialog behind this window."],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36',
      "Windows is asking you to confirm it's you (PIN, fingerprint or password). If you don't see it, click Windows Security in the taskbar."],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)', null],
  ];
  for (const [userAgent, wording] of agents) {
    const fake = await openPage({ userAgent, handlers: { state: companyState() } });
    await fake.page.getByRole('heading', { name: 'Open a secure file' }).waitFor();
    await until(() => fake.callsOf('take_pending').length > 0, 'start-up');
    const hint = fake.page.locator('.presence-hint');
    if (wording === null) {
      assert.equal(await hint.count(), 0);
    } else {
      assert.equal(await hint.isVisible(), false);
      await fake.emit('presence', true);
      await hint.waitFor();
      assert.equal(await hint.getAttribute('role'), 'status');
      assert.equal((await hint.innerText()).replace(/^i\s*/, ''), wording);
      await fake.emit('presence', false);
      await hint.waitFor({ state: 'hidden' });
    }
    await fake.close();
  }
});

test('configuration error on the setup route', async () => {
  const fake = await openPage({
    handlers: {
      state: unconfigured({ config_error: 'invalid TOML at line 3', config_path: '/home/ada/.config/tuq/config.toml' }),
      providers: { service_url: 'x', dev: false, providers: [] },
    },
  });
  await fake.page.getByRole('button', { name: 'Company or test server setup' }).click();
  await fake.page.getByRole('heading', { name: 'Change setup' }).waitFor();
  assert.match(await fake.page.locator('.panel-warn').first().innerText(),
    /The existing configuration \(\/home\/ada\/\.config\/tuq\/config\.toml\) couldn't be loaded: invalid TOML at line 3\./);
  await fake.close();
});

test('a page loaded again after its web process ended says why, until dismissed', async () => {
  const rows = [
    // [query the program loads the page with, the notice's text or null for none]
    ['?restored=crashed', 'Its page stopped unexpectedly, so it was loaded again. If you were opening or sending a file, check whether it finished.'],
    ['?restored=out-of-memory', 'Its page ran out of memory, so it was loaded again. If you were opening or sending a file, check whether it finished.'],
    ['?restored=something-else', null],
    ['', null],
  ];
  for (const [query, text] of rows) {
    const fake = await openPage({ path: `/index.html${query}`, handlers: { state: companyState() } });
    await started(fake);
    const notice = fake.page.locator('.restored-notice');
    if (text === null) {
      assert.equal(await notice.count(), 0, query);
    } else {
      assert.equal(await notice.getAttribute('role'), 'alert');
      assert.equal(await notice.getByRole('heading').innerText(), 'This window was reloaded');
      assert.equal(await notice.locator('p').innerText(), text);
      await notice.getByRole('button', { name: 'Dismiss' }).click();
      await notice.waitFor({ state: 'detached' });
      await fake.page.getByRole('heading', { name: 'Open a secure file' }).waitFor();
      // Not dismissed, it goes once another screen is chosen.
      await fake.page.goto(`${fake.page.url().split('?')[0]}${query}`);
      await notice.waitFor();
      await fake.page.locator('nav').getByRole('button', { name: 'Settings' }).click();
      await fake.page.getByRole('heading', { name: 'Settings' }).waitFor();
      assert.equal(await notice.count(), 0, 'the notice goes with the screen it was drawn over');
    }
    assertClean(fake);
    await fake.close();
  }
});
