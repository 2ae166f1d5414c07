// What every screen says when something fails, and the way forward it
// offers: a service that didn't answer is named with its host and tried
// again on the screen that failed; a computer the service no longer knows is
// told so and led back to a sign-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertClean, baseState, companyState, openPage, settled, uiError, unconfigured, useBrowser,
} from './harness.mjs';

useBrowser();

const ID = 'ab'.repeat(16);
const NOT_ANSWERING = "The TUQ service at tuq.example.com:8443 didn't respond. Check your connection and try again.";
// As the native side answers a request that timed out.
const timedOut = uiError('unavailable', 'TUQ service unavailable: Operation timed out after 30000 milliseconds', {
  exit_code: 3, server: 'service', host: 'tuq.example.com:8443',
});
const sentFile = {
  artifact_id: ID, sender: 'me', sender_email: 'ada@example.com', created_at: 1760000000, signed_expires_at: null,
  rules: { require_approval: true, one_time: false, expires_at: null, view_only: false, allow_share_requests: false },
  signed_view_only: false, revoked_at: null, file_name: 'plans.pdf',
  recipients: [{ account: 'acct-bob', email: 'bob@example.com', state: 'not_opened', requested_at: null, opened_at: null }],
};
const contact = { email: 'bob@example.com', account: 'acct-bob', name: 'Bob Example' };

// A command that fails while `down.now` is true.
function failing(error, down, answer) {
  return (args) => {
    if (down.now) throw error;
    return typeof answer === 'function' ? answer(args) : answer;
  };
}

// [screen, the command that fails, its answer once it works, how to get there, what shows once it works]
const personalScreens = [
  ['History', 'history', { sent: [sentFile], received: [] }, async (page) => {
    await page.locator('nav').getByRole('button', { name: 'History' }).click();
  }, (page) => page.getByRole('button', { name: /plans\.pdf/ })],
  ['Requests', 'requests', [], async (page) => {
    await page.locator('nav').getByRole('button', { name: 'Requests' }).click();
  }, (page) => page.getByText('No requests waiting.', { exact: false })],
  ['Settings', 'account', {
    account: 'acct-1234', email: 'ada@example.com', provider: 'Google', issuer: 'https://accounts.google.com',
    created_at: 1760000000, signing_key_id: 'a'.repeat(32), kem_key_id: 'b'.repeat(32), kem_public: 'c0ffee',
  }, async (page) => {
    await page.locator('nav').getByRole('button', { name: 'Settings' }).click();
  }, (page) => page.getByText('acct-1234')],
  ['the file screen', 'file', sentFile, async (page, fake) => {
    fake.handlers.history = { sent: [sentFile], received: [] };
    await page.locator('nav').getByRole('button', { name: 'History' }).click();
    await page.getByRole('button', { name: /plans\.pdf/ }).click();
  }, (page) => page.getByRole('heading', { name: 'People' })],
  ['Send (an address checked)', 'lookup', contact, async (page) => {
    await page.getByLabel('Email addresses').fill('bob@example.com');
    await page.getByLabel('Email addresses').press('Enter');
  }, (page) => page.locator('.chip[title="Verified account"]')],
];

test('a service that did not answer is named with its host on every personal screen, with Try again there', async () => {
  for (const [name, command, answer, reach, works] of personalScreens) {
    const down = { now: true };
    const fake = await openPage({
      handlers: { state: baseState(), [command]: failing(timedOut, down, answer) },
    });
    const page = fake.page;
    await page.getByRole('heading', { name: 'Send securely' }).waitFor();
    await reach(page, fake);
    const alert = page.getByRole('alert').filter({ hasText: "Can't reach the TUQ service" });
    await alert.waitFor();
    const body = await alert.locator('.panel-body').innerText();
    assert.equal(body, NOT_ANSWERING, name);
    assert.doesNotMatch(await page.locator('body').innerText(), /key agent|Nothing was decrypted/, `${name}: no key agent, no file`);
    down.now = false;
    await alert.getByRole('button', { name: 'Try again' }).click();
    await works(page).first().waitFor();
    assert.equal(await page.getByRole('alert').filter({ hasText: "Can't reach the TUQ service" }).count(), 0, name);
    assertClean(fake);
    await fake.close();
  }
});

