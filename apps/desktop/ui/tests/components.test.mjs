// The shared module: error normalisation and presentation, the formatting
// helpers and the platform wording, run inside the served page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  accessibilityFaults, assertAccessible, assertClean, assertReflows, nativeCommands, openPage, uiError, unconfigured,
  useBrowser,
} from './harness.mjs';

useBrowser();

const repo = join(dirname(fileURLToPath(import.meta.url)), '../../../..');

// Runs `body(components, arg)` in the page and returns its result.
async function inPage(fake, body, arg = null) {
  await fake.page.evaluate(async () => {
    window.__components = await import('/assets/components.js');
  });
  return fake.page.evaluate(`(${body.toString()})(window.__components, ${JSON.stringify(arg)})`);
}

test('error panels: kind -> tone, title, body, details', async () => {
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  const rows = [
    // [error, personal, tone, title, body (or null: the message), details]
    [uiError('rejected', 'artifact rejected: bad signature', { exit_code: 1 }), false, 'stop', "This file can't be trusted",
      "It has been changed since it was sent, is damaged, or doesn't come from a verified organization. Nothing was decrypted and you weren't asked to sign in. Ask the sender to send it again.", false],
    [uiError('not_recipient', 'This artifact is addressed to acme, not to your organization (us)', { exit_code: 1 }), false, 'stop',
      "This file wasn't sent to your organization", "It's addressed to acme, not to your organization (us). Only the organization it was sent to can open it.", false],
    [uiError('not_recipient', 'this artifact is addressed to acme, not to your organization (us)'), true, 'stop',
      "This file wasn't sent to you", 'Only the people it was sent to can open it, each with their own account. Nothing was decrypted.', false],
    [uiError('denied', 'access denied: not authorized', { deny_reason: 'not_authorized' }), true, 'stop', "You can't open this file",
      "The service didn't release it to your account. Nothing was decrypted. Ask the sender to check who they sent it to.", true],
    [uiError('denied', 'access denied: not authorized', { deny_reason: 'not_authorized' }), false, 'stop', "You're not allowed to open this file",
      "You signed in, but your organization's policy doesn't allow your account to open this file. Nothing was decrypted. If you think you should have access, contact your administrator.", true],
    [uiError('expired', 'artifact expired'), false, 'stop', 'This file has expired',
      'The sender set an expiry date that has passed. Ask them to send a new copy if you still need it.', true],
    [uiError('denied', 'access denied: already opened', { deny_reason: 'already_opened' }), false, 'stop', "You've already opened this file",
      'The sender made it one-time: it opens once for each person. Use the copy you saved, or ask the sender to send it again.', true],
    [uiError('denied', 'x', { deny_reason: 'view_only' }), false, 'stop', 'This file is view-only',
      "The sender only lets you view it, so it can't be saved as a file. Ask them to allow sharing if you need a copy.", true],
    [uiError('denied', 'x', { deny_reason: 'declined' }), false, 'stop', 'The sender declined',
      "The sender didn't approve opening this file. Nothing was decrypted. Contact them if you think this was a mistake.", true],
    [uiError('denied', 'x', { deny_reason: 'expired_or_revoked' }), false, 'stop', 'Access to this file has ended',
      'The file has been revoked or has expired. Nothing was decrypted.', true],
    [uiError('unavailable', 'TUQ service unavailable: timed out', { exit_code: 3 }), false, 'warn', "Can't reach the TUQ service",
      "The service or your organization's key agent didn't respond. Check your connection and try again. Nothing was decrypted.", true],
    [uiError('login', 'login failed: timed out'), false, 'warn', "Sign-in didn't complete",
      'The sign-in was cancelled, timed out or was refused by your company login. You can try again.', true],
    [uiError('not_logged_in', 'not logged in (run `tuq login`)'), false, 'info', 'Administrator sign-in needed',
      'Sign in on the Admin page first, then try again.', true],
    [uiError('output_exists', '/home/ada/TUQ/a.pdf already exists', { path: '/home/ada/TUQ/a.pdf' }), false, 'info',
      'A file with this name is already there', '/home/ada/TUQ/a.pdf already exists and is never overwritten. Choose another folder to save into.', true],
    [uiError('output_exists', 'x already exists'), false, 'info', 'A file with this name is already there',
      'The destination already exists and is never overwritten. Choose another folder to save into.', true],
    [uiError('account_exists', 'this account already has keys on another device'), false, 'info', 'Your account is set up on another device',
      "Restore your backup to use it here, or reset your keys (files sent to your old keys can't be opened after a reset).", true],
    [uiError('suspended', 'your TUQ account is suspended', { exit_code: 1 }), true, 'stop', 'Your TUQ account is suspended',
      "You can't send or open files, and files you sent can't be opened, until the suspension is lifted. Check your email for details, or write to help@quillora.com if you think this is a mistake.", true],
    [uiError('cancelled', 'cancelled'), true, 'info', 'Stopped waiting',
      'Nothing was decrypted. You can open the file again later; if the sender approves in the meantime, it opens straight away.', true],
    [uiError('view_unsupported', 'view-only files can\'t be shown on this computer'), true, 'stop', "This computer can't show view-only files",
      "View-only files are only shown where the app can keep the window out of screenshots and recordings, and this computer can't. Open the file on a Mac or a Windows computer. Nothing was decrypted.", true],
    [uiError('not_configured', 'TUQ is not set up yet'), false, 'info', 'Set up needed', 'Finish setup first.', true],
    [uiError('config', 'configuration error: service URL must be https'), false, 'warn', 'Check the details',
      'Configuration error: service URL must be https.', true],
    [uiError('invalid', 'is this right?'), false, 'warn', "The service didn't accept this", 'Is this right?', true],
    [uiError('invalid', 'Already a sentence.'), false, 'warn', "The service didn't accept this", null, false],
    [uiError('io', 'permission denied'), false, 'warn', 'A file problem occurred', null, false],
    [uiError('other', 'not a file produced by this app'), false, 'warn', 'Something went wrong', null, false],
    ['Command state not allowed by ACL', false, 'warn', 'Something went wrong', 'Command state not allowed by ACL', false],
  ];
  const shown = await inPage(fake, (m, cases) => cases.map(([error, personal]) => {
    m.setPersonalMode(personal);
    const node = m.errorPanel(error);
    return {
      role: node.getAttribute('role'),
      tone: [...node.classList].find((c) => c.startsWith('panel-'))?.slice(6),
      title: node.querySelector('h3').textContent,
      body: node.querySelector('.panel-body').textContent,
      details: node.querySelector('details pre')?.textContent ?? null,
    };
  }), rows.map(([error, personal]) => [error, personal]));
  rows.forEach(([error, , tone, title, body, details], i) => {
    const message = typeof error === 'string' ? error : error.message;
    const got = shown[i];
    assert.equal(got.role, 'alert');
    assert.equal(got.tone, tone, `tone of row ${i}`);
    assert.equal(got.title, title, `title of row ${i}`);
    assert.equal(got.body, body ?? message, `body of row ${i}`);
    assert.equal(got.details, details ? message : null, `details of row ${i}`);
  });
  assertClean(fake);
  await fake.close();
});

