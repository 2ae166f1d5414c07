// Open screen: the check, the confirm page, the run with its timeline and
// the result and error pages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertAccessible, assertClean, assertReflows, baseState, companyState, deferred, focused, openPage, ORIGIN, settled,
  started, uiError, until, untilSaid, useBrowser,
} from './harness.mjs';

useBrowser();

const PATH = '/home/ada/Downloads/report.pdf.tuq';
const info = (over = {}) => ({
  artifact_id: 'ab'.repeat(16), sender_org: 'acme', sender_name: 'Acme Labs', recipient_org: 'example-corp',
  recipients: ['example-corp'], my_org: 'example-corp', for_you: true, expired: false, created_at: 1760000000,
  expires_at: null, policy: 'incident-response', service_id: 'svc', protection: 'maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)',
  post_quantum: true, suite_id: 4, view_only: false, ...over,
});
const opened = (over = {}) => ({
  path: '/home/ada/TUQ/report.pdf', name: 'report.pdf', is_folder: false, size: 1536, sender_org: 'acme',
  artifact_id: 'ab'.repeat(16), classification: 'TLP:AMBER', description: 'Q3 figures', can_open: true, ...over,
});

async function openWith(handlers, state = companyState()) {
  const fake = await openPage({ handlers: { state, take_pending: [PATH], ...handlers } });
  await fake.page.locator('.file-head').first().waitFor();
  return fake;
}

// A step as the shell reports it: for the open the page started last,
// named by the id the page gave it. A test waits for that open's call, not
// for a listener of the steps: the shell listens to every work's steps from
// its start, and the open screen listens before it starts its open.
const lastOpen = (fake) => [...fake.calls].reverse().find((c) => c.cmd === 'open' || c.cmd === 'view_open')?.args;
const reach = (fake, payload, work = lastOpen(fake)?.work) => fake.emit('open-progress', { ...payload, work });

const panelText = (fake) => fake.page.locator('.panel').last().innerText();
const buttonsOf = (fake) => fake.page.locator('.panel').last().locator('.actions button').allInnerTexts();
const stepClasses = (fake) => fake.page.locator('.timeline li').evaluateAll((items) => items.map((i) => i.className));