test('an open that could not reach the service says so, and that nothing was decrypted', async () => {
  const down = { now: true };
  const fake = await openPage({
    handlers: {
      state: baseState(),
      take_pending: ['/home/ada/plans.pdf.tuq'],
      status: failing(timedOut, down, {
        artifact_id: ID, sender_org: 'u.1', sender_name: 'Bob Example', recipient_org: 'u.2', recipients: ['u.2'],
        my_org: 'u.2', for_you: true, expired: false, created_at: 1760000000, expires_at: null, policy: null,
        service_id: 'svc', protection: 'maximum (ML-KEM-1024 + P-384)', post_quantum: true, suite_id: 4, view_only: false,
      }),
    },
  });
  const page = fake.page;
  const alert = page.getByRole('alert');
  await alert.waitFor();
  assert.equal(await alert.locator('.panel-body').innerText(), `${NOT_ANSWERING} Nothing was decrypted.`);
  down.now = false;
  await alert.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('button', { name: 'Open securely' }).waitFor();
  assertClean(fake);
  await fake.close();
});

const SIGNED_OUT = uiError('signed_out', "this device's key is no longer active for your account (keys were reset on another device): restore your backup or reset your keys");

test('a computer the service no longer knows is told so on the screen that met it, and led to the way back', async () => {
  // [screen, the command that meets it, how to get there]
  const rows = [
    ['History', 'history', async (page) => page.locator('nav').getByRole('button', { name: 'History' }).click()],
    ['Send', 'lookup', async (page) => {
      await page.getByLabel('Email addresses').fill('bob@example.com');
      await page.getByLabel('Email addresses').press('Enter');
    }],
  ];
  for (const [name, command, reach] of rows) {
    const fake = await openPage({ handlers: { state: baseState(), [command]: () => { throw SIGNED_OUT; } } });
    const page = fake.page;
    await page.getByRole('heading', { name: 'Send securely' }).waitFor();
    await reach(page);
    const alert = page.getByRole('alert').filter({ hasText: 'This computer is no longer signed in' });
    await alert.waitFor();
    assert.doesNotMatch(await page.locator('body').innerText(), /Ask the sender|Couldn't check right now/, name);
    await alert.getByRole('button', { name: 'Sign in again…' }).click();
    await page.getByRole('heading', { name: 'This computer is no longer signed in', level: 1 }).waitFor();
    assert.equal(await page.locator('nav').count(), 0, `${name}: the way back is the whole window`);
    assertClean(fake);
    await fake.close();
  }
});

test('the way back: signed out after a tick, the welcome screen signs in again; a check that passes returns to Send', async () => {
  const known = { now: false };
  const fake = await openPage({
    handlers: {
      state: baseState(),
      account: () => {
        if (!known.now) throw SIGNED_OUT;
        return { account: 'acct-1234', email: 'ada@example.com', provider: 'Google', issuer: 'https://accounts.google.com',
          created_at: 1760000000, signing_key_id: 'a'.repeat(32), kem_key_id: 'b'.repeat(32), kem_public: 'c0ffee' };
      },
      sign_out: null,
      providers: { service_url: 'https://tuq.example.com:8443', dev: false, providers: [] },
    },
  });
  const page = fake.page;
  // The account check at start-up finds it, whatever screen was first.
  await page.getByRole('heading', { name: 'This computer is no longer signed in', level: 1 }).waitFor();
  assert.match(await page.locator('main').innerText(), /This computer was signed in as ada@example\.com\./);

  await page.getByRole('button', { name: 'Check again' }).click();
  await page.getByText("The service still doesn't accept this computer's keys.").waitFor();

  await page.getByRole('button', { name: 'Sign out and sign in again' }).click();
  await page.getByText('Tick the box to confirm first.').waitFor();
  assert.equal(fake.callsOf('sign_out').length, 0, 'nothing is removed before the tick');
  await page.getByLabel("I have a backup, or I accept I can't open files sent to me before").check();
  fake.handlers.state = unconfigured();
  await page.getByRole('button', { name: 'Sign out and sign in again' }).click();
  await page.getByRole('heading', { name: 'Quillora' }).waitFor();
  await page.getByRole('button', { name: 'Sign in with email' }).waitFor();
  assert.equal(fake.callsOf('sign_out').length, 1);
  assertClean(fake);
  await fake.close();

  // A check that passes again ends the screen.
  const again = await openPage({ handlers: { state: baseState(), account: () => { if (!known.now) throw SIGNED_OUT; return {}; } } });
  await again.page.getByRole('heading', { name: 'This computer is no longer signed in', level: 1 }).waitFor();
  known.now = true;
  await again.page.getByRole('button', { name: 'Check again' }).click();
  await again.page.getByRole('heading', { name: 'Send securely' }).waitFor();
  await settled(again);
  assertClean(again);
  await again.close();
});

// Every screen state drawn from answers whose optional fields are all
// missing: nothing the page shows or names may read as a program's value.
const LEAKED = /\bnull\b|\bundefined\b|\bNaN\b|\(s\)|\[object |\b[a-z]+_[a-z_]+\b/;

async function leaked(fake) {
  return fake.page.evaluate((source) => {
    const pattern = new RegExp(source);
    const found = [];
    const text = document.body.innerText;
    if (pattern.test(text)) found.push(`text: ${text.match(pattern)[0]} in ${JSON.stringify(text.slice(Math.max(0, text.search(pattern) - 60), text.search(pattern) + 40))}`);
    for (const node of document.querySelectorAll('[aria-label], [title], [placeholder], [alt]')) {
      for (const name of ['aria-label', 'title', 'placeholder', 'alt']) {
        const value = node.getAttribute(name);
        if (value && pattern.test(value)) found.push(`${name}: ${value}`);
      }
    }
    return found;
  }, LEAKED.source);
}

const bare = {
  account: { account: 'u.1', email: 'ada@example.com', provider: 'Google', issuer: 'https://accounts.google.com', created_at: null,
    signing_key_id: 'a'.repeat(32), kem_key_id: 'b'.repeat(32), kem_public: 'c0ffee' },
  sentFile: { artifact_id: ID, created_at: 1760000000, signed_expires_at: null, signed_view_only: false, revoked_at: null,
    file_name: null, rules: {}, recipients: [{ account: 'acct-bob', email: null, state: 'not_opened', requested_at: null, opened_at: null }] },
  received: { artifact_id: ID, file_name: null, sender: 'u.9', sender_email: null, created_at: 1760000000, opened_at: null,
    state: 'not_opened', view_only: false },
  request: { request_id: '1'.repeat(32), kind: 'open', artifact_id: ID, file_name: null, requester: 'acct-bob',
    requester_email: null, requested_at: 1760000000, expires_at: null },
};

const PATH = '/home/ada/plans.pdf.tuq';
const status = {
  artifact_id: ID, sender_org: 'acme', sender_name: null, recipient_org: 'example-corp', recipients: [], my_org: 'example-corp',
  for_you: true, expired: false, created_at: 1760000000, expires_at: null, policy: null, service_id: 'svc',
  protection: 'maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)', post_quantum: true, suite_id: 4, view_only: false,
};
const openedItem = { path: '/home/ada/TUQ/plans.pdf', name: 'plans.pdf', is_folder: false, size: 0, sender_org: null,
  artifact_id: ID, classification: null, description: null, can_open: false };
const adminOverview = {
  org: { org_id: 'example-corp', display_name: 'Example Corp', domain: 'example.com', verified_at: 1750000000,
    idp_issuer: 'https://login.example.com', idp_client_id: 'tuq-desktop', key_agent_url: null, admins: [], keys: [] },
  agent: null, this_computer_key: null, signing_key_problem: null, pending_encryption_key: null,
};
const adminHandlers = {
  whoami: { sub: 'admin-1', email: null, expires_at: 1900000000 },
  admin_overview: adminOverview,
  audit_page: { entries: [{ seq: 1, at: 1760000000, event: 'authorization_failure', subject: null, artifact_id: null, reason: null }], chain_valid: true },
};

const nav = (label) => async (page) => page.locator('nav').getByRole('button', { name: label }).click();
const fileOf = (file) => async (page, fake) => {
  fake.handlers.history = { sent: [file], received: [] };
  await page.locator('nav').getByRole('button', { name: 'History' }).click();
  await page.locator('.list-row').first().click();
};

// [what, state, handlers, how to get there, what shows once drawn]
const states = [
  ['a revoked file', baseState(), { file: { ...bare.sentFile, revoked_at: 1760000100 } }, fileOf({ ...bare.sentFile, revoked_at: 1760000100 }),
    (page) => page.getByText('This file is revoked: nobody can open it any more.')],
  ['an expired file', baseState(), { file: { ...bare.sentFile, signed_expires_at: 1760000100 } }, fileOf({ ...bare.sentFile, signed_expires_at: 1760000100 }),
    (page) => page.getByText('This file has expired: nobody can open it any more.')],
  ['an open file', baseState(), { file: bare.sentFile }, fileOf(bare.sentFile), (page) => page.getByLabel('Stop opening sooner')],
  ['history, both tabs', baseState(), { history: { sent: [bare.sentFile], received: [bare.received] } }, async (page) => {
    await nav('History')(page);
    await page.locator('.list-row').first().waitFor();
    await page.getByRole('tab', { name: 'Received' }).click();
  }, (page) => page.locator('.list-row.is-static')],
  ['requests', baseState(), { requests: [bare.request] }, nav('Requests'), (page) => page.locator('.stack .card')],
  ['a provider account\'s settings', baseState({ presence_available: false, updates_available: false, output_dir: null }),
    { account: bare.account }, nav('Settings'), (page) => page.getByText('u.1')],
  ['an e-mail account\'s settings', baseState({ idp_issuer: 'tuq:email', email: null }),
    { account: { ...bare.account, provider: 'Email', issuer: 'tuq:email' } }, nav('Settings'), (page) => page.getByText('u.1')],
  ['a company\'s settings', baseState({ personal: false, email: null, org_id: null, service_url: null, idp_issuer: null,
    presence_available: false, updates_available: false, output_dir: null }), {}, nav('Settings'),
    (page) => page.getByRole('heading', { name: 'About' })],
  ['a company file to open', companyState(), { take_pending: [PATH], status }, async () => {},
    (page) => page.getByRole('button', { name: 'Open securely' })],
  ['a personal file opened', baseState(), { take_pending: [PATH], status, open: openedItem }, async (page) => {
    await page.getByRole('button', { name: 'Open securely' }).click();
  }, (page) => page.getByRole('heading', { name: 'File opened' })],
  ['the organization tab', companyState(), adminHandlers, nav('Admin'), (page) => page.getByText('No key agent', { exact: false })],
  ['the keys tab', companyState(), adminHandlers, async (page) => {
    await nav('Admin')(page);
    await page.getByRole('tab', { name: 'Keys' }).click();
  }, (page) => page.getByText('This computer has no signing key yet.')],
  ['the audit trail', companyState(), adminHandlers, async (page) => {
    await nav('Admin')(page);
    await page.getByRole('tab', { name: 'Audit trail' }).click();
  }, (page) => page.locator('tbody tr')],
  ['the name screen', baseState({ email: null }), { account_name: { first_name: null, last_name: null } }, async () => {},
    (page) => page.getByRole('heading', { name: "What's your name?" })],
  ['the suspended screen', baseState({ email: null }), { account: () => { throw uiError('suspended', 'suspended', { exit_code: 1 }); } },
    async () => {}, (page) => page.getByRole('heading', { name: 'Your TUQ account is suspended' })],
  ['the signed-out screen', baseState({ email: null }), { account: () => { throw SIGNED_OUT; } },
    async () => {}, (page) => page.getByRole('heading', { name: 'This computer is no longer signed in' })],
  ['a personal send\'s result', baseState(), {
    pick: '/home/ada/plans.pdf', lookup: contact, view_check: { ok: false, reason: null, office: false },
    send_personal: { path: '/home/ada/plans.pdf.tuq', artifact_id: ID, recipients: [], rules: {}, expires_at: null, protection: null },
  }, async (page) => {
    await page.getByRole('button', { name: 'Choose file…' }).click();
    await page.getByLabel('Email addresses').fill('bob@example.com');
    await page.getByLabel('Email addresses').press('Enter');
    await page.locator('.chip[title="Verified account"]').waitFor();
    await page.getByRole('button', { name: 'Encrypt and send' }).click();
  }, (page) => page.getByRole('heading', { name: 'Encrypted and ready to share' })],
  ['the setup\'s proof page', unconfigured({ prefs: { ...unconfigured().prefs, pending_org: {
    request: { service_url: 'https://tuq.example.com', registry_key: 'a'.repeat(64), org_id: 'example-labs',
      display_name: 'Example Labs', domain: 'example.com', idp_issuer: 'https://login.example.com', idp_client_id: 'tuq-desktop',
      group_claim: null, key_agent_url: null, dev: false, default_output_dir: null },
    txt_name: '_tuq.example.com', txt_value: 'tuq-verify=1', registered_at: 1760000000 } } }), {}, async () => {},
    (page) => page.getByRole('heading', { name: 'Prove example.com is yours' })],
];

test('no screen state shows "null", "undefined", "(s)" or a program\'s name when optional fields are missing', async () => {
  for (const [what, state, handlers, reach, drawn] of states) {
    const fake = await openPage({ handlers: { state, ...handlers } });
    const page = fake.page;
    await page.locator('h1').first().waitFor();
    await reach(page, fake);
    await drawn(page).first().waitFor();
    await settled(fake);
    assert.deepEqual(await leaked(fake), [], what);
    assertClean(fake);
    await fake.close();
  }
});

test('the leak check itself finds what it is for', async () => {
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  await fake.page.getByRole('heading', { name: 'Quillora' }).waitFor();
  assert.deepEqual(await leaked(fake), [], 'the welcome screen is clean');
  for (const planted of ['null', 'Sent undefined', '1 key(s)', 'state not_opened', 'NaN days', '[object Object]']) {
    await fake.page.evaluate((text) => {
      document.getElementById('planted')?.remove();
      const p = document.createElement('p');
      p.id = 'planted';
      p.textContent = text;
      document.body.append(p);
    }, planted);
    assert.equal((await leaked(fake)).length, 1, planted);
  }
  await fake.page.evaluate(() => document.getElementById('planted').remove());
  await fake.close({ checked: false });
});
