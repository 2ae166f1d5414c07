// Screenshots of every screen in the light and the dark scheme, saved under
// build/artifacts/ for people to look at. Each screen must also draw without
// a script error or a policy refusal.
import { test } from 'node:test';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  artifactsDir, assertClean, assertReflows, baseState, Bytes, companyState, openPage, screenshot, settled, unconfigured, useBrowser,
} from './harness.mjs';

useBrowser();

const ID = 'ab'.repeat(16);
const fileInfo = {
  artifact_id: ID, sender_org: 'acme', sender_name: 'Acme Labs', recipient_org: 'example-corp', recipients: ['example-corp'],
  my_org: 'example-corp', for_you: true, expired: false, created_at: 1760000000, expires_at: 1790000000, policy: 'incident-response',
  service_id: 'svc', protection: 'maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)', post_quantum: true, suite_id: 4, view_only: false,
};
const sent = {
  artifact_id: ID, sender: 'me', sender_email: 'ada@example.com', created_at: 1760000000, signed_expires_at: null,
  rules: { require_approval: true, one_time: true, expires_at: null, view_only: true, allow_share_requests: false },
  signed_view_only: true, revoked_at: null, file_name: 'plans.pdf',
  recipients: [{ account: 'a1', email: 'bob@example.com', state: 'opened', requested_at: null, opened_at: 1760003600 },
    { account: 'a2', email: 'carol@example.com', state: 'requested', requested_at: 1760003600, opened_at: null }],
};
const overview = {
  org: {
    org_id: 'example-corp', display_name: 'Example Corp', domain: 'example.com', verified_at: 1750000000,
    idp_issuer: 'https://login.example.com', idp_client_id: 'tuq-desktop', key_agent_url: 'https://agent.example.com',
    admins: [{ subject: 'admin-1', added_at: 1750000000 }, { subject: 'admin-2', added_at: 1755000000 }],
    keys: [{ key_id: '1'.repeat(32), kind: 'ed25519-mldsa87-slhdsa', status: 'active', created_at: 1750000000 },
      { key_id: '2'.repeat(32), kind: 'mlkem1024-p384', status: 'active', created_at: 1750000000 },
      { key_id: '3'.repeat(32), kind: 'x25519', status: 'retired', created_at: 1740000000 }],
  },
  agent: { url: 'https://agent.example.com', reachable: true, error: null, key_ids: ['2'.repeat(32)] },
  this_computer_key: '1'.repeat(32), signing_key_problem: null, pending_encryption_key: null,
};

function page(width, height) {
  const bytes = Buffer.alloc(8 + width * height * 4);
  bytes.writeUInt32LE(width, 0);
  bytes.writeUInt32LE(height, 4);
  for (let i = 8; i < bytes.length; i += 4) {
    const y = Math.floor((i - 8) / 4 / width);
    const shade = y % 40 < 2 ? 200 : 255;
    bytes[i] = shade; bytes[i + 1] = shade; bytes[i + 2] = shade; bytes[i + 3] = 255;
  }
  return new Bytes(bytes);
}

