// Send screens: the personal form (addresses, rules, view check) and the
// organisation form (recipient check, options), with their results.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertAccessible, assertClean, assertReflows, baseState, companyState, deferred, focused, openPage, settled, started,
  uiError, until, untilSaid, useBrowser,
} from './harness.mjs';

useBrowser();

const chips = (fake) => fake.page.locator('.chip:not(.chip-button)').evaluateAll(
  (nodes) => nodes.map((n) => [n.querySelector('.chip-text').firstChild.textContent, n.title, n.classList.contains('is-bad')]));

async function personal(handlers = {}) {
  const fake = await openPage({ handlers: { state: baseState(), ...handlers } });
  await fake.page.getByRole('heading', { name: 'Send securely' }).waitFor();
  return fake;
}

test('addresses: splitting, duplicates, lookups and their outcomes', async () => {
  const outcomes = {
    'ok@example.com': () => ({ account: 'acct-ok', email: 'ok@example.com' }),
    'nobody@example.com': () => { throw uiError('invalid', "nobody@example.com doesn't have a TUQ account yet"); },
    'not-an-address': () => { throw uiError('config', 'configuration error: invalid email'); },
    'down@example.com': () => { throw uiError('unavailable', 'TUQ service unavailable: timed out', { exit_code: 3 }); },
  };
  const fake = await personal({ lookup: ({ email }) => outcomes[email]() });
  const field = fake.page.getByLabel('Email addresses');
  await field.fill('ok@example.com, nobody@example.com;not-an-address\ndown@example.com');
  await until(async () => (await chips(fake)).every(([, title]) => title !== 'Checking…'), 'lookups');
  assert.deepEqual(await chips(fake), [
    ['ok@example.com', 'Verified account', false],
    ['nobody@example.com', "nobody@example.com doesn't have a TUQ account yet", true],
    ['not-an-address', 'Not an email address', true],
    ['down@example.com', "Couldn't check right now", true],
  ]);
  assert.equal(await field.inputValue(), '');
  await field.fill('OK@Example.com ');
  assert.equal((await chips(fake)).length, 4, 'an address already in the list in another case adds nothing');
  assert.equal(fake.callsOf('lookup').length, 4);
  await field.fill('');
  await field.press('Backspace');
  assert.equal((await chips(fake)).length, 3);
  await fake.page.getByRole('button', { name: 'Remove nobody@example.com' }).click();
  assert.deepEqual((await chips(fake)).map(([a]) => a), ['ok@example.com', 'not-an-address']);
  assertClean(fake);
  await fake.close();
});

test('a suspended account marks the address and shows the banner once', async () => {
  const fake = await personal({
    lookup: () => { throw uiError('suspended', 'your TUQ account is suspended', { exit_code: 1 }); },
  });
  await fake.page.getByLabel('Email addresses').fill('a@example.com b@example.com ');
  await until(async () => (await chips(fake)).every(([, t]) => t === "Couldn't check: your own account is suspended"), 'lookups');
  assert.equal(await fake.page.getByRole('heading', { name: 'Your TUQ account is suspended' }).count(), 1);
  await fake.close();
});

test('missing steps are one sentence', async () => {
  const fake = await personal({ lookup: () => { throw uiError('config', 'bad'); }, pick: '/home/ada/plans.pdf' });
  const send = fake.page.getByRole('button', { name: 'Encrypt and send' });
  await send.click();
  await fake.page.getByText('To continue, choose a file or folder, add at least one email address.').waitFor();
  await fake.page.getByLabel('Email addresses').fill('bad');
  await fake.page.getByLabel('Email addresses').press('Enter');
  await fake.page.locator('.chip.is-bad').waitFor();
  await send.click();
  await fake.page.getByText('To continue, choose a file or folder, remove the addresses with a problem.').waitFor();
  assert.equal(fake.callsOf('send_personal').length, 0);
  // The steps taken leave the sentence, and it goes with the last one.
  await fake.page.getByRole('button', { name: 'Remove bad' }).click();
  await fake.page.getByText('To continue, choose a file or folder, add at least one email address.').waitFor();
  assert.equal(await fake.page.locator('.msg li').count(), 0, 'no address is listed as wrong');
  await fake.page.getByLabel('Email addresses').fill('ok@example.com');
  fake.handlers.lookup = ({ email }) => ({ account: 'a', email });
  await fake.page.getByLabel('Email addresses').press('Enter');
  await fake.page.getByText('To continue, choose a file or folder.').waitFor();
  await fake.page.getByRole('button', { name: 'Choose file…' }).click();
  await fake.page.getByText('To continue', { exact: false }).waitFor({ state: 'detached' });
  assert.equal(await fake.page.locator('.msg').first().innerText(), '');
  await fake.close();
});

test('an address half typed stays typed across another screen and back', async () => {
  const fake = await personal({ lookup: ({ email }) => ({ account: 'a', email }), history: [] });
  const page = fake.page;
  const field = page.getByLabel('Email addresses');
  await field.pressSequentially('bob@exa');
  await page.locator('nav').getByRole('button', { name: 'History' }).click();
  await page.getByRole('heading', { name: 'History' }).waitFor();
  await page.locator('nav').getByRole('button', { name: 'Send' }).click();
  await page.getByRole('heading', { name: 'Send securely' }).waitFor();
  assert.equal(await field.inputValue(), 'bob@exa');
  assert.deepEqual(await chips(fake), []);
  assert.equal(fake.callsOf('lookup').length, 0, 'nothing half typed is looked up');
  // Finished and left for another control of the form, it is added.
  await field.press('End');
  await field.pressSequentially('mple.com');
  await field.press('Tab');
  await until(async () => (await chips(fake)).length === 1, 'the address added');
  assert.deepEqual(fake.callsOf('lookup'), [{ email: 'bob@example.com' }]);
  await fake.close();
});