test('start page wording and the chooser', async () => {
  const fake = await openPage({ handlers: { state: companyState({ output_dir: null }), pick: null } });
  const page = fake.page;
  await page.getByRole('heading', { name: 'Open a secure file' }).waitFor();
  assert.match(await page.locator('.dropzone').innerText(), /Drop a \.tuq file here\s+Files you open are saved to your TUQ folder/);
  assert.match(await page.locator('.lead').innerText(), /The file is checked before you're asked to sign in\./);
  await page.getByRole('button', { name: 'Choose file…' }).click();
  await until(() => fake.callsOf('pick').length === 1, 'pick');
  assert.deepEqual(fake.callsOf('pick'), [{ kind: 'artifact' }]);
  assert.equal(fake.callsOf('status').length, 0);
  await fake.close();
});

test('status answer -> page shown', async () => {
  const rows = [
    // [status handler, title, buttons, has details, body]
    [() => info({ for_you: false, recipient_org: 'globex', recipient_kind: 'organization', recipient_name: 'Globex' }),
      "This file wasn't sent to your organization", ['Open another file'], false,
      /It's addressed to globex, not to your organization \(example-corp\)\. Only the organization it was sent to can open it\./],
    // A person's own file on a company's computer says so, never the account's id.
    [() => info({ for_you: false, recipient_org: 'u.0123456789abcdef', recipient_kind: 'person', recipient_name: 'ben@example.net' }),
      "This file wasn't sent to your organization", ['Open another file'], false,
      /This file was sent to a person's own Quillora account \(ben@example\.net\), not to your organization\. Only that person can open it, with their own account\./],
    [() => info({ expired: true }), 'This file has expired', ['Open another file'], true],
    [() => info({ view_only: true }), "The service didn't accept this", ['Open another file'], true],
    [() => { throw uiError('unavailable', 'TUQ service unavailable: timed out', { exit_code: 3 }); }, "Can't reach the TUQ service", ['Try again', 'Open another file'], true],
    [() => { throw uiError('rejected', 'artifact rejected: bad signature', { exit_code: 1 }); }, "This file can't be trusted", ['Open another file'], false],
    // The account's own file, sealed to the keys it had before a reset: nothing says it was changed.
    [() => { throw uiError('rejected', 'artifact rejected: this file was sent to your keys before they were reset: ask the sender to send it again', { exit_code: 1, damaged: 'earlier_keys', sender: 'Ben Okafor (ben@example.com)' }); },
      'This file was sent to your old keys', ['Open another file'], false,
      /This file was sent to your keys before they were reset: ask Ben Okafor \(ben@example\.com\) to send it again\./],
  ];
  for (const [status, title, buttons, details, body] of rows) {
    const fake = await openWith({ status });
    await fake.page.getByRole('heading', { name: title }).waitFor();
    assert.deepEqual(await buttonsOf(fake), buttons, title);
    assert.equal(await fake.page.locator('details').count(), details ? 1 : 0, title);
    if (body) assert.match(await panelText(fake), body);
    assert.doesNotMatch(await panelText(fake), /u\.0123456789abcdef/);
    assertClean(fake);
    await fake.close();
  }
});

test('confirm page facts', async () => {
  const rows = [
    [companyState(), info(), [['From', 'acme signature verified'], ['To', 'example-corp (your organization)'],
      ['Policy', 'incident-response'], ['Protection', /^Maximum \(TUQ-2\)\s*ML-KEM-1024 \+ P-384, Ed25519 \+ ML-DSA-87 \+ SLH-DSA, SHA-512$/], ['Expires', 'Never']]],
    [companyState(), info({ post_quantum: false, suite_id: 1, protection: 'classical (X25519, Ed25519)' }),
      [['Protection', /^classical\s*X25519, Ed25519$/]]],
    [baseState(), info({ recipients: ['me'] }), [['From', 'Acme Labs signature verified'], ['To', 'You']]],
    [baseState(), info({ recipients: ['me', 'b'] }), [['To', 'You and 1 other']]],
    [baseState(), info({ recipients: ['me', 'b', 'c'], view_only: true, post_quantum: true, suite_id: 3 }),
      [['To', 'You and 2 others'], ['Kind', "View only shown in this app, can't be saved"], ['Protection', /^post-quantum/]]],
  ];
  for (const [state, answer, expected] of rows) {
    const fake = await openWith({ status: answer }, state);
    await fake.page.locator('.facts').waitFor();
    const pairs = await fake.page.locator('.facts dt').evaluateAll((dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
    const got = Object.fromEntries(pairs);
    for (const [label, value] of expected) {
      if (value instanceof RegExp) assert.match(got[label], value, label);
      else assert.equal(got[label], value, label);
    }
    await fake.close();
  }
});

test('view-only confirm page on a computer that cannot show it', async () => {
  const fake = await openWith({ status: info({ view_only: true }) }, baseState({ view_supported: false }));
  const viewButton = fake.page.getByRole('button', { name: 'View securely' });
  await viewButton.waitFor();
  assert.equal(await viewButton.isDisabled(), true);
  assert.match(await fake.page.locator('.note-stop').innerText(), /This computer can't show view-only files: it can't block screenshots\./);
  // How an open would go is not told of one that can't happen here.
  assert.equal(await fake.page.getByText('nothing is written to disk').count(), 0);
  await fake.close();
});

test("the browser's sign-in hint shows under its step only while that step runs, and only where a browser signs in", async () => {
  const HINT = 'Finish signing in in your browser, then come back here.';
  const cases = [
    ['a company setup', companyState(), null, true],
    ['a development setup with its test user', companyState({ dev: true }), 'alice', false],
    ['a development setup without a test user', companyState({ dev: true }), '', true],
  ];
  for (const [what, state, testUser, browser] of cases) {
    const fake = await openWith({ status: info(), open: () => deferred().promise }, state);
    const page = fake.page;
    if (testUser !== null) await page.getByLabel('Test user').fill(testUser);
    await page.getByRole('button', { name: 'Open securely' }).click();
    await until(() => lastOpen(fake), `${what}: the open started`);
    const hints = () => page.locator('.timeline .step-hint').allInnerTexts();
    assert.deepEqual(await hints(), Array(7).fill(''), `${what}: no step has started`);
    await reach(fake, { step: 'connecting', index: 2, sender: null });
    assert.deepEqual(await hints(), Array(7).fill(''), `${what}: the sign-in has not started`);
    await reach(fake, { step: 'authenticating', index: 3, sender: null });
    assert.equal((await hints())[3], browser ? HINT : '', `${what}: the sign-in runs`);
    assert.equal((await hints()).filter(Boolean).length, browser ? 1 : 0, what);
    await reach(fake, { step: 'checking_authorization', index: 4, sender: null });
    assert.deepEqual(await hints(), Array(7).fill(''), `${what}: the sign-in is over`);
    await fake.close();
  }
});

test('company open in development mode: test user, progress, opened panel', async () => {
  const run = deferred();
  const fake = await openWith({ status: info(), open: () => run.promise, open_document: null }, companyState({ dev: true }));
  const page = fake.page;
  const testUser = page.getByLabel('Test user');
  await testUser.waitFor();
  // Filled in rather than a placeholder, which a screen reader reads as if it were the value.
  assert.deepEqual(await page.evaluate(() => [document.activeElement.value, document.activeElement.placeholder]), ['alice', '']);
  // Who may open is the file's policy's to say, not a fixed list of who is allowed.
  await untilSaid(fake, {
    role: 'textbox', name: 'Test user',
    description: 'Dev stack users: alice (groups finance and staff), bob (staff), carol (no group). '
      + 'The policy "incident-response" decides which of them may open it.',
  }, 'the test users, from their field');
  await testUser.fill('  alice ');
  await testUser.press('Enter');
  await page.locator('.timeline').waitFor();
  assert.deepEqual(await stepClasses(fake), Array(7).fill('is-pending'));
  assert.equal(await page.locator('.step-hint').first().innerText(), '');
  await until(() => lastOpen(fake), 'the open started, its steps listened to');
  await reach(fake, { step: 'signature_valid', index: 1, sender: 'Acme Labs' });
  assert.deepEqual(await stepClasses(fake), ['is-done', 'is-active', 'is-pending', 'is-pending', 'is-pending', 'is-pending', 'is-pending']);
  assert.equal(await page.locator('.timeline .step-label').nth(1).innerText(), "Sender's signature verified (Acme Labs)");
  await reach(fake, { step: 'no_such_step', index: 9, sender: null });
  assert.deepEqual((await stepClasses(fake)).slice(0, 2), ['is-done', 'is-active']);
  // Another open's step is that open's alone.
  await reach(fake, { step: 'checking_authorization', index: 4, sender: null }, 'open-of-another-screen');
  await fake.emit('open-progress', { step: 'decrypting', index: 7, sender: null });
  assert.deepEqual((await stepClasses(fake)).slice(0, 3), ['is-done', 'is-active', 'is-pending']);
  await reach(fake, { step: 'checking_authorization', index: 4, sender: null });
  assert.deepEqual(await stepClasses(fake), ['is-done', 'is-done', 'is-done', 'is-done', 'is-active', 'is-pending', 'is-pending']);
  run.resolve(opened());
  await page.getByRole('heading', { name: 'File opened' }).waitFor();
  assert.deepEqual(await stepClasses(fake), Array(7).fill('is-done'));
  const [call] = fake.callsOf('open');
  assert.match(call.work, /^open-[0-9a-f]{24}$/, 'the open has an id of its own');
  assert.deepEqual(call, { path: PATH, artifactId: 'ab'.repeat(16), outputDir: null, devUser: 'alice', work: call.work });
  const facts = await page.locator('.panel .facts').innerText();
  assert.match(facts, /File\s+report\.pdf\s+Size\s+1\.5 KB\s+From\s+acme\s+Classification\s+TLP:AMBER\s+Note\s+Q3 figures\s+Saved to\s+\/home\/ada\/TUQ\/report\.pdf/);
  assert.deepEqual(await buttonsOf(fake), ['Open', 'Show in folder', 'Open another file']);
  await page.locator('.panel').getByRole('button', { name: 'Open', exact: true }).click();
  await until(() => fake.callsOf('open_document').length === 1, 'open_document');
  assert.ok(fake.callsOf('plugin:event|unlisten').some((a) => a.event === 'open-progress'));
  assertClean(fake);
  await fake.close();
});

test('opened item that is not opened automatically', async () => {
  const fake = await openWith({ status: info(), open: opened({ name: 'tool.exe', path: '/home/ada/TUQ/tool.exe', can_open: false, classification: null, description: null }) });
  // What the open acts on is said with the button that starts it.
  await untilSaid(fake, { role: 'button', name: 'Open securely', description: /^From .*Expires .*Protection / }, 'the confirm page');
  await fake.page.getByRole('button', { name: 'Open securely' }).click();
  await fake.page.getByRole('heading', { name: 'File opened' }).waitFor();
  assert.match(await panelText(fake), /This kind of file isn't opened automatically\. Use Show in folder and open it yourself if you trust it\./);
  assert.doesNotMatch(await panelText(fake), /Classification|Note/);
  assert.deepEqual(await buttonsOf(fake), ['Show in folder', 'Open another file']);
  assert.match(await fake.page.getByRole('button', { name: 'Show in folder' }).getAttribute('class'), /btn-primary/);
  await fake.close();
});

test('an opened folder whose names were changed lists them, a number in full', async () => {
  const rows = [
    [[{ sent: '"a\\u{200b}b.txt"', placed: 'a_b (2).txt' }],
      /One name in the folder was changed: it held characters that can hide or reorder text, shown as “_”\.\s+"a\\u\{200b\}b\.txt" is now a_b \(2\)\.txt/],
    [Array.from({ length: 23 }, (_, i) => ({ sent: `"n${i}\\u{202e}"`, placed: `n${i}_` })),
      /23 names in the folder were changed[^]*"n19\\u\{202e\}" is now n19_\s+and 3 more/],
  ];
  for (const [renamed, text] of rows) {
    const folder = opened({ name: 'photos', path: '/home/ada/TUQ/photos', is_folder: true, can_open: false, renamed });
    const fake = await openWith({ status: info(), open: folder });
    await fake.page.getByRole('button', { name: 'Open securely' }).click();
    await fake.page.getByRole('heading', { name: 'Folder opened' }).waitFor();
    assert.match(await panelText(fake), text);
    assert.equal(await fake.page.locator('.panel li').count(), Math.min(renamed.length, 20) + (renamed.length > 20 ? 1 : 0));
    await fake.close();
  }
  // A folder whose names were all kept says nothing of them.
  const fake = await openWith({ status: info(), open: opened({ name: 'photos', path: '/home/ada/TUQ/photos', is_folder: true, can_open: false }) });
  await fake.page.getByRole('button', { name: 'Open securely' }).click();
  await fake.page.getByRole('heading', { name: 'Folder opened' }).waitFor();
  assert.doesNotMatch(await panelText(fake), /changed/);
  await fake.close();
});

test('open failure -> failed step and offered buttons', async () => {
  const rows = [
    ['output_exists', ['Choose another folder…', 'Open another file']],
    ['io', ['Choose another folder…', 'Try again', 'Open another file']],
    ['unavailable', ['Try again', 'Open another file']],
    ['login', ['Try again', 'Open another file']],
    ['other', ['Try again', 'Open another file']],
    ['cancelled', ['Try again', 'Open another file']],
    ['view_unsupported', ['Open another file']],
    // A company's refusal may end once its policy or the account signing in changes.
    ['denied', ['Try again', 'Open another file']],
    // A file whose access ended, or opened once already, stays refused however it is signed in.
    ['denied', ['Open another file'], 'expired_or_revoked'],
    ['denied', ['Open another file'], 'already_opened'],
    ['not_confirmed', ['Open another file']],
    ['file_changed', ['Check again', 'Open another file']],
  ];
  for (const [kind, buttons, reason = null] of rows) {
    const fake = await openWith({
      status: info(), open: () => { throw uiError(kind, `failure of kind ${kind}`, { deny_reason: reason }); },
    });
    await fake.page.getByRole('button', { name: 'Open securely' }).click();
    await fake.page.locator('.panel[role="alert"]').waitFor();
    assert.deepEqual(await buttonsOf(fake), buttons, `${kind} ${reason ?? ''}`);
    // A stopped open failed nowhere, and the output's refusal is not the file's: before the
    // first step, neither marks a step.
    const unmarked = ['cancelled', 'io', 'output_exists'].includes(kind);
    assert.equal((await stepClasses(fake))[0], unmarked ? 'is-pending' : 'is-failed',
      `${kind}: ${unmarked ? 'no step is marked' : 'the first step fails when none was active'}`);
    await fake.close();
  }
  // The company's refusal is tried again from the same file's confirm page.
  let fake = await openWith({ status: info(), open: () => { throw uiError('denied', 'access denied: not authorized'); } });
  await fake.page.getByRole('button', { name: 'Open securely' }).click();
  await fake.page.getByRole('button', { name: 'Try again' }).click();
  await fake.page.getByRole('button', { name: 'Open securely' }).waitFor();
  assert.equal(fake.callsOf('status').length, 1, 'the file is not chosen or checked again');
  await fake.close();
  // A personal account's refusal is the sender's answer: nothing to try again.
  fake = await openWith({
    status: info({ recipients: ['me'] }),
    open: () => { throw uiError('denied', 'access denied: declined', { deny_reason: 'declined' }); },
  }, baseState());
  await fake.page.getByRole('button', { name: 'Open securely' }).click();
  await fake.page.locator('.panel[role="alert"]').waitFor();
  assert.deepEqual(await buttonsOf(fake), ['Open another file']);
  await fake.close();
});

// The open names the file by the artifact id its check showed; a file put at
// the path after the check is refused, and the check is made again before
// the new file is opened, by its own id.
test('the open is of the file its check showed; a file replaced meanwhile is checked again', async () => {
  const first = 'ab'.repeat(16);
  const second = 'cd'.repeat(16);
  const fake = await openWith({
    status: (_args, f) => (f.callsOf('status').length === 1 ? info() : info({ artifact_id: second, sender_org: 'globex' })),
    open: (args) => {
      if (args.artifactId !== second) {
        throw uiError('file_changed', 'this file changed after it was checked: check it again', { exit_code: 1 });
      }
      return opened({ artifact_id: second, sender_org: 'globex' });
    },
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Open securely' }).click();
  await page.getByRole('heading', { name: 'This file changed after it was checked' }).waitFor();
  assert.match(await panelText(fake),
    /The file at this place is no longer the one whose details you saw: it was replaced after the check\. Nothing was decrypted\. Check it again to see what it is now\./);
  assert.doesNotMatch(await panelText(fake), /can't be trusted/);
  assert.equal(await page.locator('details').count(), 0, 'the native text says nothing more');
  assert.equal((await stepClasses(fake))[0], 'is-failed');
  await assertAccessible(fake, 'the refusal');
  await page.getByRole('button', { name: 'Check again' }).click();
  await page.getByRole('button', { name: 'Open securely' }).waitFor();
  assert.match(await page.locator('.facts').innerText(), /From\s+globex/, 'what is there now is shown');
  await page.getByRole('button', { name: 'Open securely' }).click();
  await page.getByRole('heading', { name: 'File opened' }).waitFor();
  assert.deepEqual(fake.callsOf('status'), [{ path: PATH }, { path: PATH }]);
  assert.deepEqual(fake.callsOf('open').map((c) => c.artifactId), [first, second]);
  assertClean(fake);
  await fake.close();
});

test('output exists: another folder reruns the open, a cancelled dialog keeps the error', async () => {
  let folder = null;
  const fake = await openWith({
    status: info(),
    open: (args) => {
      if (!args.outputDir) throw uiError('output_exists', '/home/ada/TUQ/report.pdf already exists', { path: '/home/ada/TUQ/report.pdf' });
      return opened({ path: `${args.outputDir}/report.pdf` });
    },
    pick: () => folder,
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Open securely' }).click();
  await page.getByRole('heading', { name: 'A file with this name is already there' }).waitFor();
  assert.match(await panelText(fake), /\/home\/ada\/TUQ\/report\.pdf already exists and is never overwritten\./);
  await page.getByRole('button', { name: 'Choose another folder…' }).click();
  await until(() => fake.callsOf('pick').length === 1, 'pick');
  assert.equal(await page.getByRole('heading', { name: 'A file with this name is already there' }).count(), 1);
  folder = '/home/ada/Desktop';
  await page.getByRole('button', { name: 'Choose another folder…' }).click();
  await page.getByRole('heading', { name: 'File opened' }).waitFor();
  assert.deepEqual(fake.callsOf('pick'), [{ kind: 'output_dir' }, { kind: 'output_dir' }]);
  assert.deepEqual(fake.callsOf('open').at(-1), {
    path: PATH, artifactId: 'ab'.repeat(16), outputDir: '/home/ada/Desktop', devUser: null, work: lastOpen(fake).work,
  });
  await fake.close();
});

test('a full disk while opening: another folder reruns the open there', async () => {
  const fake = await openWith({
    status: info(),
    open: (args) => {
      if (!args.outputDir) throw uiError('io', 'writing /home/ada/TUQ/report.pdf: No space left on device', { path: '/home/ada/TUQ/report.pdf' });
      return opened({ path: `${args.outputDir}/report.pdf` });
    },
    pick: '/media/usb',
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Open securely' }).click();
  await page.getByRole('heading', { name: 'A file problem occurred' }).waitFor();
  assert.match(await panelText(fake), /writing \/home\/ada\/TUQ\/report\.pdf: No space left on device/);
  assert.match(await page.getByRole('button', { name: 'Choose another folder…' }).getAttribute('class'), /btn-primary/);
  await page.getByRole('button', { name: 'Choose another folder…' }).click();
  await page.getByRole('heading', { name: 'File opened' }).waitFor();
  assert.deepEqual(fake.callsOf('pick'), [{ kind: 'output_dir' }]);
  assert.deepEqual(fake.callsOf('open').at(-1), {
    path: PATH, artifactId: 'ab'.repeat(16), outputDir: '/media/usb', devUser: null, work: lastOpen(fake).work,
  });
  assertClean(fake);
  await fake.close();
});

test('an open waiting on the service can be stopped at every network step', async () => {
  for (const [step, index] of [['verifying', 0], ['connecting', 2], ['checking_authorization', 3]]) {
    const run = deferred();
    const fake = await openWith({
      status: info({ recipients: ['me'] }),
      open: () => run.promise,
      cancel_open: () => { run.reject(uiError('cancelled', 'cancelled')); return null; },
    }, baseState());
    const page = fake.page;
    await page.getByRole('button', { name: 'Open securely' }).click();
    await until(() => lastOpen(fake), 'the open started, its steps listened to');
    if (step !== 'verifying') {
      await reach(fake, { step: 'signature_valid', index: 1, sender: 'Acme Labs' });
      assert.equal(await page.getByRole('button', { name: 'Stop', exact: true }).count(), 0, 'nothing to stop between the network steps');
    }
    await reach(fake, { step, index, sender: null });
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.getByRole('heading', { name: 'Stopped', exact: true }).waitFor();
    assert.equal(await page.locator('.panel-body').last().innerText(), 'The open was stopped before it finished. Nothing was decrypted. You can open the file again later.');
    assert.deepEqual(fake.callsOf('cancel_open'), [{ work: fake.callsOf('open')[0].work }], step);
    assert.deepEqual((await stepClasses(fake)).filter((c) => c === 'is-failed' || c === 'is-stopped'), ['is-stopped'], step);
    assert.deepEqual(await buttonsOf(fake), ['Try again', 'Open another file']);
    assertClean(fake);
    await fake.close();
  }
});

// A company open's sign-in waits on for the browser's own answer after a
// problem the sign-in provider reported: its words are said on the sign-in
// step, whose stop is Cancel for this open; the next step puts Stop back.
test('a problem the sign-in provider reported while the open signs in is shown with Cancel', async () => {
  const run = deferred();
  const fake = await openWith({ status: info(), open: () => run.promise, cancel_open: null });
  const page = fake.page;
  await page.getByRole('button', { name: 'Open securely' }).click();
  await until(() => lastOpen(fake), 'the open started, its steps listened to');
  const { work } = lastOpen(fake);
  await reach(fake, { step: 'authenticating', index: 3, sender: null });
  await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
  await fake.emit('sign-in-problem', { work: 'sign-in-elsewhere', words: 'not this open' });
  await fake.emit('sign-in-problem', { work, words: 'access_denied: "no"' });
  const told = 'The sign-in provider reported a problem (access_denied: "no"): waiting for the browser…';
  await page.getByText(told).waitFor();
  assert.equal(await page.getByText(/not this open/).count(), 0);
  await untilSaid(fake, { role: 'status', description: new RegExp(told.replace(/[.()]/g, '\\$&')) }, 'the problem is said on the step');
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  await until(() => fake.callsOf('cancel_open').length === 1, 'cancel');
  assert.deepEqual(fake.callsOf('cancel_open'), [{ work }]);
  await reach(fake, { step: 'checking_authorization', index: 4, sender: null });
  await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
  assert.equal(await page.getByText(/reported a problem/).count(), 0);
  run.resolve(opened());
  await page.getByRole('heading', { name: 'File opened' }).waitFor();
  assert.ok(fake.callsOf('plugin:event|unlisten').some((a) => a.event === 'sign-in-problem'));
  await fake.close();
});

test('personal open waiting for approval: Stop waiting, then Try again', async () => {
  const run = deferred();
  const fake = await openWith({
    status: info({ recipients: ['me'] }),
    open: () => run.promise,
    cancel_open: () => { run.reject(uiError('cancelled', 'cancelled')); return null; },
  }, baseState());
  const page = fake.page;
  await page.getByRole('button', { name: 'Open securely' }).click();
  await until(() => lastOpen(fake), 'the open started, its steps listened to');
  assert.equal(await page.locator('.timeline li').count(), 6);
  await reach(fake, { step: 'awaiting_approval', index: 3, sender: 'Bob <bob@example.com>' });
  const active = page.locator('.timeline li.is-active');
  assert.match(await active.innerText(), /^Waiting for Bob <bob@example\.com> to approve\s*: in progress\s*They've been notified in the app and by email\./);
  await page.getByRole('button', { name: 'Stop waiting' }).click();
  await page.getByRole('heading', { name: 'Stopped waiting' }).waitFor();
  assert.equal((await stepClasses(fake))[3], 'is-stopped', 'the wait was stopped, not failed');
  assert.match(await page.locator('.timeline li').nth(3).innerText(), /: stopped$/);
  assert.equal(await page.getByText("They've been notified", { exact: false }).count(), 0, 'the hint of the wait went with it');
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('button', { name: 'Open securely' }).waitFor();
  await fake.close();
});

test('view-only open: protected window panel and View again', async () => {
  const fake = await openWith({ status: info({ view_only: true, expires_at: 1900000000 }), view_open: 7 }, baseState());
  const page = fake.page;
  await page.getByRole('button', { name: 'View securely' }).click();
  await page.getByRole('heading', { name: 'Open in a protected window' }).waitFor();
  assert.equal(await page.locator('.timeline .step-label').last().innerText(), 'Decrypting in memory on this device');
  assert.match(await panelText(fake), /The sender's expiry: .*2030.*\./);
  await page.getByRole('button', { name: 'View again' }).click();
  await until(() => fake.callsOf('view_open').length === 2, 'second view');
  const views = fake.callsOf('view_open');
  assert.deepEqual(views[0], { path: PATH, artifactId: 'ab'.repeat(16), work: views[0].work });
  assert.notEqual(views[0].work, views[1].work, 'each view has an id of its own');
  assert.equal(fake.callsOf('open').length, 0);
  await fake.close();
});

test("the timeline says each step's state in words; each step is said as it starts, and the end", async () => {
  const rows = [
    // [open answer, what the end is said as]
    [() => opened(), { role: 'region', name: 'File opened', description: /^File report\.pdf Size 1\.5 KB From Acme Labs/ }],
    [() => { throw uiError('unavailable', 'timed out'); },
      { role: 'alert', name: "Can't reach the TUQ service", description: /^The TUQ service at tuq.example.com:8443 didn't respond/ }],
  ];
  for (const [answer, end] of rows) {
    const run = deferred();
    const fake = await openWith({ status: info({ recipients: ['me'] }), open: () => run.promise }, baseState());
    const page = fake.page;
    await page.getByRole('button', { name: 'Open securely' }).click();
    await until(() => lastOpen(fake), 'the open started, its steps listened to');
    const states = () => page.locator('.timeline li').evaluateAll((items) => items.map((li) => li.children[1].textContent));
    assert.equal(await page.locator('.timeline').getAttribute('aria-live'), null, 'the list itself is not a live region');
    assert.deepEqual((await states()).slice(0, 2), ['Checking the file: not started', "Sender's signature verified: not started"]);
    await reach(fake, { step: 'signature_valid', index: 1, sender: 'Acme Labs' });
    await untilSaid(fake, { role: 'status', name: "Sender's signature verified (Acme Labs)", description: 'in progress' }, 'the step');
    await reach(fake, { step: 'connecting', index: 2, sender: null });
    assert.deepEqual((await states()).slice(0, 4), ['Checking the file: done', "Sender's signature verified (Acme Labs): done",
      'Connecting to the TUQ service: in progress', "Checking the sender's rules: not started"]);
    await untilSaid(fake, { role: 'status', name: 'Connecting to the TUQ service', description: 'in progress' }, 'the next step');
    // The same step said again, with what it now waits for.
    await reach(fake, { step: 'checking_authorization', index: 3, sender: null });
    await reach(fake, { step: 'awaiting_approval', index: 3, sender: 'Acme Labs' });
    await untilSaid(fake, {
      role: 'status', name: 'Waiting for Acme Labs to approve', description: /^in progress They've been notified in the app/,
    }, 'the wait');
    await assertAccessible(fake, 'the running timeline');
    try { run.resolve(answer()); } catch (error) { run.reject(error); }
    // The result takes the focus, so that it is said and the next Tab goes on from it.
    await untilSaid(fake, end, `the end: ${end.name}`);
    const marks = await page.locator('.timeline .step-mark').allTextContents();
    if (end.role === 'region') {
      assert.deepEqual(marks, Array(6).fill('✓'));
    } else {
      assert.deepEqual(marks.slice(0, 4), ['✓', '✓', '✓', '✕'], 'a failed step differs from a done one by shape');
      assert.match((await states())[3], /^Waiting for Acme Labs to approve: failed/);
    }
    await fake.close();
  }
});

test('focus after the in-screen changes: checking, the error page', async () => {
  const check = deferred();
  const fake = await openWith({ status: () => check.promise }, companyState());
  await untilSaid(fake, { role: 'status', name: 'Checking the file against the registry…' }, 'the check');
  check.reject(uiError('unavailable', 'down'));
  await untilSaid(fake, {
    role: 'alert', name: "Can't reach the TUQ service", description: /^The TUQ service at tuq.example.com:8443 didn't respond/,
  }, 'the error');
  await fake.page.keyboard.press('Tab');
  assert.equal(await focused(fake), 'summary:Details');
  await fake.close();
});

test('open screen pages reflow at 320 px', async () => {
  const fake = await openWith({ status: info({ recipients: ['me'], view_only: true }), view_open: 7 }, baseState());
  const page = fake.page;
  await page.getByRole('button', { name: 'View securely' }).waitFor();
  await assertReflows(fake, 'the confirm page');
  await page.getByRole('button', { name: 'View securely' }).click();
  await page.getByRole('heading', { name: 'Open in a protected window' }).waitFor();
  await assertReflows(fake, 'the result');
  await fake.close();
  const start = await openPage({ handlers: { state: companyState() } });
  await start.page.getByRole('heading', { name: 'Open a secure file' }).waitFor();
  await assertReflows(start, 'the start page');
  await start.close();
});

// A file handed to the window while an open waits: the open goes on above
// the new file's screen with its own steps and its Stop, the new open's
// steps stay on its own screen, and the first one's outcome is shown.
test('a file handed over while an open waits keeps that open in sight, with its steps, Stop and outcome', async () => {
  const runs = new Map();
  const fake = await openWith({
    status: info({ recipients: ['me'] }),
    open: ({ work }) => {
      const run = deferred();
      runs.set(work, run);
      return run.promise;
    },
    cancel_open: ({ work }) => { runs.get(work).reject(uiError('cancelled', 'cancelled')); return null; },
  }, baseState());
  const page = fake.page;
  await page.getByRole('button', { name: 'Open securely' }).click();
  await until(() => fake.callsOf('open').length === 1, 'the first open');
  const first = fake.callsOf('open')[0].work;
  await reach(fake, { step: 'awaiting_approval', index: 5, sender: 'Ana <ana@example.org>' }, first);
  await page.getByRole('button', { name: 'Stop waiting' }).waitFor();

  fake.handlers.take_pending = ['/home/ada/Downloads/notes3.tuq'];
  await fake.emit('open-file', null);
  await page.getByRole('heading', { name: 'notes3.tuq' }).waitFor();
  const above = page.locator('.work-slot .work');
  await above.getByRole('heading', { name: 'Opening report.pdf.tuq' }).waitFor();
  assert.match(await above.locator('.timeline li.is-active').innerText(), /^Waiting for Ana <ana@example\.org> to approve/);
  assert.equal(fake.callsOf('running_work').length >= 2, true, 'the shell is asked what runs');

  await page.getByRole('button', { name: 'Open securely' }).click();
  await until(() => fake.callsOf('open').length === 2, 'the second open');
  const second = fake.callsOf('open')[1].work;
  assert.notEqual(first, second);
  // The first open's approval reaches its own steps above, not the new screen.
  await reach(fake, { step: 'access_approved', index: 6, sender: null }, first);
  await reach(fake, { step: 'decrypting', index: 7, sender: null }, first);
  await until(async () => /^Decrypting on this device/.test(await above.locator('.timeline li.is-active').innerText()), 'the first open decrypting above');
  assert.doesNotMatch(await above.innerText(), /They've been notified/, 'the hint of the wait goes once it is over');
  const screenSteps = page.locator('.screen .timeline li');
  assert.deepEqual(await screenSteps.evaluateAll((items) => items.map((i) => i.className)), Array(6).fill('is-pending'));
  await reach(fake, { step: 'awaiting_approval', index: 5, sender: 'Ana <ana@example.org>' }, second);
  assert.match(await page.locator('.screen .timeline li.is-active').innerText(), /^Waiting for Ana/);

  runs.get(first).resolve(opened({ path: '/home/ada/TUQ/notes2.txt', name: 'notes2.txt', can_open: false }));
  await above.getByRole('heading', { name: 'File opened' }).waitFor();
  assert.match(await above.innerText(), /File\s+notes2\.txt\s+Size\s+1\.5 KB\s+From\s+Acme Labs/,
    'the sender as the check named them, as the open screen shows them');
  assert.match(await above.innerText(), /Saved to\s+\/home\/ada\/TUQ\/notes2\.txt/);
  assert.match(await page.locator('.screen .timeline li.is-active').innerText(), /^Waiting for Ana/, 'the second open still waits');
  // The second one's Stop stops it alone.
  await page.locator('.screen').getByRole('button', { name: 'Stop waiting' }).click();
  await page.getByRole('heading', { name: 'Stopped waiting' }).waitFor();
  assert.deepEqual(fake.callsOf('cancel_open'), [{ work: second }]);
  await above.getByRole('button', { name: 'Dismiss' }).click();
  assert.equal(await page.locator('.work-slot .work').count(), 0);
  assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('.screen'))), true,
    'a dismissed outcome gives the focus to the screen under it');
  assertClean(fake);
  await fake.close();
});

// A step of an open shown above the screen goes into its panel: a person on
// its Stop stays there as the button's words change.
test('the focus on the Stop of an open above the screen stays as its steps arrive', async () => {
  const rows = [{
    work: 'open-before', kind: 'open', path: '/home/ada/Downloads/notes2.tuq', outcome: null,
    steps: [{ step: 'verifying', index: 1, sender: null, work: 'open-before' }, { step: 'connecting', index: 3, sender: null, work: 'open-before' }],
  }];
  const fake = await openPage({
    path: '/index.html?restored=crashed',
    handlers: { state: baseState(), running_work: () => rows.splice(0) },
  });
  const above = fake.page.locator('.work-slot');
  await above.getByRole('button', { name: 'Stop', exact: true }).focus();
  await reach(fake, { step: 'awaiting_approval', index: 5, sender: 'Ana <ana@example.org>' }, 'open-before');
  await above.getByRole('button', { name: 'Stop waiting' }).waitFor();
  assert.equal(await fake.page.evaluate(() => document.activeElement?.textContent), 'Stop waiting');
  assertClean(fake);
  await fake.close();
});

// The page loaded again: what the shell still runs, and what ended since,
// is shown with its steps, its Stop and its outcome.
test('after a reload every open the shell still runs is shown with its steps, Stop and outcome', async () => {
  const waited = [
    { step: 'verifying', index: 1, sender: null, work: 'open-before' },
    { step: 'awaiting_approval', index: 5, sender: 'Ana <ana@example.org>', work: 'open-before' },
  ];
  const rows = [
    { work: 'open-before', kind: 'open', path: '/home/ada/Downloads/notes2.tuq', steps: waited, outcome: null },
    {
      work: 'send-before', kind: 'send', path: '/home/ada/plan.pdf', steps: [], outcome: {
        ok: {
          path: '/home/ada/plan.pdf.tuq', artifact_id: 'cd'.repeat(16), recipients: [{ account: 'a', email: 'cy@example.com' }],
          rules: { require_approval: true, one_time: false }, expires_at: null, protection: 'maximum',
        },
      },
    },
  ];
  const fake = await openPage({
    path: '/index.html?restored=crashed',
    handlers: { state: baseState(), running_work: () => rows.splice(0) },
  });
  const page = fake.page;
  const above = page.locator('.work-slot');
  await above.getByRole('heading', { name: 'Opening notes2.tuq' }).waitFor();
  assert.match(await above.locator('.timeline li.is-active').innerText(), /^Waiting for Ana <ana@example\.org> to approve/);
  await above.getByRole('heading', { name: 'Encrypted and ready to share' }).waitFor();
  assert.match(await above.innerText(), /File\s+plan\.pdf\.tuq\s+For\s+cy@example\.com\s+Ask me before each open\s+Yes/);
  await above.getByRole('button', { name: 'Stop waiting' }).click();
  await until(() => fake.callsOf('cancel_open').length === 1, 'the stop');
  assert.deepEqual(fake.callsOf('cancel_open'), [{ work: 'open-before' }]);
  await fake.emit('work-ended', {
    work: 'open-before', kind: 'open', path: '/home/ada/Downloads/notes2.tuq', steps: waited,
    outcome: { err: uiError('cancelled', 'cancelled') },
  });
  await above.getByRole('heading', { name: 'Stopped' }).waitFor();
  assert.match(await above.innerText(), /\/home\/ada\/Downloads\/notes2\.tuq/);
  assertClean(fake);
  await fake.close();
});

// One outcome record, drawn by the open screen that ran it and by the panel
// above the screen after a reload: both say the same of it, each with its
// own way on.
test('the open screen and the panel above the screen draw one opened folder alike', async () => {
  const folder = opened({
    path: '/home/ada/TUQ/plans', name: 'plans', is_folder: true, size: 3 * 1024 * 1024, can_open: false,
    renamed: [{ sent: '"a\\u{200b}b.txt"', placed: 'a_b (2).txt' }],
  });
  const drawing = (fake, where) => fake.page.locator(where).evaluate((panel) => ({
    title: panel.querySelector('h1, h2, h3').textContent,
    facts: [...panel.querySelectorAll('dt, dd')].map((n) => n.textContent),
    said: [...panel.querySelectorAll(':scope > p, :scope > div > p, li')].map((n) => n.textContent),
    own: [...panel.querySelectorAll('.actions button')].map((b) => b.textContent),
    role: panel.getAttribute('role'),
  }));
  const onScreen = await openWith({ status: info(), open: folder });
  await onScreen.page.getByRole('button', { name: 'Open securely' }).click();
  await onScreen.page.getByRole('heading', { name: 'Folder opened' }).waitFor();
  const screenDrawing = await drawing(onScreen, '.screen .panel-ok');
  assertClean(onScreen);
  await onScreen.close();

  const rows = [{ work: 'open-before', kind: 'open', path: PATH, steps: [], outcome: { ok: folder } }];
  const reloaded = await openPage({
    path: '/index.html?restored=crashed',
    handlers: { state: companyState(), running_work: () => [...rows], work_shown: null },
  });
  await reloaded.page.locator('.work-slot').getByRole('heading', { name: 'Folder opened' }).waitFor();
  const aboveDrawing = await drawing(reloaded, '.work-slot .panel-ok');
  assertClean(reloaded);
  await reloaded.close();

  assert.deepEqual(screenDrawing.facts, ['Folder', 'plans', 'Size', '3.0 MB', 'From', 'acme', 'Classification', 'TLP:AMBER',
    'Note', 'Q3 figures', 'Saved to', '/home/ada/TUQ/plans']);
  assert.ok(screenDrawing.said.includes('"a\\u{200b}b.txt" is now a_b (2).txt'), 'the changed name is listed');
  assert.deepEqual({ ...aboveDrawing, own: undefined }, { ...screenDrawing, own: undefined });
  assert.deepEqual(screenDrawing.own, ['Show in folder', 'Open another file']);
  assert.deepEqual(aboveDrawing.own, ['Show in folder', 'Dismiss']);
});

// The shell keeps an ended open or send only until the page has shown it:
// the page names each outcome it drew, and one already seen above a screen
// goes once that screen is left.
test('each outcome shown is told to the shell by its id, and goes from above the screens once its screen is left', async () => {
  const rows = [
    { work: 'open-ended', kind: 'open', path: PATH, steps: [], outcome: { ok: opened() } },
    { work: 'open-waits', kind: 'open', path: '/home/ada/Downloads/notes2.tuq', steps: [], outcome: null },
  ];
  const fake = await openPage({
    handlers: { state: companyState(), running_work: () => [...rows], work_shown: null, status: info(), open: opened() },
  });
  const page = fake.page;
  const above = page.locator('.work-slot');
  await above.getByRole('heading', { name: 'File opened' }).waitFor();
  await until(() => fake.callsOf('work_shown').length === 1, 'the shown outcome told');
  assert.deepEqual(fake.callsOf('work_shown'), [{ work: 'open-ended' }], 'a running work is not told as shown');
  // An open run on its own screen is told too, once its screen showed its end.
  await page.locator('nav').getByRole('button', { name: 'Protect & send' }).click();
  assert.deepEqual(await above.locator('h3').allInnerTexts(), ['Opening notes2.tuq'], 'the seen outcome left with its screen');
  await fake.emit('work-ended', { ...rows[1], outcome: { err: uiError('cancelled', 'cancelled') } });
  await above.getByRole('heading', { name: 'Stopped' }).waitFor();
  await until(() => fake.callsOf('work_shown').length === 2, 'the second outcome told');
  assert.deepEqual(fake.callsOf('work_shown')[1], { work: 'open-waits' });
  assertClean(fake);
  await fake.close();
});

// A file handed over while the person chooses one in the chooser: the
// chosen file is the one checked, and the handed one waits above the
// screen for its turn; a chooser closed without a choice lets it open.
test('a file handed over while the chooser is open waits for the choice, then for its turn', async () => {
  const rows = [
    // [what the chooser answers, the file checked at once, whether the handed file waits]
    ['/home/ada/Downloads/chosen.tuq', 'chosen.tuq', true],
    [null, 'notes3.tuq', false],
  ];
  for (const [answer, checkedName, waits] of rows) {
    const chooser = deferred();
    const fake = await openPage({
      handlers: { state: companyState(), pick: () => chooser.promise, status: info(), take_pending: [] },
    });
    const page = fake.page;
    await page.getByRole('button', { name: 'Choose file…' }).click();
    await until(() => fake.callsOf('pick').length === 1, 'the chooser open');
    await fake.emit('chooser', { open: true });
    fake.handlers.take_pending = ['/home/ada/Downloads/notes3.tuq'];
    await fake.emit('open-file', null);
    await until(() => fake.callsOf('take_pending').length >= 2, 'the handed file taken');
    assert.equal(await page.getByRole('heading', { name: 'Open a secure file' }).count(), 1, 'the screen stays while the chooser is open');
    // The shell says the chooser's answer before it answers the command.
    await fake.emit('chooser', { open: false, chosen: answer !== null });
    chooser.resolve(answer);
    await page.getByRole('heading', { name: checkedName }).waitFor();
    const waiting = page.locator('.handed-file');
    if (waits) {
      await waiting.getByRole('heading', { name: 'notes3.tuq is waiting to be opened' }).waitFor();
      assert.deepEqual(fake.callsOf('status').map((c) => c.path), ['/home/ada/Downloads/chosen.tuq']);
      await page.getByRole('button', { name: 'Open securely' }).waitFor();
      await waiting.getByRole('button', { name: 'Open notes3.tuq' }).click();
      await page.getByRole('heading', { name: 'notes3.tuq', exact: true }).waitFor();
      assert.equal(await waiting.count(), 0, 'the handed file is no longer waiting once opened');
    } else {
      assert.equal(await waiting.count(), 0);
    }
    assert.deepEqual(fake.callsOf('status').map((c) => c.path).at(-1), '/home/ada/Downloads/notes3.tuq');
    assertClean(fake);
    await fake.close();
  }
});

// A file handed over again while it waits its turn takes the screen, and is
// no longer offered above it as waiting.
test('a file handed over again while it waits opens and waits no more', async () => {
  const chooser = deferred();
  const fake = await openPage({
    handlers: { state: companyState(), pick: () => chooser.promise, status: info(), take_pending: [] },
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Choose file…' }).click();
  await until(() => fake.callsOf('pick').length === 1, 'the chooser open');
  await fake.emit('chooser', { open: true });
  fake.handlers.take_pending = ['/home/ada/Downloads/notes3.tuq'];
  await fake.emit('open-file', null);
  await until(() => fake.callsOf('take_pending').length >= 2, 'the handed file taken');
  await fake.emit('chooser', { open: false, chosen: true });
  chooser.resolve('/home/ada/Downloads/chosen.tuq');
  const waiting = page.locator('.handed-file');
  await waiting.getByRole('heading', { name: 'notes3.tuq is waiting to be opened' }).waitFor();
  fake.handlers.take_pending = ['/home/ada/Downloads/notes3.tuq'];
  await fake.emit('open-file', null);
  await page.getByRole('heading', { name: 'notes3.tuq', exact: true }).waitFor();
  await settled(fake, 'the file handed over again');
  // The file the screen showed unopened waits now; the one on it does not.
  await waiting.getByRole('heading', { name: 'chosen.tuq is waiting to be opened' }).waitFor();
  assert.deepEqual(await waiting.locator('h3').allInnerTexts(), ['chosen.tuq is waiting to be opened']);
  assertClean(fake);
  await fake.close();
});

// Files handed over one after another, or together: the last takes the
// Open screen, and each other one, with one the screen showed unopened,
// waits its turn, said on the screen that took its place. A reload keeps
// them all waiting, the one shown unopened too, and says them with its
// notice; one opened or put away waits no more.
test('files handed over one after another each wait their turn, and still wait after a reload', async () => {
  const run = deferred();
  const fake = await openPage({ handlers: { state: companyState(), status: info(), open: () => run.promise } });
  const page = fake.page;
  await started(fake);
  const hand = async (...names) => {
    fake.handlers.take_pending = names.map((name) => `/home/ada/Downloads/${name}`);
    const taken = fake.callsOf('take_pending').length;
    await fake.emit('open-file', null);
    await until(() => fake.callsOf('take_pending').length > taken, 'the handed files taken');
    fake.handlers.take_pending = [];
    await page.getByRole('heading', { name: names.at(-1), exact: true }).waitFor();
  };
  const waits = (name) => `${name} is waiting to be opened`;
  const waiting = () => page.locator('.handed-file h3').allInnerTexts();
  await hand('b1.tuq');
  await untilSaid(fake, { role: 'button', name: 'Open securely' });
  await hand('b2.tuq');
  await untilSaid(fake, { role: 'button', name: 'Open securely', description: new RegExp(`${waits('b1.tuq')}\\. /home/ada/Downloads/b1.tuq$`) },
    'the file put back said on the next one');
  await hand('b3.tuq', 'b4.tuq');
  await untilSaid(fake, {
    role: 'button', name: 'Open securely', description: new RegExp(`${waits('b2.tuq')}\\. /home/ada/Downloads/b2.tuq\\. ${waits('b3.tuq')}$`),
  }, 'the file put back and the one handed over together, said together');
  assert.deepEqual(await waiting(), [waits('b1.tuq'), waits('b2.tuq'), waits('b3.tuq')]);

  await page.goto(`${ORIGIN}/index.html?restored=crashed`);
  await untilSaid(fake, {
    role: 'alert', name: 'This window was reloaded',
    description: new RegExp(`loaded again\\. .*${['b1', 'b2', 'b3', 'b4'].map((b) => waits(`${b}.tuq`)).join('\\. ')}$`),
  }, 'the reload notice with the files that wait');
  assert.deepEqual(await waiting(), ['b1', 'b2', 'b3', 'b4'].map((b) => waits(`${b}.tuq`)));
  await page.getByRole('button', { name: 'Open b1.tuq' }).click();
  await page.getByRole('heading', { name: 'b1.tuq', exact: true }).waitFor();
  await page.locator('.handed-file').filter({ hasText: 'b2.tuq' }).getByRole('button', { name: 'Dismiss' }).click();
  await page.getByRole('button', { name: 'Open securely' }).click();
  await until(() => fake.callsOf('open').length === 1, 'the open');
  assert.equal(fake.callsOf('open')[0].path, '/home/ada/Downloads/b1.tuq');

  await page.goto(`${ORIGIN}/index.html?restored=crashed`);
  await page.getByRole('heading', { name: 'This window was reloaded' }).waitFor();
  await until(async () => (await waiting()).length === 2, 'the files that still wait');
  assert.deepEqual(await waiting(), [waits('b3.tuq'), waits('b4.tuq')], 'neither the opened nor the dismissed file waits');
  assertClean(fake);
  await fake.close();
});

// An open the page before a reload started is shown with the sender as its
// screen named them, not by the account's id.
test('an open that ends after a reload names its sender as the screen that started it did', async () => {
  const run = deferred();
  let rows = [];
  const sender = { sender_org: 'u.1ee98bb7e6df6070', sender_name: 'Ana <ana@example.org>' };
  const fake = await openWith({
    status: info({ recipients: ['me'], ...sender }), open: () => run.promise, running_work: () => rows, work_shown: null,
  }, baseState());
  const page = fake.page;
  await page.getByRole('button', { name: 'Open securely' }).click();
  await until(() => fake.callsOf('open').length === 1, 'the open');
  const { work } = fake.callsOf('open')[0];
  rows = [{ work, kind: 'open', path: PATH, steps: [], outcome: { ok: opened({ sender_org: sender.sender_org }) } }];
  // The file was taken once: the reloaded page is handed nothing, as the
  // shell hands it nothing (a file handed again would draw the Open screen
  // anew, where the outcome seen above the screen left goes).
  fake.handlers.take_pending = [];
  await page.goto(`${ORIGIN}/index.html?restored=crashed`);
  const above = page.locator('.work-slot');
  await above.getByRole('heading', { name: 'File opened' }).waitFor();
  assert.match(await above.innerText(), /From\s+Ana <ana@example\.org>/);
  assertClean(fake);
  await fake.close();
});

// Every chooser counts, whichever command shows it: a file handed over
// while the person chooses where opened files go, or a key file to move
// into the keychain, waits above the screen, and the command ends as
// chosen on the screen it was started from.
test("a file handed over while another command's chooser is open waits, and that command's choice is kept", async () => {
  const rows = [
    // [the button, its command, the state once it is done, what the screen then shows]
    ['Change folder…', 'set_output_dir', { output_dir: '/data/TUQ' }, /Saved to\s*\/data\/TUQ/],
    ['Move a key file into the keychain…', 'import_signing_key',
      { prefs: { ...companyState().prefs, signing_key: 'keychain:example-corp/0123' } }, /Used for sending\s*keychain:example-corp\/0123/],
  ];
  for (const [label, cmd, after, shown] of rows) {
    const answer = deferred();
    let state = companyState({ output_dir: null });
    const fake = await openPage({ handlers: { state: () => state, [cmd]: () => answer.promise, take_pending: [] } });
    const page = fake.page;
    await page.locator('nav').getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('button', { name: label }).click();
    await until(() => fake.callsOf(cmd).length === 1, cmd);
    await fake.emit('chooser', { open: true });
    fake.handlers.take_pending = ['/home/ada/Downloads/notes3.tuq'];
    await fake.emit('open-file', null);
    await until(() => fake.callsOf('take_pending').length >= 2, 'the handed file taken');
    await fake.emit('chooser', { open: false, chosen: true });
    state = { ...state, ...after };
    answer.resolve('chosen');
    await page.locator('.handed-file').getByRole('heading', { name: 'notes3.tuq is waiting to be opened' }).waitFor();
    await until(async () => shown.test(await page.locator('.screen').innerText()), `${cmd}: its answer shown`);
    assert.equal(await page.getByRole('heading', { name: 'Settings', exact: true }).count(), 1, `${cmd}: the screen stays`);
    assert.equal(fake.callsOf('status').length, 0, `${cmd}: the handed file waits`);
    assertClean(fake);
    await fake.close();
  }
});

// One work's end redraws only its own panel: a person on another's Stop
// stays there, and is told of the outcome where they are.
test('an outcome above the screen is said on the control that has the focus, which keeps it', async () => {
  const waits = (work) => [{ step: 'awaiting_approval', index: 5, sender: 'Ana <ana@example.org>', work }];
  const rows = [
    { work: 'open-a', kind: 'open', path: '/home/ada/Downloads/a.tuq', steps: waits('open-a'), outcome: null },
    { work: 'open-b', kind: 'open', path: '/home/ada/Downloads/b.tuq', steps: waits('open-b'), outcome: null },
  ];
  const fake = await openPage({
    path: '/index.html?restored=crashed',
    handlers: { state: baseState(), running_work: () => [...rows], work_shown: null },
  });
  const page = fake.page;
  const above = page.locator('.work-slot');
  const second = above.locator('.work').filter({ hasText: 'Opening b.tuq' });
  await second.getByRole('button', { name: 'Stop waiting' }).focus();
  const stop = await second.getByRole('button', { name: 'Stop waiting' }).elementHandle();
  await fake.emit('work-ended', { ...rows[0], outcome: { ok: opened({ path: '/home/ada/TUQ/a.txt', name: 'a.txt' }) } });
  await above.getByRole('heading', { name: 'File opened' }).waitFor();
  assert.deepEqual(await page.evaluate((node) => {
    const active = document.activeElement;
    const description = (active.getAttribute('aria-describedby') || '').split(' ')
      .map((id) => document.getElementById(id)?.textContent ?? '');
    return [active === node, active.textContent, description[0]];
  }, stop), [true, 'Stop waiting', 'File opened.'], 'the other open\'s Stop keeps the focus and is told of the outcome');
  assertClean(fake);
  await fake.close();
});

// The test user typed stays for the next file, across another screen and
// back and across Cancel.
test('company open in development mode: the test user typed stays', async () => {
  const fake = await openWith({ status: info(), pick: PATH }, companyState({ dev: true }));
  const page = fake.page;
  const testUser = page.getByLabel('Test user');
  const chooseAgain = async () => {
    await page.getByRole('button', { name: 'Choose file…' }).click();
    await page.getByRole('button', { name: 'Open securely' }).waitFor();
  };
  await testUser.fill('bob');
  await page.locator('nav').getByRole('button', { name: 'Protect & send' }).click();
  await page.getByRole('heading', { name: 'Protect & send' }).waitFor();
  await page.locator('nav').getByRole('button', { name: 'Open' }).click();
  await page.getByRole('heading', { name: 'Open a secure file' }).waitFor();
  await chooseAgain();
  assert.equal(await testUser.inputValue(), 'bob', 'Protect & send, Open and back');
  await testUser.fill('carol');
  await page.getByRole('button', { name: 'Cancel' }).click();
  await chooseAgain();
  assert.equal(await testUser.inputValue(), 'carol', 'Cancel and the next file');
  assertClean(fake);
  await fake.close();
});

// What a file's sender put in it (its organisations, policy, classification
// and note), with a right-to-left override and zero-width characters in it:
// the confirm page, the opened file's facts and the refusal of a file for
// another organisation show those characters as their code points, as names
// are shown, so that none of it reverses the words around it.
test('a file\'s own words with bidi and zero-width characters -> shown with them escaped', async () => {
  const FORMAT = /[\u200b-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/u;
  const outside = (word) => `${word}\u202efdp.exe\u200b\u2062\ufeff`;
  const escaped = (word) => `${word}<U+202E>fdp.exe<U+200B><U+2062><U+FEFF>`;
  const shownText = (fake) => fake.page.locator('main').innerText();

  const fake = await openWith({
    status: info({ sender_org: outside('acme'), recipient_org: outside('corp'), policy: outside('legal') }),
    open: opened({ sender_org: outside('acme'), classification: outside('TLP'), description: outside('Q3') }),
  });
  await untilSaid(fake, { role: 'button', name: 'Open securely', description: /^From / }, 'the confirm page');
  let text = await shownText(fake);
  for (const words of [`${escaped('acme')} signature verified`, `${escaped('corp')} (your organization)`, escaped('legal')]) {
    assert.ok(text.includes(words), `${words} in ${text}`);
  }
  assert.doesNotMatch(text, FORMAT);
  await fake.page.getByRole('button', { name: 'Open securely' }).click();
  await fake.page.getByRole('heading', { name: 'File opened' }).waitFor();
  text = await panelText(fake);
  for (const words of [escaped('TLP'), escaped('Q3')]) assert.ok(text.includes(words), `${words} in ${text}`);
  assert.doesNotMatch(text, FORMAT);
  assertClean(fake);
  await fake.close();

  const other = await openWith({
    status: info({ for_you: false, recipient_org: outside('globex'), my_org: outside('corp'), recipient_kind: 'organization', recipient_name: null }),
  });
  await other.page.getByRole('heading', { name: "This file wasn't sent to your organization" }).waitFor();
  text = await panelText(other);
  assert.ok(text.includes(`It's addressed to ${escaped('globex')}, not to your organization (${escaped('corp')}).`), text);
  assert.doesNotMatch(text, FORMAT);
  await other.close();
});