// [name, options, steps to reach the screen]
const screens = [
  ['welcome', { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [{ name: 'Google', issuer: 'g' }] } }, async () => {}],
  ['setup', { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } },
    async (p) => p.getByRole('button', { name: 'Company or test server setup' }).click()],
  ['open-confirm', { state: companyState(), take_pending: ['/home/bob/report.pdf.tuq'], status: fileInfo },
    async (p) => p.getByRole('button', { name: 'Open securely' }).waitFor()],
  ['open-result', {
    state: companyState(), take_pending: ['/home/bob/report.pdf.tuq'], status: fileInfo,
    open: { path: '/home/bob/TUQ/report.pdf', name: 'report.pdf', is_folder: false, size: 48211, sender_org: 'acme', artifact_id: ID, classification: 'TLP:AMBER', description: 'Q3 figures', can_open: true },
  }, async (p) => { await p.getByRole('button', { name: 'Open securely' }).click(); await p.getByRole('heading', { name: 'File opened' }).waitFor(); }],
  ['open-error', { state: companyState(), take_pending: ['/home/bob/report.pdf.tuq'], status: { ...fileInfo, for_you: false, recipient_org: 'globex' } },
    async (p) => p.getByRole('heading', { name: "This file wasn't sent to your organization" }).waitFor()],
  ['send-personal', { state: baseState(), lookup: ({ email }) => { if (email.startsWith('x')) throw { kind: 'config', message: 'bad' }; return { account: 'a', email }; } },
    async (p) => { await p.getByLabel('Email addresses').fill('bob@example.com xyz '); }],
  ['send-org', { state: companyState({ prefs: { ...companyState().prefs, recent_recipients: ['acme', 'globex'] } }) },
    async (p) => p.locator('nav').getByRole('button', { name: 'Protect & send' }).click()],
  ['history', { state: baseState(), history: { sent: [sent, { ...sent, file_name: null, revoked_at: 1 }], received: [] } },
    async (p) => p.locator('nav').getByRole('button', { name: 'History' }).click()],
  ['file', { state: baseState(), history: { sent: [sent], received: [] }, file: sent },
    async (p) => { await p.locator('nav').getByRole('button', { name: 'History' }).click(); await p.locator('.list-row').first().click(); await p.getByRole('heading', { name: 'People' }).waitFor(); }],
  ['requests', {
    state: baseState(),
    requests: [{ kind: 'open', request_id: '1'.repeat(32), artifact_id: ID, requester: 'a', requester_email: 'bob@example.com', requested_at: 1760000000, expires_at: 1760086400, file_name: 'plans.pdf' }],
  }, async (p) => p.locator('nav').getByRole('button', { name: 'Requests' }).click()],
  ['admin-keys', { state: companyState(), whoami: { sub: 'admin-1', email: 'admin@example.com', expires_at: 1900000000 }, admin_overview: overview },
    async (p) => { await p.locator('nav').getByRole('button', { name: 'Admin' }).click(); await p.getByRole('tab', { name: 'Keys' }).click(); await p.getByRole('heading', { name: 'Registered keys' }).waitFor(); }],
  ['settings-personal', { state: baseState({ updates_available: true }) },
    async (p) => { await p.locator('nav').getByRole('button', { name: 'Settings' }).click(); await p.getByText('Signed in with').waitFor(); }],
  ['suspended', { state: baseState(), account: () => { throw { kind: 'suspended', message: 'suspended', deny_reason: null, exit_code: 1, path: null }; } },
    async (p) => p.getByRole('button', { name: 'Check again' }).waitFor()],
  ['viewer', {
    path: '/viewer.html?id=1', view_info: { file_name: 'plans.pdf', sender: 'Ada Lovelace <ada@example.com>', pages: [[612, 792], [612, 792]] },
    view_page: ({ width }) => page(width, Math.round((width * 792) / 612)), view_share: { state: 'not_requested' },
  }, async (p) => p.getByText('Page 1 of 2').waitFor()],
];

test('screens in light and dark', async () => {
  mkdirSync(artifactsDir, { recursive: true });
  for (const [name, { path, ...handlers }, reach] of screens) {
    for (const colorScheme of ['light', 'dark']) {
      const fake = await openPage({ path, handlers, colorScheme });
      await fake.page.locator('h1, h3, .viewer-bar').first().waitFor();
      await reach(fake.page);
      await settled(fake, name);
      await screenshot(fake.page, { path: join(artifactsDir, `ui-${name}-${colorScheme}.png`), fullPage: true });
      if (colorScheme === 'light') await assertReflows(fake, name);
      assertClean(fake);
      // Closing checks the screen for accessibility faults in both schemes.
      await fake.close({ checked: colorScheme === 'light' });
    }
  }
});
