// Where the focus goes after an action that draws part of the page anew:
// onto what shows the outcome, as something a screen reader in the system web
// view says (a control, or a named alert, status or region), never lost on
// the page or left on a heading or a title far away.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  baseState, Bytes, companyState, openPage, started, uiError, unconfigured, untilSaid, useBrowser,
} from './harness.mjs';

useBrowser();

const GOOGLE = { name: 'Google', issuer: 'https://accounts.google.com' };
const claims = { sub: 'admin-1', email: 'admin@example.com', expires_at: 1900000000 };
const overview = (over = {}) => ({
  org: {
    org_id: 'example-corp', display_name: 'Example Corp', domain: 'example.com', verified_at: 1750000000,
    idp_issuer: 'https://login.example.com', idp_client_id: 'tuq-desktop', key_agent_url: null,
    admins: [{ subject: 'admin-1', added_at: 1750000000 }], keys: [], ...over.org,
  },
  agent: null, this_computer_key: null, signing_key_problem: null, pending_encryption_key: null, ...over,
});

// Each case: the page's state and answers, the way there, the action, and what is said after it.
const welcome = (handlers = {}) => ({
  handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [GOOGLE] }, ...handlers },
});
const adminTab = (tab, handlers = {}) => ({
  handlers: { state: companyState(), whoami: claims, admin_overview: overview(), ...handlers },
  async open(page) {
    await page.locator('nav').getByRole('button', { name: 'Admin' }).click();
    await page.getByRole('tab', { name: tab }).click();
  },
});
const keyCreated = () => {
  let created = false;
  return adminTab('Keys', {
    admin_overview: () => overview(created ? { this_computer_key: 'c'.repeat(32) } : {}),
    create_signing_key: () => { created = true; return 'c'.repeat(32); },
  });
};
const policySaved = () => {
  const policies = {};
  return adminTab('Policies', {
    policies: () => ({ ...policies }),
    set_policy: ({ name, policy }) => { policies[name] = policy; },
  });
};
const adminAdded = () => {
  const admins = [{ subject: 'admin-1', added_at: 1750000000 }];
  return adminTab('Administrators', {
    admin_overview: () => overview({ org: { admins: [...admins] } }),
    add_admin: ({ subject }) => { admins.push({ subject, added_at: 1760000000 }); },
  });
};
// The trail holds one kind of event only.
const auditFiltered = () => adminTab('Audit trail', {
  audit_page: ({ event }) => ({
    entries: event && event !== 'decryption_authorized' ? []
      : [{ seq: 1, at: 1750000000, event: 'decryption_authorized', subject: 'alice', artifact_id: null, reason: null }],
    chain_valid: true,
  }),
});
// A confirmed action: the opener, the panel's button, and the tab it is on.
const confirmed = (tab, handlers, opener, label) => ({
  ...adminTab(tab, handlers),
  async act(page) {
    await page.getByRole('button', { name: opener }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: label }).click();
  },
});
const keyRetired = () => {
  let status = 'active';
  return confirmed('Keys', {
    admin_overview: () => overview({ org: { keys: [{ key_id: '1'.repeat(32), kind: 'ed25519', status, created_at: 1750000000 }] } }),
    set_key_status: (args) => { status = args.status; },
  }, `Retire key ${'1'.repeat(16)}`, 'Retire');
};
const policyDeleted = () => {
  const policies = { ir: { allow_groups: ['ir'] } };
  return confirmed('Policies', {
    policies: () => ({ ...policies }),
    delete_policy: ({ name }) => { delete policies[name]; },
  }, 'Delete ir', 'Delete');
};
const adminRemoved = () => {
  const admins = [{ subject: 'admin-1', added_at: 1750000000 }, { subject: 'admin-2', added_at: 1750000000 }];
  return confirmed('Administrators', {
    admin_overview: () => overview({ org: { admins: [...admins] } }),
    remove_admin: ({ subject }) => { admins.splice(admins.findIndex((a) => a.subject === subject), 1); },
  }, 'Remove admin-2', 'Remove');
};
const fileRevoked = () => ({
  ...adminTab('Revoke a file', { revoke: 'ab'.repeat(16) }),
  async act(page) {
    await page.getByPlaceholder('Artifact ID (32 hex characters)').fill('ab'.repeat(16));
    await page.getByRole('button', { name: 'Revoke…' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Revoke' }).click();
  },
});
const lastRequestAnswered = () => {
  const waiting = [{
    kind: 'open', request_id: '1'.repeat(32), artifact_id: 'ab'.repeat(16), requester: 'acct-bob',
    requester_email: 'bob@example.com', requested_at: 1760000000, expires_at: null, file_name: 'plans.pdf',
  }];
  return {
    handlers: { state: baseState(), requests: () => [...waiting], approve: () => { waiting.length = 0; return {}; } },
    async open(page) {
      await page.locator('nav').getByRole('button', { name: 'Requests' }).click();
    },
    async act(page) {
      await page.getByLabel(/^I checked with bob@example\.com/).check();
      await page.getByRole('button', { name: 'Approve bob@example.com' }).click();
    },
  };
};
const folderChanged = () => {
  let folder = '/home/ada/TUQ';
  return {
    handlers: {
      state: () => companyState({ output_dir: folder }),
      set_output_dir: () => { folder = '/home/ada/Elsewhere'; return folder; },
    },
    async open(page) {
      await page.locator('nav').getByRole('button', { name: 'Settings' }).click();
    },
  };
};

const viewOnlyHere = {
  handlers: {
    state: baseState({ view_supported: false }),
    take_pending: ['/home/ada/Downloads/plans.pdf.tuq'],
    status: {
      artifact_id: 'ab'.repeat(16), sender_org: 'acct-ann', sender_name: 'Ann Archer', recipient_org: 'acct-1234',
      recipients: ['me'], my_org: 'acct-1234', for_you: true, expired: false, created_at: 1760000000, expires_at: null,
      policy: null, service_id: 'svc', protection: 'maximum', post_quantum: true, suite_id: 4, view_only: true,
    },
  },
};
// A file handed to the program, with the status its check answers.
const fileHanded = (status) => ({
  handlers: {
    state: baseState(),
    take_pending: ['/home/ada/Downloads/plans.pdf.tuq'],
    status: { ...viewOnlyHere.handlers.status, view_only: false, ...status },
  },
  ready: (page) => page.locator('.file-head').waitFor(),
});
const startPageSaid = { role: 'region', name: 'Open a secure file', description: /^Double-click any \.tuq file/ };

// A page of the viewer: its header, then white pixels.
const blankPage = ({ width }) => {
  const height = Math.round((width * 792) / 612);
  const bytes = Buffer.alloc(8 + width * height * 4, 255);
  bytes.writeUInt32LE(width, 0);
  bytes.writeUInt32LE(height, 4);
  return new Bytes(bytes);
};
const copyAsked = () => {
  const answers = [{ state: 'not_requested' }, { state: 'pending' }];
  return {
    path: '/viewer.html?id=7',
    handlers: {
      view_info: { file_name: 'plans.pdf', sender: 'Ann Archer <ann@example.com>', pages: [[612, 792]] },
      view_page: blankPage, view_close: null, view_share: () => answers.shift() ?? { state: 'pending' },
    },
    ready: (page) => page.getByRole('button', { name: 'Ask to keep a copy' }).waitFor(),
  };
};

const cases = [
  ['the e-mail form opening', welcome(),
    (page) => page.getByRole('button', { name: 'Create account with email' }).click(),
    { role: 'textbox', name: 'First name' }],
  ['a refused provider sign-up', welcome({ sign_up: () => { throw uiError('login', 'login failed: cancelled'); } }),
    (page) => page.getByRole('button', { name: 'Continue with Google' }).click(),
    { role: 'alert', name: "Sign-in didn't complete", description: /^The sign-in was cancelled/ }],
  ['creating a signing key', keyCreated(),
    (page) => page.getByRole('button', { name: 'Create a new signing key' }).click(),
    { role: 'status', name: 'This computer signs with cccccccccccc… from its keychain.' }],
  ['saving a policy', policySaved(),
    async (page) => {
      await page.getByRole('button', { name: 'New policy…' }).click();
      await page.getByLabel('Name', { exact: true }).fill('incident-response');
      await page.getByRole('button', { name: 'Save policy' }).click();
    },
    { role: 'status', name: 'Policy incident-response is saved.' }],
  ['cancelling a policy', policySaved(),
    async (page) => {
      await page.getByRole('button', { name: 'New policy…' }).click();
      await page.getByRole('button', { name: 'Cancel' }).click();
    },
    { role: 'button', name: 'New policy…' }],
  ['revoking a file', fileRevoked(), null, { role: 'status', name: `Revoked ${'ab'.repeat(16)}.` }],
  ['retiring a key', keyRetired(), null, { role: 'status', name: `Key ${'1'.repeat(16)}… is retired.` }],
  ['deleting a policy', policyDeleted(), null, { role: 'status', name: 'Policy ir is deleted.' }],
  ['removing an administrator', adminRemoved(), null, { role: 'status', name: 'admin-2 is no longer an administrator.' }],
  ['answering the last request', lastRequestAnswered(), null, {
    role: 'status', name: 'Approved.', description: 'bob@example.com wants to open plans.pdf',
  }],
  ['adding an administrator', adminAdded(),
    async (page) => {
      await page.getByPlaceholder('their user ID at your company sign-in').fill('new-admin');
      await page.getByRole('button', { name: 'Add administrator' }).click();
    },
    { role: 'status', name: 'new-admin is now an administrator.' }],
  ['an audit filter that finds nothing', auditFiltered(),
    async (page) => {
      const filter = page.getByLabel('Show', { exact: true });
      await filter.focus();
      await filter.fill('replay detected');
    },
    { role: 'combobox', name: 'Show', description: 'Nothing matches: the audit trail has no replay detected events.' }],
  ['"Change folder…"', folderChanged(),
    (page) => page.getByRole('button', { name: 'Change folder…' }).click(),
    { role: 'region', name: 'Opened files', description: /^Saved to \/home\/ada\/Elsewhere/ }],
  ['the suspended screen', {
    handlers: { account: () => { throw uiError('suspended', 'your TUQ account is suspended', { exit_code: 1 }); } },
  }, async () => {},
  { role: 'alert', name: 'Your TUQ account is suspended', description: /^You can't send or open files/ }],
  ['a view-only file this computer cannot show', viewOnlyHere, async () => {},
    { role: 'alert', name: "This computer can't show view-only files: it can't block screenshots. Open the file on a Mac or a Windows computer." }],
  ['asking to keep a copy of a view-only file', copyAsked(),
    (page) => page.getByRole('button', { name: 'Ask to keep a copy' }).click(),
    { role: 'status', name: 'Waiting for the sender to answer…' }],
  ['a page loaded again after its web process ended', { path: '/index.html?restored=crashed', handlers: { state: baseState() } },
    async () => {},
    { role: 'alert', name: 'This window was reloaded', description: /^Its page stopped unexpectedly, so it was loaded again\./ }],
  ['"Open another file" after a refused file', fileHanded({ expired: true }),
    (page) => page.getByRole('button', { name: 'Open another file' }).click(), startPageSaid],
  ['"Cancel" on the confirm page', fileHanded({}),
    (page) => page.getByRole('button', { name: 'Cancel' }).click(), startPageSaid],
  ['a route change', { handlers: { state: baseState() } },
    (page) => page.locator('nav').getByRole('button', { name: 'Open' }).click(),
    { role: 'region', name: 'Open a secure file', description: /^Double-click any \.tuq file/ }],
];

test('after each action the focus is on what shows its outcome, and it is said', async () => {
  for (const [what, setup, act, said] of cases) {
    const fake = await openPage({ path: setup.path, handlers: setup.handlers });
    const page = fake.page;
    await (setup.ready ? setup.ready(page) : started(fake));
    await setup.open?.(page);
    await (act ?? setup.act)(page);
    await untilSaid(fake, said, what);
    await fake.close();
  }
});

// The main window on a 1366 x 768 screen at 200 %.
const SCALED_SCREEN = { width: 683, height: 316 };

test('on a small window, what takes the focus is brought into view, a tall block from its title', async () => {
  const policies = Object.fromEntries(['alpha', 'beta', 'everyone', 'gamma', 'legal'].map((name) => [name, { allow_groups: [name] }]));
  const setup = adminTab('Policies', { policies: () => ({ ...policies }) });
  const fake = await openPage({ handlers: setup.handlers, viewport: SCALED_SCREEN });
  const page = fake.page;
  await started(fake);
  await setup.open(page);
  await page.getByRole('button', { name: 'Edit everyone' }).click();
  await page.getByRole('heading', { name: 'Edit everyone' }).waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();
  await untilSaid(fake, { role: 'button', name: 'Edit everyone' }, 'the editor closed');
  const box = await page.evaluate(() => {
    const { top, bottom } = document.activeElement.getBoundingClientRect();
    return { top, bottom, height: window.innerHeight };
  });
  assert.ok(box.top >= 0 && box.bottom <= box.height, `the focused button lies at ${box.top}..${box.bottom} of ${box.height}`);
  // A block taller than the window shows its title when it takes the focus.
  await page.evaluate(async () => {
    const { focusOn } = await import('/assets/screens/common.js');
    const { panel, el } = await import('/assets/components.js');
    const lines = Array.from({ length: 40 }, (_, i) => el('p', {}, `Line ${i + 1}`));
    const tall = panel('ok', 'A tall result', lines, { role: 'status' });
    document.querySelector('main').append(tall);
    window.scrollTo(0, 0);
    focusOn(tall);
  });
  const [title, height] = await page.evaluate(() => [document.activeElement.querySelector('h3').getBoundingClientRect().top,
    document.activeElement.getBoundingClientRect().height]);
  assert.ok(height > SCALED_SCREEN.height, `the block is ${height} px tall`);
  assert.ok(title >= 0 && title < SCALED_SCREEN.height / 2, `the title is at ${title}`);
  await fake.close();
});