test('the not-confirmed text names the way this platform confirms it is you', async () => {
  const agents = [
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
      "Nothing was done. Confirm it's you with your password in the system's authentication dialog to continue.", 'Show in folder'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0',
      "Nothing was done. Confirm it's you with Touch ID, your computer's password or Windows Hello to continue.", 'Show in Explorer'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)',
      "Nothing was done. Confirm it's you with Touch ID, your computer's password or Windows Hello to continue.", 'Show in Finder'],
  ];
  for (const [userAgent, body, reveal] of agents) {
    const fake = await openPage({ userAgent, handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
    const got = await inPage(fake, (m) => [m.presentError(m.toUiError({ kind: 'not_confirmed', message: 'not confirmed' }))[2], m.revealLabel()]);
    assert.deepEqual(got, [body, reveal], userAgent);
    await fake.close();
  }
});

test('formatting helpers and error normalisation', async () => {
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  const got = await inPage(fake, (m) => ({
    sizes: [0, 1023, 1024, 1536, 1048576, 5 * 1024 ** 4, 3 * 1024 ** 5].map(m.formatSize),
    never: [m.formatTime(null), m.formatTime(undefined)],
    time: m.formatTime(0),
    names: ['C:\\Users\\ada\\report.pdf', '/home/ada/dir/', '///', 'plain', 'a/b\\c'].map(m.baseName),
    plain: m.toUiError('boom'),
    kept: m.toUiError({ kind: 'io', message: 'x', extra: 1 }),
    sentences: ['fine', 'fine.', 'fine!', 'what?', ''].map(m.asSentence),
  }));
  assert.deepEqual(got.sizes, ['0 bytes', '1023 bytes', '1.0 KB', '1.5 KB', '1.0 MB', '5.0 TB', '3072.0 TB']);
  assert.deepEqual(got.never, ['Never', 'Never']);
  assert.match(got.time, /1970/);
  assert.deepEqual(got.names, ['report.pdf', 'dir', '///', 'plain', 'c']);
  assert.deepEqual(got.plain, { kind: 'other', message: 'boom', deny_reason: null, exit_code: 2, path: null });
  assert.deepEqual(got.kept, { kind: 'io', message: 'x', extra: 1 });
  assert.deepEqual(got.sentences, ['Fine.', 'Fine.', 'Fine!', 'What?', '']);
  await fake.close();
});