test('two refused addresses are said as two sentences, each its own', async () => {
  const fake = await personal({
    lookup: ({ email }) => {
      if (email.startsWith('x')) throw uiError('config', 'bad');
      throw uiError('invalid', `${email} doesn't have a TUQ account yet`);
    },
  });
  await fake.page.getByLabel('Email addresses').fill('ann@example.com nobody@example.com x ');
  await until(async () => (await fake.page.locator('.chip.is-bad').count()) === 3, 'lookups');
  await fake.page.getByRole('button', { name: 'Encrypt and send' }).click();
  const said = await untilSaid(fake, { role: 'alert', name: 'To continue, choose a file or folder, remove the addresses with a problem.' }, 'the missing steps');
  assert.equal(said.description, "ann@example.com doesn't have a TUQ account yet. "
    + "nobody@example.com doesn't have a TUQ account yet. x: Not an email address.");
  await fake.close();
});

test('view check: the newest answer counts, and the copy-request toggle follows view only', async () => {
  const first = deferred();
  const files = ['/home/ada/big.docx', '/home/ada/slides.pptx'];
  const fake = await personal({
    pick: () => files.shift(),
    view_check: ({ path }) => (path.endsWith('big.docx') ? first.promise : { ok: true, office: true, reason: null }),
  });
  const page = fake.page;
  const viewOnly = page.getByLabel('View only');
  assert.equal(await viewOnly.isDisabled(), true);
  assert.match(await page.locator('.check:has-text("View only")').innerText(), /Choose a file first\./);
  await page.getByRole('button', { name: 'Choose file…' }).click();
  await page.getByText('Selected: big.docx', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Choose file…' }).click();
  await page.getByText('Selected: slides.pptx', { exact: true }).waitFor();
  await until(async () => !(await viewOnly.isDisabled()), 'second check');
  // The first check, which no one waits for now, is stopped; the second is not.
  const [firstWork, secondWork] = fake.callsOf('view_check').map((a) => a.work);
  assert.match(firstWork, /^check-[0-9a-f]{24}$/);
  assert.notEqual(firstWork, secondWork);
  assert.deepEqual(fake.callsOf('cancel_open').map((a) => a.work), [firstWork]);
  first.resolve({ ok: false, office: false, reason: 'this file is too large to be view-only' });
  await settled(fake, 'the late first answer');
  assert.equal(await viewOnly.isDisabled(), false, 'the late first answer is dropped');
  assert.match(await page.locator('.check:has-text("View only")').innerText(), /It's turned into a PDF on this computer for viewing/);

  const copy = page.getByLabel('Let them ask to keep a copy');
  assert.equal(await copy.isVisible(), false);
  await viewOnly.check();
  await copy.check();
  await page.getByText("With one-time on, someone who has viewed the file once can't save a copy afterwards").waitFor();
  await viewOnly.uncheck();
  assert.equal(await copy.isVisible(), false);
  assert.equal(await copy.isChecked(), false);
  assert.equal(await page.locator('.note-warn').count(), 0);
  await fake.close();
});

test('view check outcomes', async () => {
  const rows = [
    [{ ok: true, office: false, reason: null }, "They view it in this app but can't save, copy or print it.", false],
    // The reasons are the service's phrases; shown alone they are sentences.
    [{ ok: false, office: false, reason: 'only a single file can be view-only, not a folder' }, 'Only a single file can be view-only, not a folder.', true],
    [{ ok: false, office: false, reason: 'view-only works for PDF, images (PNG, JPEG, GIF, WebP), plain text and Office files. Convert this one to PDF first, or send it normally.' },
      'View-only works for PDF, images (PNG, JPEG, GIF, WebP), plain text and Office files. Convert this one to PDF first, or send it normally.', true],
    [{ ok: false, office: false, reason: "this file can't be shown: damaged or password-protected PDF" },
      "This file can't be shown: damaged or password-protected PDF.", true],
    [{ ok: false, office: false, reason: null }, "This file can't be sent view-only.", true],
    [() => { throw uiError('other', 'x'); }, "This file can't be checked right now.", true],
  ];
  for (const [answer, hint, disabled] of rows) {
    const fake = await personal({ pick: '/home/ada/file.pdf', view_check: answer });
    await fake.page.getByRole('button', { name: 'Choose file…' }).click();
    await until(async () => (await fake.page.locator('.check:has-text("View only") .check-hint').innerText()) === hint, hint);
    assert.equal(await fake.page.getByLabel('View only').isDisabled(), disabled, hint);
    await fake.close();
  }
});

test('view check of a long file: its pages counted as they are drawn, and stopped when the screen is left', async () => {
  const answer = deferred();
  const fake = await personal({ pick: '/home/ada/scans.pdf', view_check: () => answer.promise, history: { sent: [], received: [] } });
  const page = fake.page;
  const hint = page.locator('.check:has-text("View only") .check-hint');
  await page.getByRole('button', { name: 'Choose file…' }).click();
  await until(async () => (await hint.innerText()) === 'Checking…', 'the check started');
  const [{ work }] = fake.callsOf('view_check');
  // Only the check's own count is shown: another check's is not.
  await fake.emit('view-check-progress', { work: 'check-0', checked: 3, pages: 9 });
  await fake.emit('view-check-progress', { work, checked: 120, pages: 1900 });
  await until(async () => (await hint.innerText()) === 'Checking the pages, 120 of 1900…', 'the count');
  await fake.emit('view-check-progress', { work, checked: 1300, pages: 1900 });
  await until(async () => (await hint.innerText()) === 'Checking the pages, 1300 of 1900…', 'the count moved on');
  assert.equal(await page.getByLabel('View only').isDisabled(), true);
  assert.deepEqual(fake.callsOf('cancel_open'), []);
  await assertAccessible(fake, 'a check counting its pages');

  await page.getByRole('button', { name: 'History' }).click();
  await until(() => fake.callsOf('cancel_open').length === 1, 'the check stopped');
  assert.deepEqual(fake.callsOf('cancel_open'), [{ work }]);
  answer.resolve({ ok: false, office: false, reason: "the check of this file's pages was stopped" });
  await settled(fake, 'the stopped check\'s answer');
  assertClean(fake);
  await fake.close({ checked: false });
});

test('personal send: request, result and its buttons', async () => {
  const fake = await personal({
    pick: '/home/ada/plans.pdf',
    view_check: { ok: true, office: false, reason: null },
    lookup: ({ email }) => ({ account: `acct-${email}`, email }),
    send_personal: (args) => ({
      path: '/home/ada/plans.pdf.tuq', artifact_id: 'cd'.repeat(16),
      recipients: args.req.to.map((email) => ({ email })),
      rules: { require_approval: args.req.require_approval, one_time: args.req.one_time, view_only: args.req.view_only, allow_share_requests: args.req.allow_share_requests },
      expires_at: args.req.expires_at, protection: 'maximum',
    }),
    file: () => new Promise(() => {}),
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Choose file…' }).click();
  await until(async () => !(await page.getByLabel('View only').isDisabled()), 'view check');
  await page.getByLabel('Email addresses').fill('bob@example.com');
  await page.getByLabel('One-time').uncheck();
  await page.getByLabel('View only').check();
  await page.getByLabel('Let them ask to keep a copy').check();
  await page.getByLabel('Stops opening after').fill('7 days');
  await page.getByLabel('Email addresses').fill('carol@example.com');
  const before = Math.floor(Date.now() / 1000);
  await page.getByRole('button', { name: 'Encrypt and send' }).click();
  await page.getByRole('heading', { name: 'Encrypted and ready to share' }).waitFor();
  const req = fake.callsOf('send_personal')[0].req;
  assert.deepEqual(Object.keys(req), ['input', 'to', 'require_approval', 'one_time', 'expires_at', 'view_only', 'allow_share_requests']);
  assert.deepEqual(req.to, ['bob@example.com', 'carol@example.com']);
  assert.equal(req.require_approval, true);
  assert.equal(req.one_time, false);
  assert.equal(req.view_only, true);
  assert.equal(req.allow_share_requests, true);
  assert.ok(req.expires_at >= before + 604800 && req.expires_at <= before + 604810);
  await untilSaid(fake, { role: 'region', name: 'Encrypted and ready to share', description: /^File plans\.pdf\.tuq For bob@example\.com/ },
    'the result takes the focus');
  await assertAccessible(fake, 'the send result');
  await assertReflows(fake, 'the send result');
  const text = await page.locator('.panel').innerText();
  assert.match(text, /For\s+bob@example\.com, carol@example\.com/);
  assert.match(text, /View only\s+Yes, they can ask to keep a copy/);
  assert.match(text, /Now share plans\.pdf\.tuq any way you like: email, chat, a USB stick\. It's useless to anyone but bob@example\.com, carol@example\.com, and you can change the rules or revoke it from History\./);
  assert.deepEqual(await page.locator('.panel .actions button').allInnerTexts(), ['Show in folder', 'See it in History', 'Send another']);
  await page.getByRole('button', { name: 'See it in History' }).click();
  await until(() => fake.callsOf('file').length === 1, 'file route');
  assert.deepEqual(fake.callsOf('file'), [{ artifactId: 'cd'.repeat(16) }]);
  assertClean(fake);
  await fake.close();
});

test('personal send with the defaults and a failure', async () => {
  const fake = await personal({
    lookup: ({ email }) => ({ account: 'a', email }),
    send_personal: () => { throw uiError('not_confirmed', 'not confirmed: confirm it\'s you to continue'); },
  });
  await started(fake);
  await fake.emit('drag-drop', { type: 'drop', paths: ['/home/ada/folder'] });
  await fake.page.getByText('Selected: folder', { exact: true }).waitFor();
  await fake.page.getByLabel('Email addresses').fill('bob@example.com');
  await fake.page.getByRole('button', { name: 'Encrypt and send' }).click();
  await fake.page.getByRole('heading', { name: 'Not confirmed' }).waitFor();
  const req = fake.callsOf('send_personal')[0].req;
  assert.deepEqual([req.require_approval, req.one_time, req.expires_at, req.view_only, req.allow_share_requests], [true, true, null, false, false]);
  assert.equal(await fake.page.getByLabel('Email addresses').count(), 1, 'the form stays filled');
  await fake.close();
});

test('"Send a new copy…" pre-fills the addresses', async () => {
  const fake = await openPage({
    handlers: {
      state: baseState(),
      lookup: ({ email }) => ({ account: 'a', email }),
      file: {
        artifact_id: 'ef'.repeat(16), file_name: 'x.pdf', created_at: 1, signed_expires_at: null, signed_view_only: false,
        revoked_at: null, rules: {}, recipients: [{ account: 'a1', email: 'bob@example.com', state: 'opened' }, { account: 'a2', email: null, state: 'not_opened' }],
      },
      history: { sent: [{ artifact_id: 'ef'.repeat(16), file_name: 'x.pdf', created_at: 1, rules: {}, recipients: [] }], received: [] },
    },
  });
  await fake.page.getByRole('button', { name: 'History' }).click();
  await fake.page.getByRole('button', { name: /x\.pdf/ }).click();
  await fake.page.getByRole('button', { name: 'Send a new copy…' }).click();
  await fake.page.getByRole('heading', { name: 'Send securely' }).waitFor();
  assert.deepEqual((await chips(fake)).map(([a]) => a), ['bob@example.com']);
  await fake.close();
});

async function company(handlers = {}, prefs = {}) {
  const state = companyState({ prefs: { ...companyState().prefs, ...prefs } });
  const fake = await openPage({ handlers: { state, ...handlers } });
  await fake.page.getByRole('button', { name: 'Protect & send' }).click();
  await fake.page.getByRole('heading', { name: 'Protect & send' }).waitFor();
  return fake;
}

test('recipient check -> what the form shows', async () => {
  const rows = [
    [{ org_id: 'acme', display_name: 'Acme Labs', domain: 'acme.example', can_receive: true }, 'Acme Labs · acme.example · verified by the registry'],
    [{ org_id: 'acme', display_name: 'Acme Labs', domain: 'acme.example', can_receive: false }, "Acme Labs is registered but can't receive files yet (no key agent)."],
    [() => { throw uiError('unavailable', 'TUQ service unavailable: x', { exit_code: 3 }); }, "Can't reach the TUQ service. Try again."],
    [() => { throw uiError('unavailable', 'TUQ service unavailable: x', { exit_code: 3, server: 'service', host: 'tuq.example.com' }); },
      "Can't reach the TUQ service at tuq.example.com. Try again."],
    [() => { throw uiError('other', 'registry record signature invalid'); }, 'No verified organization "acme".'],
  ];
  for (const [answer, shown] of rows) {
    const fake = await company({ recipient: answer });
    await fake.page.getByLabel('Organization ID').fill('  acme ');
    await fake.page.getByLabel('Organization ID').press('Enter');
    await fake.page.getByText(shown, { exact: true }).waitFor();
    assert.deepEqual(fake.callsOf('recipient')[0], { org: 'acme' });
    await fake.close();
  }
});

// Tab out of the field checks it; the focus stays where Tab went (Check),
// which is told what the check found, and the field is described by it.
test('recipient check on leaving the field -> said where the focus went', async () => {
  const rows = [
    [{ org_id: 'acme', display_name: 'Acme Labs', domain: 'acme.example', can_receive: true },
      'Acme Labs · acme.example · verified by the registry', null],
    [() => { throw uiError('other', 'registry record signature invalid'); }, 'No verified organization "acme".', 'true'],
  ];
  for (const [answer, shown, invalid] of rows) {
    const answered = deferred();
    const fake = await company({ recipient: async () => { await answered.promise; return typeof answer === 'function' ? answer() : answer; } });
    const orgField = fake.page.getByLabel('Organization ID');
    await orgField.fill('acme');
    await orgField.press('Tab');
    await until(async () => fake.callsOf('recipient').length === 1, 'the check');
    assert.equal(await focused(fake), 'button:Check', 'Tab reaches Check, which is not made busy');
    answered.resolve();
    await fake.page.getByText(shown, { exact: true }).waitFor();
    await untilSaid(fake, { role: 'button', name: 'Check', description: shown }, shown);
    assert.equal(await orgField.getAttribute('aria-invalid'), invalid);
    const description = await orgField.evaluate((node) => node.getAttribute('aria-describedby').split(' ')
      .map((id) => document.getElementById(id)?.textContent).join(' '));
    assert.ok(description.includes(shown), `the field is described by "${description}"`);
    await fake.close();
  }
});

test('organisation send: missing steps, request, result', async () => {
  const fake = await company({
    recipient: ({ org }) => ({ org_id: org, display_name: org === 'acme' ? 'Acme Labs' : 'Globex', domain: `${org}.example`, can_receive: org === 'acme' }),
    pick: ({ kind }) => (kind === 'send_file' ? '/home/bob/report.pdf' : '/home/bob/keys/other.sign.key'),
    send: ({ req }) => ({
      path: `${req.input}.tuq`, artifact_id: 'ab'.repeat(16), sender_org: 'example-corp', recipient_org: req.recipient,
      service_id: 'svc', policy: req.policy, expires_at: req.expires_at, signing_key_id: 'k', registered: req.register, protection: 'maximum',
    }),
  }, { recent_recipients: ['acme', 'globex'], signing_key: `keychain:example-corp/${'9'.repeat(32)}`, last_policy: 'legal' });
  const page = fake.page;
  assert.equal(await page.getByText(`This computer's keychain key (${'9'.repeat(12)}…)`).count(), 1);
  assert.equal(await page.getByLabel('Recipient policy', { exact: true }).inputValue(), 'legal');
  await page.getByLabel('Recipient policy', { exact: true }).fill('  ');
  await page.getByRole('button', { name: 'Protect file' }).click();
  await page.getByText('To continue, choose a file or folder, choose a verified recipient organization, enter the recipient policy.').waitFor();
  // Each recent organisation is a button named as the row shows it.
  await page.getByRole('button', { name: 'Recent: globex', exact: true }).click();
  await page.getByText("Globex is registered but can't receive files yet (no key agent).").waitFor();
  await page.getByRole('button', { name: 'Recent: acme', exact: true }).click();
  await page.getByText('Acme Labs · acme.example · verified by the registry').waitFor();
  await page.getByRole('button', { name: 'Choose file…' }).click();
  await page.getByText('Selected: report.pdf', { exact: true }).waitFor();
  await page.getByLabel('Recipient policy', { exact: true }).fill(' incident-response ');
  await page.getByLabel('Note').fill('   ');
  await page.getByLabel('Expires after').fill('Never');
  await page.getByRole('button', { name: 'Protect file' }).click();
  await page.getByRole('heading', { name: 'Protected and ready to send' }).waitFor();
  const req = fake.callsOf('send')[0].req;
  assert.deepEqual(req, {
    input: '/home/bob/report.pdf', recipient: 'acme', policy: 'incident-response', expires_at: null,
    classification: null, description: null, signing_key: `keychain:example-corp/${'9'.repeat(32)}`, register: false,
  });
  const text = await page.locator('.panel').innerText();
  assert.match(text, /For\s+Acme Labs \(acme\)/);
  assert.match(text, /Recorded with service\s+No/);
  assert.match(text, /Send report\.pdf\.tuq any way you like: email, chat or a file share\. Only people at Acme Labs whom their policy allows can open it, after signing in\./);
  assert.ok(fake.callsOf('state').length >= 2, 'the state is read again after sending');
  assertClean(fake);
  await fake.close();
});

test('organisation send: key file, classification, note, register', async () => {
  const fake = await company({
    recipient: { org_id: 'acme', display_name: 'Acme', domain: 'acme.example', can_receive: true },
    pick: ({ kind }) => (kind === 'send_folder' ? '/home/bob/dir' : '/home/bob/keys/mine.sign.key'),
    send: () => { throw uiError('not_logged_in', 'not logged in (run `tuq login`)'); },
  });
  const page = fake.page;
  assert.equal(await page.getByText('No key chosen').count(), 1);
  await page.getByRole('button', { name: 'Choose folder…' }).click();
  await page.getByRole('button', { name: 'Choose…' }).click();
  await page.getByText('/home/bob/keys/mine.sign.key', { exact: true }).waitFor();
  await untilSaid(fake, { role: 'button', name: 'Choose…', description: '/home/bob/keys/mine.sign.key' }, 'the chosen key, from its button');
  await page.getByLabel('Organization ID').fill('acme');
  await page.getByRole('button', { name: 'Check' }).click();
  await page.getByText('Acme · acme.example · verified by the registry').waitFor();
  await page.getByLabel('Recipient policy', { exact: true }).fill('legal');
  await page.getByLabel('Classification').fill('TLP:AMBER+STRICT');
  await page.getByLabel('Note').fill(' quarterly numbers ');
  await page.getByLabel('Record this file with the TUQ service (needs administrator sign-in on the Admin page)').check();
  await page.getByRole('button', { name: 'Protect file' }).click();
  await page.getByRole('heading', { name: 'Administrator sign-in needed' }).waitFor();
  // Away from the Admin page, the refusal says where to sign in.
  await page.getByText('Sign in on the Admin page first, then try again.').waitFor();
  const req = fake.callsOf('send')[0].req;
  assert.equal(req.input, '/home/bob/dir');
  assert.equal(req.classification, 'TLP:AMBER+STRICT');
  assert.equal(req.description, 'quarterly numbers');
  assert.equal(req.signing_key, '/home/bob/keys/mine.sign.key');
  assert.equal(req.register, true);
  const expires = req.expires_at - Math.floor(Date.now() / 1000);
  assert.ok(expires > 604700 && expires <= 604800, 'the default expiry is 7 days');
  await fake.close();
});

test('addresses say in words whether they were found; the field is named by its caption alone', async () => {
  const fake = await personal({
    lookup: ({ email }) => {
      if (email.startsWith('ok')) return { account: 'a', email };
      throw uiError('invalid', `${email} doesn't have a TUQ account yet`);
    },
  });
  const page = fake.page;
  const field = page.getByRole('textbox', { name: 'Email addresses', exact: true });
  await field.fill('ok@example.com nobody@example.com ');
  await until(async () => (await page.locator('.chip .spinner').count()) === 0, 'lookups');
  // What a screen reader reads of each chip: the icons are hidden from it.
  assert.deepEqual(await page.locator('.chip').evaluateAll((nodes) => nodes.map((n) => [...n.childNodes]
    .filter((c) => c.getAttribute?.('aria-hidden') !== 'true' && c.tagName !== 'BUTTON').map((c) => c.textContent).join(''))), [
    'ok@example.com (Verified account)',
    "nobody@example.com (nobody@example.com doesn't have a TUQ account yet)",
  ]);
  assert.equal(await field.getAttribute('aria-describedby') !== null, true);
  await assertAccessible(fake, 'addresses with a problem');
  await page.getByRole('button', { name: 'Encrypt and send' }).click();
  await page.getByText('remove the addresses with a problem').waitFor();
  assert.deepEqual(await page.locator('.msg li').allInnerTexts(), ["nobody@example.com doesn't have a TUQ account yet."]);
  // The e-mail box shows where the focus is.
  await field.focus();
  assert.notEqual(await page.locator('.chips').evaluate((n) => getComputedStyle(n).outlineStyle), 'none');
  await assertReflows(fake, 'the personal send form');
  await fake.close();
});

test("an address's check is said from the field, which keeps the focus for the next one", async () => {
  const answers = { 'bob@example.com': deferred(), 'nobody@example.com': deferred() };
  const fake = await personal({ lookup: ({ email }) => answers[email].promise });
  const page = fake.page;
  const field = page.getByRole('textbox', { name: 'Email addresses', exact: true });
  await field.fill('bob@example.com');
  await field.press('Enter');
  answers['bob@example.com'].resolve({ account: 'a', email: 'bob@example.com' });
  await untilSaid(fake, { role: 'textbox', name: 'Email addresses', description: /bob@example\.com \(Verified account\)$/ },
    'a found address');
  assert.equal(await field.getAttribute('aria-invalid'), null);
  await page.keyboard.type('nobody@example.com');
  assert.equal(await field.inputValue(), 'nobody@example.com', 'the typing went into the field');
  await page.keyboard.press('Enter');
  answers['nobody@example.com'].reject(uiError('invalid', "nobody@example.com doesn't have a TUQ account yet"));
  await untilSaid(fake, {
    role: 'textbox', name: 'Email addresses',
    description: /nobody@example\.com \(nobody@example\.com doesn't have a TUQ account yet\)$/,
  }, 'an address not found');
  assert.equal(await field.getAttribute('aria-invalid'), 'true', 'a red address marks the field');
  // Removing it gives the field back, no longer marked.
  await page.getByRole('button', { name: 'Remove nobody@example.com' }).click();
  await untilSaid(fake, { role: 'textbox', name: 'Email addresses' }, 'the field after a removal');
  assert.equal(await field.getAttribute('aria-invalid'), null);
  await page.keyboard.type('ann@');
  assert.equal(await field.inputValue(), 'ann@');
  await fake.close();
});

test('an address checked while the next one is typed leaves the focus in the field', async () => {
  const answer = deferred();
  const fake = await personal({ lookup: () => answer.promise });
  const page = fake.page;
  const field = page.getByRole('textbox', { name: 'Email addresses', exact: true });
  await field.fill('bob@example.com');
  await field.press('Enter');
  await field.pressSequentially('ann@');
  answer.resolve({ account: 'a', email: 'bob@example.com' });
  await until(async () => (await page.locator('.chip .spinner').count()) === 0, 'lookups');
  await settled(fake);
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'INPUT');
  assert.equal(await field.inputValue(), 'ann@');
  await fake.close({ checked: false });
});

test('the chosen file is said, and the view-only hint no longer asks for one', async () => {
  const fake = await personal({ pick: '/home/ada/report.pdf', view_check: { ok: true, office: false, reason: null } });
  const page = fake.page;
  const viewOnly = page.getByRole('checkbox', { name: 'View only' });
  assert.equal(await viewOnly.getAttribute('aria-describedby') !== null, true);
  await page.getByRole('button', { name: 'Choose file…' }).click();
  // Said from the button that chose it, which keeps the focus.
  await untilSaid(fake, { role: 'button', name: 'Choose file…', description: 'Selected: report.pdf. /home/ada/report.pdf' }, 'the chosen file');
  await until(async () => !(await viewOnly.isDisabled()), 'the view check');
  const hint = await viewOnly.evaluate((box) => document.getElementById(box.getAttribute('aria-describedby')).textContent);
  assert.equal(hint, "They view it in this app but can't save, copy or print it.");
  assert.equal(await page.getByText('Choose a file first.').count(), 0);
  await fake.close();
});

// A name a protected file can't hold is refused where it is chosen, in the
// native side's words, and the screen holds no file to send afterwards.
test('a chosen name with a character that hides is refused where it is chosen (personal and company)', async () => {
  const good = '/home/ada/Invoice 2026.pdf';
  const hidden = '/home/ada/rtl\u202etxt.exe.pdf';
  // As the native side quotes the name: its right-to-left override as a code point.
  const reason = '"rtl<U+202E>txt.exe.pdf" can\'t be sent: its name holds an invisible character (U+202E, right-to-left override) after "rtl": rename the file and choose it again';
  const inputCheck = ({ path }) => (path === hidden ? { ok: false, office: false, reason } : { ok: true, office: false, reason: null });
  const shown = `${reason[0].toUpperCase()}${reason.slice(1)}.`;
  for (const screen of ['personal', 'company']) {
    const picks = [good, hidden];
    const handlers = { pick: () => picks.shift(), input_check: inputCheck, view_check: { ok: true, office: false, reason: null } };
    const fake = screen === 'personal' ? await personal(handlers) : await company(handlers);
    const page = fake.page;
    await page.getByRole('button', { name: 'Choose file…' }).click();
    await page.getByText('Selected: Invoice 2026.pdf', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Choose file…' }).click();
    await page.getByText(shown).waitFor();
    assert.equal(await page.getByText('Selected: Invoice 2026.pdf', { exact: true }).count(), 0, screen);
    assert.deepEqual(fake.callsOf('input_check').map((a) => a.path), [good, hidden], screen);
    if (screen === 'personal') assert.deepEqual(fake.callsOf('view_check').map((a) => a.path), [good]);
    await page.getByRole('button', { name: screen === 'personal' ? 'Encrypt and send' : 'Protect file' }).click();
    await page.getByText(/^To continue, choose a file or folder/).waitFor();
    assert.equal(fake.callsOf(screen === 'personal' ? 'send_personal' : 'send').length, 0, screen);
    assertClean(fake);
    await fake.close();
  }
});

test('while a send runs again in another folder, the refusal it answers is gone', async () => {
  const second = deferred();
  let sends = 0;
  const fake = await personal({
    lookup: ({ email }) => ({ account: 'a', email }),
    pick: ({ kind }) => (kind === 'send_output_dir' ? '/media/usb' : '/home/ada/plans.pdf'),
    send_personal: () => {
      sends += 1;
      if (sends === 1) throw uiError('output_exists', 'exists', { path: '/home/ada/TUQ/plans.pdf.tuq' });
      return second.promise;
    },
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Choose file…' }).click();
  await page.getByText('Selected: plans.pdf', { exact: true }).waitFor();
  await page.getByLabel('Email addresses').fill('bob@example.com');
  await page.getByRole('button', { name: 'Encrypt and send' }).click();
  await page.getByRole('button', { name: 'Choose another folder…' }).click();
  await until(() => sends === 2, 'the second send');
  await untilSaid(fake, { role: 'status', name: 'Encrypting…' }, 'the send running again');
  assert.equal(await page.getByRole('heading', { name: 'A file with this name is already there' }).count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Choose another folder…' }).count(), 0);
  second.reject(uiError('io', 'disk full'));
  await page.getByRole('heading', { name: 'A file problem occurred' }).waitFor();
  await fake.close();
});

test('organisation send form reflows at 320 px', async () => {
  const fake = await openPage({ handlers: { state: companyState({ prefs: { ...companyState().prefs, recent_recipients: ['globex', 'initech'] } }) } });
  await fake.page.getByRole('button', { name: 'Protect & send' }).click();
  await fake.page.getByRole('heading', { name: 'Protect & send' }).waitFor();
  await assertReflows(fake, 'the organisation send form');
  await fake.close();
});

test('"output_exists" offers another folder and sends again into it (personal and company)', async () => {
  const exists = (path) => uiError('output_exists', `${path} already exists (use --overwrite or choose another directory)`, { path });
  const answer = (req) => ({
    path: req.output ?? `${req.input}.tuq`, artifact_id: 'cd'.repeat(16), recipients: [{ account: 'a', email: 'bob@example.com' }],
    rules: {}, expires_at: null, protection: 'maximum', sender_org: 'example-corp', recipient_org: 'acme', service_id: 's',
    policy: 'legal', signing_key_id: 'k', registered: false,
  });
  // Each form: how it is opened and filled, its command, the button and the result's heading.
  const forms = [
    ['personal', 'send_personal', 'Encrypt and send', 'Encrypted and ready to share', async (handlers) => {
      const fake = await personal({ lookup: ({ email }) => ({ account: 'a', email }), ...handlers });
      await started(fake);
      await fake.emit('drag-drop', { type: 'drop', paths: ['/home/ada/plans.pdf'] });
      await fake.page.getByText('Selected: plans.pdf', { exact: true }).waitFor();
      await fake.page.getByLabel('Email addresses').fill('bob@example.com');
      return fake;
    }],
    ['company', 'send', 'Protect file', 'Protected and ready to send', async (handlers) => {
      const fake = await company({ recipient: { org_id: 'acme', display_name: 'Acme', domain: 'acme.example', can_receive: true }, ...handlers },
        { signing_key: '/home/ada/k.sign.key' });
      await fake.page.getByRole('button', { name: 'Choose file…' }).click();
      await fake.page.getByText('Selected: plans.pdf', { exact: true }).waitFor();
      await fake.page.getByLabel('Organization ID').fill('acme');
      await fake.page.getByRole('button', { name: 'Check' }).click();
      await fake.page.getByText('Acme · acme.example · verified by the registry').waitFor();
      await fake.page.getByLabel('Recipient policy', { exact: true }).fill('legal');
      return fake;
    }],
  ];
  for (const [name, command, press, done, open] of forms) {
    const folders = [null, '/home/ada/old', '/media/usb/'];
    const fake = await open({
      pick: ({ kind }) => (kind === 'send_output_dir' ? folders.shift() : '/home/ada/plans.pdf'),
      [command]: ({ req }) => {
        const output = req.output ?? `${req.input}.tuq`;
        if (!output.startsWith('/media/usb/')) throw exists(output);
        return answer(req);
      },
    });
    const page = fake.page;
    await page.getByRole('button', { name: press }).click();
    await page.getByRole('heading', { name: 'A file with this name is already there' }).waitFor();
    const other = page.getByRole('button', { name: 'Choose another folder…' });
    await other.click();  // cancelled: nothing is sent
    await until(() => fake.callsOf('pick').filter((c) => c.kind === 'send_output_dir').length === 1, `${name}: first pick`);
    await other.click();  // a folder that has the file too: asked again
    await until(() => fake.callsOf(command).length === 2, `${name}: second send`);
    await page.getByText('/home/ada/old/plans.pdf.tuq already exists').first().waitFor();
    await page.getByRole('button', { name: 'Choose another folder…' }).click();
    await page.getByRole('heading', { name: done }).waitFor();
    const sent = fake.callsOf(command).map((c) => c.req.output);
    assert.deepEqual(sent, [undefined, '/home/ada/old/plans.pdf.tuq', '/media/usb/plans.pdf.tuq'], name);
    // Everything but the output folder is asked again unchanged.
    const reqs = fake.callsOf(command).map(({ req }) => ({ ...req, output: undefined }));
    assert.deepEqual(reqs[2], reqs[0], `${name}: the same send again`);
    assertClean(fake);
    await fake.close();
  }
});

test('a name too long for the disk offers a shorter one, sent here or into another folder', async () => {
  const long = 'n'.repeat(253);
  const tooLong = (path) => uiError('io', `cannot write ${path}: the name is longer than its disk allows (257 bytes)`,
    { io: 'name_too_long', place: path });
  const answer = (req) => ({
    path: req.output, artifact_id: 'cd'.repeat(16), recipients: [{ account: 'a', email: 'bob@example.com' }],
    rules: {}, expires_at: null, protection: 'maximum',
  });
  // The shorter name offered keeps the extension and fits in 255 bytes.
  const offered = `${'n'.repeat(251)}.tuq`;
  const ways = [
    ['here', async (page) => page.getByRole('button', { name: 'Send under this name' }).click(), `/home/ada/${offered}`],
    ['another folder', async (page) => {
      await page.getByLabel('A shorter name').fill('plans.tuq');
      await page.getByRole('button', { name: 'Choose another folder…' }).click();
    }, '/media/usb/plans.tuq'],
  ];
  for (const [way, choose, output] of ways) {
    const fake = await personal({
      lookup: ({ email }) => ({ account: 'a', email }),
      pick: ({ kind }) => (kind === 'send_output_dir' ? '/media/usb' : `/home/ada/${long}`),
      send_personal: ({ req }) => {
        if (!req.output) throw tooLong(`/home/ada/${long}.tuq`);
        return answer(req);
      },
    });
    await started(fake);
    await fake.emit('drag-drop', { type: 'drop', paths: [`/home/ada/${long}`] });
    await fake.page.getByLabel('Email addresses').fill('bob@example.com');
    const page = fake.page;
    await page.getByRole('button', { name: 'Encrypt and send' }).click();
    await page.getByRole('heading', { name: 'A file problem occurred' }).waitFor();
    assert.equal(await page.getByLabel('A shorter name').inputValue(), offered, way);
    await choose(page);
    await page.getByRole('heading', { name: 'Encrypted and ready to share' }).waitFor();
    assert.deepEqual(fake.callsOf('send_personal').map((c) => c.req.output), [undefined, output], way);
    assertClean(fake);
    await fake.close();
  }
});

// A folder whose entry can't be sent is refused under the folder's heading,
// whether the entry is a name that hides a character, a link or a device.
test('a folder send refused for one of its entries is headed as the folder\'s', async () => {
  const rows = [
    uiError('config', 'configuration error: cannot send /home/ada/plans/a<U+200B>b: its name holds an invisible character (U+200B, zero-width space) after "a": rename it and choose the folder again'),
    uiError('io', 'cannot send /home/ada/plans/latest: only regular files and folders can be sent (no links)', { place: '/home/ada/plans/latest' }),
    uiError('io', 'cannot send /home/ada/plans/tty0: it is a device, and only regular files and folders can be sent', { place: '/home/ada/plans/tty0' }),
  ];
  for (const refusal of rows) {
    const fake = await personal({ lookup: ({ email }) => ({ account: 'a', email }), send_personal: () => { throw refusal; } });
    await started(fake);
    await fake.emit('drag-drop', { type: 'drop', paths: ['/home/ada/plans'] });
    await fake.page.getByLabel('Email addresses').fill('bob@example.com');
    await fake.page.getByRole('button', { name: 'Encrypt and send' }).click();
    const heading = fake.page.getByRole('heading', { name: "This folder can't be sent as it is" });
    await heading.waitFor();
    const body = refusal.message.replace(/^configuration error: c/, 'C').replace(/^c/, 'C');
    await fake.page.getByText(`${body}.`, { exact: true }).waitFor();
    assert.equal(await fake.page.getByRole('heading', { name: 'A file problem occurred' }).count(), 0, refusal.message);
    assertClean(fake);
    await fake.close();
  }
});

// The name and domain an organisation registered, with a right-to-left
// override and zero-width characters in them: the recipient check and the
// sent file's outcome show those characters as their code points, as file
// names are shown, so that none of it reverses the words around it.
test('a registered name with bidi and zero-width characters -> shown with them escaped', async () => {
  const FORMAT = /[\u200b-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/u;
  const outside = (word) => `${word}\u202esbaL\u200b\u2064\ufeff`;
  const escaped = (word) => `${word}<U+202E>sbaL<U+200B><U+2064><U+FEFF>`;
  const rows = [
    [true, `${escaped('Acme ')} · ${escaped('acme.')} · verified by the registry`],
    [false, `${escaped('Acme ')} is registered but can't receive files yet (no key agent).`],
  ];
  for (const [canReceive, shown] of rows) {
    const fake = await company({
      recipient: { org_id: 'acme', display_name: outside('Acme '), domain: outside('acme.'), can_receive: canReceive },
      pick: () => '/home/bob/report.pdf',
      send: ({ req }) => ({
        path: `${req.input}.tuq`, artifact_id: 'ab'.repeat(16), sender_org: 'example-corp', recipient_org: req.recipient,
        service_id: 'svc', policy: req.policy, expires_at: req.expires_at, signing_key_id: 'k', registered: false, protection: 'maximum',
      }),
    }, { signing_key: `keychain:example-corp/${'9'.repeat(32)}` });
    const page = fake.page;
    await page.getByLabel('Organization ID').fill('acme');
    await page.getByRole('button', { name: 'Check' }).click();
    await page.getByText(shown, { exact: true }).waitFor();
    assert.doesNotMatch(await page.locator('main').innerText(), FORMAT);
    if (canReceive) {
      await page.getByRole('button', { name: 'Choose file…' }).click();
      await page.getByText('Selected: report.pdf', { exact: true }).waitFor();
      await page.getByLabel('Recipient policy', { exact: true }).fill('legal');
      await page.getByRole('button', { name: 'Protect file' }).click();
      await page.getByRole('heading', { name: 'Protected and ready to send' }).waitFor();
      const text = await page.locator('main').innerText();
      assert.ok(text.includes(`${escaped('Acme ')} (acme)`), text);
      assert.ok(text.includes(`Only people at ${escaped('Acme ')} whom`), text);
      assert.doesNotMatch(text, FORMAT);
    }
    assertClean(fake);
    await fake.close();
  }
});