test('every command method calls its command with its row\'s argument keys in order', async () => {
  const rows = new Map(nativeCommands().map((c) => [c.name, c.args]));
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  // Every call reaches the fake, which records its name and argument keys;
  // each method is given a value for every parameter it names.
  const methods = await inPage(fake, async (m) => {
    for (const fn of Object.values(m.api)) {
      try {
        await fn(...Array.from({ length: fn.length }, (_, i) => `v${i}`));
      } catch {
        // Most commands have no fake answer: "not found" is fine here.
      }
    }
    return Object.keys(m.api);
  });
  // One method a command, and one command a method: the page calls every
  // command of the shell's list and nothing else.
  const called = fake.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'));
  assert.deepEqual([...new Set(called)].sort(), [...rows.keys()].sort());
  assert.equal(methods.length, rows.size);
  for (const [name, keys] of rows) {
    const recorded = fake.callsOf(name).at(-1);
    assert.deepEqual(Object.keys(recorded), keys, name);
  }
  await fake.close();
});

test('the support address is the one the native suspension message carries', () => {
  const header = readFileSync(join(repo, 'libs/tuq-client/include/tuq/client/client_error.hpp'), 'utf8');
  const source = readFileSync(join(repo, 'apps/desktop/ui/assets/components.js'), 'utf8');
  const address = header.match(/support_contact_address = "([^"]+)"/)[1];
  assert.ok(source.includes(`SUPPORT_EMAIL = '${address}'`));
});

test('the page checks catch what they are for', async () => {
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  await fake.page.getByRole('heading', { name: 'Quillora' }).waitFor();
  assert.deepEqual(await accessibilityFaults(fake), [], 'the page itself is clean');
  const faults = [
    // [what is added to the page, its style (set through the style object, as the policy allows), the rule that fails]
    ['<p>Active</p>', { color: '#1b7f4b', background: '#e6f5ec' }, 'color-contrast'],
    // One digit is too short for axe-core to decide: the computed check does.
    ['<p>2</p>', { color: '#fff', background: '#ff6a3d' }, 'color-contrast'],
    ['<input type="text">', {}, 'label'],
    ['<div role="tab">Loose</div>', {}, 'aria-required-parent'],
  ];
  for (const [markup, style, rule] of faults) {
    await fake.page.evaluate(([html, css]) => {
      const holder = document.createElement('div');
      holder.id = 'fault';
      holder.innerHTML = html;
      Object.assign(holder.firstElementChild.style, css);
      document.querySelector('main').append(holder);
    }, [markup, style]);
    const found = await accessibilityFaults(fake);
    assert.ok(found.some((f) => f.id === rule), `${markup} is found as ${rule}: ${JSON.stringify(found.map((f) => f.id))}`);
    await assert.rejects(assertAccessible(fake, markup), new RegExp(rule));
    await fake.page.evaluate(() => document.getElementById('fault').remove());
  }
  await fake.page.evaluate(() => {
    const wide = document.createElement('button');
    wide.textContent = 'wide';
    wide.style.width = '500px';
    document.querySelector('main').append(wide);
  });
  await assert.rejects(assertReflows(fake, 'a wide button'), /button "wide" spans/);
  await fake.close({ checked: false });
});
