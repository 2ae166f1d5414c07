// The shared module: error normalisation and presentation, the formatting
// helpers and the platform wording, run inside the served page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  accessibilityFaults, assertAccessible, assertClean, assertReflows, nativeCommands, openPage, spoken, uiError, unconfigured,
  unsaid, useBrowser,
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

test('error panels: kind and where it happened -> tone, title, body, details', async () => {
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  const service = 'https://tuq.example.com:8443';
  const notAuthorized = uiError('denied', 'access denied: not authorized', { deny_reason: 'not_authorized' });
  const unavailable = (message, extra = {}) => uiError('unavailable', message, { exit_code: 3, server: 'service', ...extra });
  const rows = [
    // [error, where: { personal, during, service }, tone, title, body (or null: the message), details]
    [uiError('rejected', 'artifact rejected: bad signature', { exit_code: 1 }), { during: 'open' }, 'stop', "This file can't be trusted",
      "It has been changed since it was sent, is damaged, or doesn't come from a verified organization. Nothing was decrypted and you weren't asked to sign in. Ask the sender to send it again.", false],
    [uiError('rejected', 'artifact rejected: bad signature', { exit_code: 1 }), {}, 'stop', "This file can't be trusted",
      "It has been changed since it was sent, is damaged, or doesn't come from a verified organization.", false],
    // The page's words come from the fields, whatever the message's English says.
    [uiError('not_recipient', 'addressed elsewhere', { exit_code: 1, addressed_to: 'acme', ours: 'us' }), { during: 'open' }, 'stop',
      "This file wasn't sent to your organization", "It's addressed to acme, not to your organization (us). Only the organization it was sent to can open it.", false],
    [uiError('not_recipient', 'this file was sent to a person\'s own Quillora account (ben@example.net), not to your organization (us)',
      { exit_code: 1, addressed_to: 'u.0123456789abcdef', ours: 'us', addressed_kind: 'person', addressed_name: 'ben@example.net' }), { during: 'open' }, 'stop',
      "This file wasn't sent to your organization",
      "This file was sent to a person's own Quillora account (ben@example.net), not to your organization. Only that person can open it, with their own account. Nothing was decrypted.", false],
    [uiError('not_recipient', 'this file was sent to a person\'s own Quillora account, not to your organization (us)',
      { exit_code: 1, addressed_to: 'u.0123456789abcdef', ours: 'us', addressed_kind: 'person' }), {}, 'stop',
      "This file wasn't sent to your organization",
      "This file was sent to a person's own Quillora account, not to your organization. Only that person can open it, with their own account.", false],
    [uiError('not_recipient', 'this file was sent to the organization acme (Acme Corp), not to your own account (ben@example.net)',
      { exit_code: 1, addressed_to: 'acme', ours: 'ben@example.net', addressed_kind: 'organization', addressed_name: 'Acme Corp' }), { personal: true, during: 'open' }, 'stop',
      "This file wasn't sent to you",
      "This file was sent to an organization (Acme Corp), not to your own account. It opens only on that organization's computers. Nothing was decrypted.", false],
    [uiError('not_recipient', 'this artifact is addressed to acme, not to your organization (us)'), { personal: true, during: 'open' }, 'stop',
      "This file wasn't sent to you", 'Only the people it was sent to can open it, each with their own account. Nothing was decrypted.', false],
    [notAuthorized, { personal: true, during: 'open' }, 'stop', "You can't open this file",
      "The service didn't release it to your account. Nothing was decrypted. Ask the sender to check who they sent it to.", true],
    [notAuthorized, { during: 'open' }, 'stop', "You're not allowed to open this file",
      "You signed in, but your organization's policy doesn't allow your account to open this file. Nothing was decrypted. If you think you should have access, contact your administrator.", true],
    // Away from an open, a refusal says nothing of files or decryption.
    [notAuthorized, { personal: true }, 'stop', 'The service refused this', "Your account isn't allowed to do this.", true],
    [notAuthorized, {}, 'stop', 'The service refused this', "Your account isn't allowed to do this.", true],
    [uiError('expired', 'artifact expired'), { during: 'open' }, 'stop', 'This file has expired',
      'The sender set an expiry date that has passed. Ask them to send a new copy if you still need it.', true],
    [uiError('denied', 'access denied: already opened', { deny_reason: 'already_opened' }), { during: 'open' }, 'stop', "You've already opened this file",
      'The sender made it one-time: it opens once for each person. Use the copy you saved, or ask the sender to send it again.', true],
    [uiError('denied', 'x', { deny_reason: 'view_only' }), {}, 'stop', 'This file is view-only',
      "The sender only lets you view it, so it can't be saved as a file. Ask them to allow sharing if you need a copy.", true],
    [uiError('denied', 'x', { deny_reason: 'declined' }), { during: 'approval' }, 'stop', 'The sender declined',
      "The sender didn't approve opening this file. Nothing was decrypted. Contact them if you think this was a mistake.", true],
    [uiError('denied', 'x', { deny_reason: 'declined' }), {}, 'stop', 'The sender declined',
      "The sender didn't approve opening this file. Contact them if you think this was a mistake.", true],
    [uiError('denied', 'x', { deny_reason: 'expired_or_revoked' }), { during: 'open' }, 'stop', 'Access to this file has ended',
      'The file has been revoked or has expired. Nothing was decrypted.', true],
    [uiError('denied', 'x', { deny_reason: 'expired_or_revoked' }), {}, 'stop', 'Access to this file has ended',
      'The file has been revoked or has expired.', true],
    // The server that didn't answer is named with its host; a key agent only where one was asked.
    [unavailable('TUQ service unavailable: timed out', { host: 'tuq.example.com' }), { service, during: 'open' }, 'warn', "Can't reach the TUQ service",
      "The TUQ service at tuq.example.com didn't respond. Check your connection and try again. Nothing was decrypted.", true],
    [unavailable('TUQ service unavailable: timed out', { host: '127.0.0.1:8700' }), { service, personal: true }, 'warn', "Can't reach the TUQ service",
      "The TUQ service at 127.0.0.1:8700 didn't respond. Check your connection and try again.", true],
    // Without a host the configured service's is named, else none.
    [unavailable('TUQ service unavailable: timed out'), { service }, 'warn', "Can't reach the TUQ service",
      "The TUQ service at tuq.example.com:8443 didn't respond. Check your connection and try again.", true],
    [unavailable('TUQ service unavailable: timed out'), {}, 'warn', "Can't reach the TUQ service",
      "The TUQ service didn't respond. Check your connection and try again.", true],
    [unavailable('TUQ service unavailable: HTTP 503', { host: 'tuq.example.com', answered: true }), { service }, 'warn', "Can't reach the TUQ service",
      "The TUQ service at tuq.example.com says it's unavailable right now. Try again in a few minutes.", true],
    [unavailable('the key agent of acme (https://agent.acme.example) unavailable: connection refused', { server: 'key_agent', host: 'agent.acme.example' }),
      { service, during: 'open' }, 'warn', "Can't reach your organization's key agent",
      "Your organization's key agent at agent.acme.example didn't respond. Check your connection and try again. If it keeps happening, tell your administrator. Nothing was decrypted.", true],
    [uiError('login', 'login failed: timed out'), {}, 'warn', "Sign-in didn't complete",
      'The sign-in was cancelled, timed out or was refused by your company login. You can try again.', true],
    [uiError('login', 'login failed: timed out'), { personal: true }, 'warn', "Sign-in didn't complete",
      'The sign-in was cancelled, timed out or was refused by the sign-in provider. You can try again.', true],
    [uiError('login', 'login failed: timed out'), { during: 'welcome' }, 'warn', "Sign-in didn't complete",
      'The sign-in was cancelled, timed out or was refused by the sign-in provider. You can try again.', true],
    [uiError('not_logged_in', 'not logged in'), {}, 'info', 'Administrator sign-in needed',
      'Sign in on the Admin page first, then try again.', true],
    // A personal computer the service no longer knows.
    [uiError('signed_out', "this device's key is no longer active for your account (keys were reset on another device): restore your backup or reset your keys"),
      { personal: true }, 'warn', 'This computer is no longer signed in',
      "The TUQ service no longer accepts this computer's keys: they were reset on another computer, or the service no longer knows the account. Sign in again to use TUQ here.", true],
    [uiError('signed_out', "the service no longer knows this computer's account: sign in again, or set up a new account"),
      { personal: true, during: 'open' }, 'warn', 'This computer is no longer signed in',
      "The TUQ service no longer accepts this computer's keys: they were reset on another computer, or the service no longer knows the account. Sign in again to use TUQ here.", true],
    [uiError('wrong_password', 'wrong e-mail or password'), {}, 'warn', 'Wrong email or password',
      "Check your email address and password, then continue: you'll get a new code.", true],
    // A verified file whose folder didn't unpack was decrypted: it says what is damaged instead.
    [uiError('rejected', "artifact rejected: the sender's folder archive is damaged: a/b.txt: bad CRC",
      { exit_code: 1, reason: "the sender's folder archive is damaged: a/b.txt: bad CRC", damaged: 'folder' }), { during: 'open' }, 'stop',
      "The sender's folder is damaged",
      "The file is the one the sender sent, but the folder packed into it is damaged, so it couldn't be unpacked. Ask the sender to send it again.", false],
    // A file that ends too soon is told as a download to ask for again, not as a changed one.
    [uiError('rejected', 'artifact rejected: integrity verification failed: container is truncated',
      { exit_code: 1, reason: 'integrity verification failed: container is truncated', damaged: 'incomplete' }), { during: 'open' }, 'stop',
      'This file is incomplete', 'It may not have finished downloading. Ask for it again.', false],
    // Another valid file at the checked one's path is no tampering: it says what happened and the way on.
    [uiError('file_changed', 'this file changed after it was checked: check it again', { exit_code: 1 }), { personal: true, during: 'open' },
      'warn', 'This file changed after it was checked',
      'The file at this place is no longer the one whose details you saw: it was replaced after the check. Nothing was decrypted. Check it again to see what it is now.', false],
    [uiError('output_exists', '/home/ada/TUQ/a.pdf already exists', { path: '/home/ada/TUQ/a.pdf' }), {}, 'info',
      'A file with this name is already there', '/home/ada/TUQ/a.pdf already exists and is never overwritten. Choose another folder to save into.', true],
    [uiError('output_exists', 'x already exists'), {}, 'info', 'A file with this name is already there',
      'The destination already exists and is never overwritten. Choose another folder to save into.', true],
    [uiError('account_exists', 'this account already has keys on another device'), {}, 'info', 'Your account is set up on another device',
      "Restore your backup to use it here, or reset your keys (files sent to your old keys can't be opened after a reset).", true],
    [uiError('suspended', 'your TUQ account is suspended', { exit_code: 1 }), { personal: true }, 'stop', 'Your TUQ account is suspended',
      "You can't send or open files, and files you sent can't be opened, until the suspension is lifted. Check your email for details, or write to help@quillora.com if you think this is a mistake.", true],
    // "Stopped" says what was stopped.
    [uiError('cancelled', 'cancelled'), { personal: true, during: 'approval' }, 'info', 'Stopped waiting',
      'Nothing was decrypted. You can open the file again later; if the sender approves in the meantime, it opens straight away.', true],
    [uiError('cancelled', 'cancelled'), { personal: true, during: 'open' }, 'info', 'Stopped',
      'The open was stopped before it finished. Nothing was decrypted. You can open the file again later.', true],
    [uiError('cancelled', 'cancelled'), {}, 'info', 'Stopped', 'It was stopped before it finished. You can try again.', true],
    [uiError('view_unsupported', 'view-only files can\'t be shown on this computer'), { personal: true, during: 'open' }, 'stop', "This computer can't show view-only files",
      "View-only files are only shown where the app can keep the window out of screenshots and recordings, and this computer can't. Open the file on a Mac or a Windows computer. Nothing was decrypted.", true],
    [uiError('view_unsupported', 'view-only files can\'t be shown on this computer'), { personal: true }, 'stop', "This computer can't show view-only files",
      "View-only files are only shown where the app can keep the window out of screenshots and recordings, and this computer can't. Open the file on a Mac or a Windows computer.", true],
    [uiError('not_configured', 'TUQ is not set up yet'), {}, 'info', 'Set up needed', 'Finish setup first.', true],
    [uiError('config', 'configuration error: service URL must be https'), {}, 'warn', 'Check the details',
      'Configuration error: service URL must be https.', true],
    // A folder's entry that can't be sent is no setting: which entry, and how to mend it.
    [uiError('config', 'configuration error: cannot send /home/ada/plans/a<U+200B>b: its name holds an invisible character (U+200B, zero-width space) after "a": rename it and choose the folder again'),
      {}, 'warn', "This folder can't be sent as it is",
      'Cannot send /home/ada/plans/a<U+200B>b: its name holds an invisible character (U+200B, zero-width space) after "a": rename it and choose the folder again.', true],
    [uiError('invalid', 'is this right?'), {}, 'warn', "The service didn't accept this", 'Is this right?', true],
    [uiError('invalid', 'Already a sentence.'), {}, 'warn', "The service didn't accept this", null, false],
    // Nothing shows folders here: where the file is, never "Something went wrong".
    [uiError('not_shown', 'opening with the default program: No application is registered as handling this file',
      { place: '/home/ada/TUQ/report.pdf' }), {}, 'info', "The folder can't be shown",
      'No file manager on this computer answered. The file is saved as /home/ada/TUQ/report.pdf: open its folder in the program you use for files.', true],
    // A backup is checked on this computer: never headed as the service's refusal.
    [uiError('backup', 'wrong recovery password, or not a TUQ backup'), { personal: true }, 'warn', "This backup can't be restored",
      'Wrong recovery password, or not a TUQ backup.', true],
    [uiError('io', 'permission denied'), { during: 'open' }, 'warn', 'A file problem occurred', null, false],
    // A file problem the native side named says in a sentence of its own what happened and where;
    // the system's own text stays under Details.
    [uiError('io', 'saving the opened file in /home/ada/TUQ: No space left on device', { io: 'no_space', place: '/home/ada/TUQ' }),
      { during: 'open' }, 'warn', 'A file problem occurred',
      "There's no room left on the disk that holds /home/ada/TUQ. Free some space there, or choose another folder.", true],
    [uiError('io', 'creating a temporary file in /media/cd: Read-only file system', { io: 'read_only', place: '/media/cd' }),
      { during: 'open' }, 'warn', 'A file problem occurred',
      '/media/cd is read-only: nothing can be saved there. Choose another folder.', true],
    [uiError('io', 'moving the opened file to /home/ada/gone/report.pdf: No such file or directory', { io: 'gone', place: '/home/ada/gone' }),
      { during: 'open' }, 'warn', 'A file problem occurred',
      'The folder /home/ada/gone is gone: it was moved, renamed or removed. Choose another folder.', true],
    [uiError('io', 'cannot write /home/ada/long.tuq: the name is longer than its disk allows (300 bytes)', { io: 'name_too_long', place: '/home/ada/long.tuq' }),
      {}, 'warn', 'A file problem occurred',
      'The name long.tuq is longer than the disk that holds /home/ada allows. Choose a shorter name or another folder.', true],
    [uiError('io', "the sender's folder holds names that differ only in case (README, readme), which the disk that holds /media/stick can't keep apart",
      { io: 'names_alike', place: '/media/stick' }),
      { during: 'open' }, 'warn', 'A file problem occurred',
      "The sender's folder holds names that differ only in case (README, readme), which the disk that holds /media/stick can't keep apart. Choose another folder, on a disk that keeps them apart.", true],
    [uiError('io', '/tmp/shared belongs to another user', { io: 'unsafe_folder', place: '/tmp/shared' }),
      { during: 'open' }, 'warn', "This folder isn't yours alone",
      "Other people who use this computer could read or replace what is saved in /tmp/shared: it isn't yours alone. Nothing was saved there. Choose another folder.", true],
    // Chosen as the folder to save into, nothing was to be saved yet.
    [uiError('io', '/tmp/shared belongs to another user', { io: 'unsafe_folder', place: '/tmp/shared' }),
      { during: 'folder_choice' }, 'warn', "This folder isn't yours alone",
      "Other people who use this computer could read or replace what would be saved in /tmp/shared: it isn't yours alone. Choose another folder.", true],
    [uiError('io', "This disk (exFAT) doesn't keep files private to you: anyone who uses this computer could read what is saved there. Choose a folder on this computer's own disk.",
      { io: 'open_disk', place: '/media/ada/STICK' }),
      { during: 'open' }, 'warn', 'A file problem occurred',
      "This disk (exFAT) doesn't keep files private to you: anyone who uses this computer could read what is saved there. Choose a folder on this computer's own disk.", false],
    // The notes beside the configuration are told as themselves, at the settings folder.
    [uiError('io', "Quillora can't keep its notes in ~/.config/tuq: No space left on device. Free some space on that disk and try again.",
      { place: '/home/ada/.config/tuq' }), { during: 'open' }, 'warn', 'A file problem occurred', null, false],
    // Without a place, or of another kind, the message as it is.
    [uiError('io', 'writing x: No space left on device', { io: 'no_space' }), {}, 'warn', 'A file problem occurred', null, false],
    [uiError('io', 'reading /x: Permission denied', { place: '/x' }), {}, 'warn', 'A file problem occurred', null, false],
    // What a folder being sent holds that can't go is the folder's refusal, told as a file problem or not.
    [uiError('io', 'cannot send /home/ada/plans/latest: only regular files and folders can be sent (no links)', { place: '/home/ada/plans/latest' }),
      {}, 'warn', "This folder can't be sent as it is",
      'Cannot send /home/ada/plans/latest: only regular files and folders can be sent (no links).', true],
    [uiError('io', 'cannot send /home/ada/plans/tty0: it is a device, and only regular files and folders can be sent', { place: '/home/ada/plans/tty0' }),
      {}, 'warn', "This folder can't be sent as it is",
      'Cannot send /home/ada/plans/tty0: it is a device, and only regular files and folders can be sent.', true],
    [uiError('io', 'cannot send /home/ada/plans: its files hold 9.0 GB, and a recipient\'s program unpacks at most 4.0 GB from one folder; send the largest file, /home/ada/plans/a.iso (8.0 GB), on its own', { place: '/home/ada/plans' }),
      {}, 'warn', "This folder can't be sent as it is",
      'Cannot send /home/ada/plans: its files hold 9.0 GB, and a recipient\'s program unpacks at most 4.0 GB from one folder; send the largest file, /home/ada/plans/a.iso (8.0 GB), on its own.', true],
    // The keyring and the clock are named, with what to do about them; never "Something went wrong".
    [uiError('keychain', 'Your keyring is locked or missing: unlock it, or set one up, and try again'), { personal: true }, 'warn',
      "Your keys can't be kept on this computer", 'Your keyring is locked or missing: unlock it, or set one up, and try again.', true],
    [uiError('clock', "This computer's clock is 2 minutes behind the TUQ service. Set the date and time automatically, then try again."),
      { during: 'welcome' }, 'warn', "This computer's clock is wrong", null, false],
    // Something else answered in the service's place: the network is what to mend; what came back is under Details.
    [uiError('not_the_service', 'something between this computer and the TUQ service answered instead of it: a redirect (HTTP 302)'),
      {}, 'warn', "Can't reach the TUQ service",
      'Something between this computer and the TUQ service answered instead of it (a Wi-Fi login page or a proxy?). Sign in to the network in your browser, then try again.', true],
    [uiError('not_the_service', 'something between this computer and the TUQ service answered instead of it: HTTP 511'),
      { during: 'open' }, 'warn', "Can't reach the TUQ service",
      'Something between this computer and the TUQ service answered instead of it (a Wi-Fi login page or a proxy?). Sign in to the network in your browser, then try again. Nothing was decrypted.', true],
    [uiError('other', 'not a file produced by this app'), {}, 'warn', 'Something went wrong', null, false],
    ['Command state not allowed by ACL', {}, 'warn', 'Something went wrong', 'Command state not allowed by ACL', false],
  ];
  const shown = await inPage(fake, (m, cases) => cases.map(([error, where]) => {
    m.setPersonalMode(Boolean(where.personal));
    m.setServiceUrl(where.service ?? null);
    const node = m.errorPanel(error, [], { during: where.during ?? null });
    return {
      role: node.getAttribute('role'),
      tone: [...node.classList].find((c) => c.startsWith('panel-'))?.slice(6),
      title: node.querySelector('h3').textContent,
      body: node.querySelector('.panel-body').textContent,
      details: node.querySelector('details pre')?.textContent ?? null,
    };
  }), rows.map(([error, where]) => [error, where]));
  rows.forEach(([error, where, tone, title, body, details], i) => {
    const message = typeof error === 'string' ? error : error.message;
    const got = shown[i];
    const row = `row ${i} (${typeof error === 'string' ? error : error.kind}, ${JSON.stringify(where)})`;
    assert.equal(got.role, 'alert');
    assert.equal(got.tone, tone, `tone of ${row}`);
    assert.equal(got.title, title, `title of ${row}`);
    assert.equal(got.body, body ?? message, `body of ${row}`);
    assert.equal(got.details, details ? message : null, `details of ${row}`);
  });
  assertClean(fake);
  await fake.close();
});

test('error panels add the way forward their kind has: "Try again" for what a retry can mend, the way back for a signed-out computer', async () => {
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  const rows = [
    // [error, personal, options, the panel's buttons]
    [uiError('unavailable', 'TUQ service unavailable: timed out'), true, { retry: true }, ['Try again', 'Mine']],
    [uiError('unavailable', 'TUQ service unavailable: timed out'), true, {}, ['Mine']],
    [uiError('other', 'invalid response: truncated'), true, { retry: true }, ['Mine']],
    [uiError('signed_out', 'keys no longer registered'), true, { retry: true }, ['Sign in again…', 'Mine']],
    [uiError('signed_out', 'keys no longer registered'), true, { wayBack: false }, ['Mine']],
    [uiError('not_logged_in', 'not logged in'), false, {}, ['Mine']],
  ];
  const got = await inPage(fake, (m, cases) => {
    const used = [];
    m.setSignedOutWay(() => used.push('way back'));
    return cases.map(([error, personal, options]) => {
      m.setPersonalMode(personal);
      const mine = m.button('Mine', () => used.push('mine'));
      const node = m.errorPanel(error, [mine], { ...options, retry: options.retry ? () => used.push('retry') : null });
      const buttons = [...node.querySelectorAll('button')];
      buttons.forEach((b) => b.click());
      return { labels: buttons.map((b) => b.textContent), used: used.splice(0) };
    });
  }, rows.map(([error, personal, options]) => [error, personal, options]));
  rows.forEach(([error, , , labels], i) => {
    assert.deepEqual(got[i].labels, labels, `buttons of row ${i} (${error.kind})`);
    assert.equal(got[i].used.length, labels.length, `each button of row ${i} runs its action`);
  });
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

// Answers and events reach the bridge as text that it reads with the
// engine's own parser: a page script that replaces JSON.parse sees neither.
test('a replaced JSON.parse sees no answer and no event', async () => {
  const fake = await openPage({
    handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] }, probe: { secret: 'sealed answer' } },
  });
  await fake.page.evaluate(() => {
    window.__seen = [];
    window.__events = [];
    const original = JSON.parse;
    JSON.parse = (text, reviver) => {
      window.__seen.push(String(text));
      return original(text, reviver);
    };
    return window.__TUQ_BRIDGE__.listen('probe-event', ({ payload }) => window.__events.push(payload));
  });
  await fake.emit('probe-event', { secret: 'sealed event' });
  const answered = await fake.page.evaluate(() => window.__TUQ_BRIDGE__.invoke('probe'));
  assert.deepEqual(answered, { secret: 'sealed answer' });
  assert.deepEqual(await fake.page.evaluate(() => window.__events), [{ secret: 'sealed event' }]);
  assert.deepEqual(await fake.page.evaluate(() => window.__seen.filter((text) => text.includes('sealed'))), []);
  await fake.close({ checked: false });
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

test('placeholders are legible, link buttons are targets of their own, a high-contrast desktop gets strong text', async () => {
  const fake = await openPage({
    handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } },
  });
  const page = fake.page;
  await page.getByRole('button', { name: 'Create account with email' }).click();
  await page.getByPlaceholder('you@example.com').waitFor();
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    // The placeholder's colour against the field's background.
    const ratio = await page.evaluate(() => {
      const field = document.querySelector('input[placeholder]');
      const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number).map((c) => c / 255)
        .map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
      const luminance = (text) => { const [r, g, b] = rgb(text); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
      const [a, b] = [luminance(getComputedStyle(field, '::placeholder').color), luminance(getComputedStyle(field).backgroundColor)]
        .sort((x, y) => y - x);
      return (a + 0.05) / (b + 0.05);
    });
    assert.ok(ratio >= 4.5, `${colorScheme}: the placeholder's contrast is ${ratio.toFixed(2)}:1`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  const small = await page.locator('.btn-link').evaluateAll((links) => links
    .map((l) => [l.textContent, l.getBoundingClientRect()]).filter(([, box]) => box.width < 24 || box.height < 24)
    .map(([text, box]) => `${text}: ${box.width}x${box.height}`));
  assert.deepEqual(small, []);
  const colours = () => page.evaluate(() => [getComputedStyle(document.querySelector('.lead, .muted, .small')).color,
    getComputedStyle(document.body).color]);
  const [muted, text] = await colours();
  assert.notEqual(muted, text, 'secondary text is lighter by default');
  await page.emulateMedia({ contrast: 'more' });
  try {
    const [strong, body] = await colours();
    assert.equal(strong, body, 'with more contrast asked for, secondary text is as strong as the rest');
    // An empty field must not look filled in: its placeholder differs from typed text in colour and slant.
    const placeholder = await page.evaluate(() => {
      const style = getComputedStyle(document.querySelector('input[placeholder]'), '::placeholder');
      return [style.color, style.fontStyle];
    });
    assert.notEqual(placeholder[0], body, 'the placeholder keeps a colour of its own');
    assert.equal(placeholder[1], 'italic');
  } finally {
    await page.emulateMedia({ contrast: null });
  }
  await fake.close();
});

test('an outcome is said by one rule: it takes the focus, or describes the field being typed in or the field it is about', async () => {
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  const rows = [
    // [where the focus is, the field the outcome is about, the tone] -> what has the focus, its description,
    // whether the field is marked invalid, what was typed is still there
    ['button', null, 'ok', ['outcome', 'Saved. It opens from now on.', null]],
    ['code', null, 'stop', ['code', 'Six digits. Saved. It opens from now on.', null]],
    ['code', 'code', 'stop', ['code', 'Six digits. Saved. It opens from now on.', 'true']],
    // A problem to mend brings the focus to its field; other news of it does not.
    ['button', 'code', 'warn', ['code', 'Six digits. Saved. It opens from now on.', 'true']],
    ['button', 'code', 'ok', ['button', '', null]],
    ['code', 'code', 'ok', ['code', 'Six digits. Saved. It opens from now on.', null]],
  ];
  for (const [from, about, tone, expected] of rows) {
    const got = await inPage(fake, ({ button, el, field, input, panel, say }, [focusOn, aboutField, toneName]) => {
      const box = el('div', { id: 'rule' });
      document.getElementById('rule')?.remove();
      const code = input({ id: 'code' });
      const push = button('Push', () => {});
      box.append(field('Code', code, 'Six digits'), push);
      document.body.append(box);
      const blurs = [];
      code.addEventListener('blur', () => blurs.push('blur'));
      (focusOn === 'code' ? code : push).focus();
      if (focusOn === 'code') {
        code.value = '4849';
        code.setSelectionRange(4, 4);
      }
      const outcome = panel(toneName, 'Saved.', [el('p', {}, 'It opens from now on.')]);
      box.append(outcome);
      say(outcome, { field: aboutField ? code : null });
      const a = document.activeElement;
      const where = a === code ? 'code' : a === push ? 'button' : a === outcome ? 'outcome' : a.tagName;
      const ids = (a.getAttribute('aria-describedby') || '').split(' ').filter(Boolean);
      const description = a === push ? '' : ids.map((id) => document.getElementById(id).textContent).join(' ');
      const typed = focusOn === 'code' ? [code.value, code.selectionStart, blurs.length] : null;
      return [[where, description, code.getAttribute('aria-invalid')], typed];
    }, [from, about, tone]);
    const label = `focus on ${from}, about ${about ?? 'nothing'}, ${tone}`;
    const [said, typed] = got;
    if (expected[0] === 'outcome') assert.deepEqual(said.slice(0, 1), ['outcome'], label);
    else assert.deepEqual(said, expected, label);
    if (typed) assert.deepEqual(typed, ['4849', 4, 0], `${label}: the typing and the caret stay, and no handler hears the field move`);
  }
  await fake.close({ checked: false });
});

// The screen reader reads a focused status as a status bar: each object in
// it, then its description again. A result was heard part by part, then whole.
test('an outcome that takes the focus is said once: a block of parts as a region, its own words as a status', async () => {
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  const rows = [
    // [what takes the focus] -> its role, named by its title and described by the rest
    ['a result of a title, facts and buttons', ['region', 'File opened', 'File a.pdf Saved to /tmp/a.pdf']],
    ['a note', ['status', 'Policy ir is saved.', '']],
    ['a note holding a button', ['region', 'Waiting for the browser… Cancel', '']],
    ['a step of words of its own', ['status', 'Connecting', 'in progress']],
    ['a problem', ['alert', "Can't reach the TUQ service", 'It did not answer.']],
  ];
  // The first screen has taken the focus it takes as it draws.
  await fake.page.getByRole('button', { name: 'Create account with email' }).waitFor();
  for (const [what, expected] of rows) {
    await inPage(fake, ({ asOutcome, button, el, facts, note, panel, say }, shown) => {
      document.getElementById('said')?.remove();
      const box = el('div', { id: 'said' });
      const push = button('Push', () => {});
      const outcomes = {
        'a result of a title, facts and buttons': () => panel('ok', 'File opened', [
          facts([['File', 'a.pdf'], ['Saved to', '/tmp/a.pdf']]), el('div', { class: 'actions' }, button('Open', () => {})),
        ], { role: 'status' }),
        'a note': () => note('Policy ir is saved.', 'ok'),
        'a note holding a button': () => el('div', { class: 'note note-warn', role: 'status' },
          el('div', {}, el('span', {}, 'Waiting for the browser…'), el('div', { class: 'actions' }, button('Cancel', () => {})))),
        'a step of words of its own': () => {
          const step = el('span', {}, el('span', {}, 'Connecting'), el('span', { hidden: true }, 'in progress'));
          return asOutcome(step, { role: 'status', title: step.firstChild, parts: [step.lastChild] });
        },
        'a problem': () => panel('stop', "Can't reach the TUQ service", [el('p', {}, 'It did not answer.')], { role: 'alert' }),
      };
      const outcome = outcomes[shown]();
      box.append(push, outcome);
      document.body.append(box);
      push.focus();
      say(outcome);
    }, what);
    const said = await spoken(fake);
    assert.deepEqual([said.role, said.name, said.description], expected, what);
    assert.equal(unsaid(said), null, what);
  }
  await fake.close({ checked: false });
});

test('an outcome told where the person is describes that place until they leave it', async () => {
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  const rows = [
    // [where the focus is, what its own outcome is, whether one of its own comes while there]
    //   -> its description while there, and once left
    ['button', null, false, ['New request.', '']],
    // A block is told the news alone: all of it again first would bury the news.
    ['block', null, false, ['New request.', 'It opens from now on.']],
    // A field's own problem comes back, marked, once the news goes.
    ['field', 'problem', false, ['Six digits. New request.', 'Six digits. Wrong code.']],
    // A problem of its own that came meanwhile stays.
    ['field', null, true, ['Six digits. New request.', 'Six digits. Wrong code.']],
  ];
  for (const [where, own, later, expected] of rows) {
    const got = await inPage(fake, ({ asOutcome, button, el, field, input, note, panel, tellThere, tie }, [at, ownOutcome, meanwhile]) => {
      document.getElementById('told')?.remove();
      const box = el('div', { id: 'told' });
      const code = input({ id: 'code' });
      const push = button('Push', () => {});
      const result = panel('ok', 'Saved', [el('p', {}, 'It opens from now on.')]);
      const problem = note('Wrong code.', 'warn');
      const news = note('New request.', 'info');
      const elsewhere = button('Elsewhere', () => {});
      box.append(field('Code', code, 'Six digits'), push, result, problem, news, elsewhere);
      document.body.append(box);
      const place = { button: push, block: asOutcome(result), field: code }[at];
      if (ownOutcome) tie(code, problem);
      place.focus();
      const description = () => (place.getAttribute('aria-describedby') || '').split(' ').filter(Boolean)
        .map((id) => document.getElementById(id).textContent).join(' ');
      tellThere(place, news, { invalid: place.getAttribute('aria-invalid') === 'true' });
      const there = description();
      if (meanwhile) tie(code, problem);
      elsewhere.focus();
      return [[there, description()], code.getAttribute('aria-invalid')];
    }, [where, own, later]);
    assert.deepEqual(got[0], expected, `${where}, ${own ?? 'no outcome of its own'}${later ? ', one coming meanwhile' : ''}`);
    if (where === 'field') assert.equal(got[1], 'true', 'the field is still marked wrong');
  }
  await fake.close({ checked: false });
});

test('each part of a description is read as a sentence of its own, while the page shows its words as they are', async () => {
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  const rows = [
    // [how the control is described, the parts] -> its description
    ['chosen', ['Selected: report.pdf', '/home/ada/report.pdf'], 'Selected: report.pdf. /home/ada/report.pdf'],
    ['described', ['b1.tuq is waiting to be opened', '/home/ada/b1.tuq', 'b2.tuq is waiting to be opened'],
      'b1.tuq is waiting to be opened. /home/ada/b1.tuq. b2.tuq is waiting to be opened'],
    // Words that end a sentence already are read as they are.
    ['described', ['Saved.', 'Ready?', '/home/ada/a.tuq'], 'Saved. Ready? /home/ada/a.tuq'],
    // A field's hint and the outcome tied to it.
    ['tied', ['Six digits', 'Wrong code', 'Try the newest'], 'Six digits. Wrong code. Try the newest'],
  ];
  for (const [how, words, expected] of rows) {
    const got = await inPage(fake, ({ button, describeBy, el, field, input, note, showChosen, tie }, [way, texts]) => {
      document.getElementById('parts')?.remove();
      const box = el('div', { id: 'parts' });
      document.body.append(box);
      let control = button('Choose file…', () => {});
      const [first, ...rest] = texts;
      const shown = [note(first, 'ok'), ...rest.map((text) => el('div', { class: 'small mono muted' }, text))];
      if (way === 'chosen') {
        const area = el('div', {});
        box.append(control, area);
        showChosen(control, area, ...shown);
      } else if (way === 'described') {
        box.append(control, ...shown);
        describeBy(control, ...shown);
      } else {
        control = input({});
        const problem = note(rest[0], 'warn');
        box.append(field('Code', control, first), problem, el('p', {}, rest[1]));
        tie(control, problem, { parts: [box.lastElementChild] });
      }
      const description = (control.getAttribute('aria-describedby') || '').split(' ').filter(Boolean)
        .map((id) => document.getElementById(id).textContent).join(' ');
      return [description, shown[0].lastElementChild.textContent];
    }, [how, words]);
    assert.equal(got[0], expected, `${how}: ${words.join(' | ')}`);
    assert.equal(got[1], words[0], `${how}: the note shows its words as they were`);
  }
  await fake.close({ checked: false });
});

test('an outcome told at a control held down waits for the release: the press still clicks, then the control is presented again', async () => {
  const fake = await openPage({ handlers: { state: unconfigured(), providers: { service_url: 'x', dev: false, providers: [] } } });
  await inPage(fake, ({ button, el, panel }) => {
    document.getElementById('held')?.remove();
    const box = el('div', { id: 'held' });
    window.__clicks = 0;
    window.__renewed = 0;
    const approve = button('Approve', () => { window.__clicks += 1; }, 'primary', { id: 'approve' });
    box.append(approve, panel('info', 'New request under Requests.', []));
    document.body.append(box);
    // Presenting the control again puts it back into its place.
    new MutationObserver((changes) => {
      if (changes.some((change) => [...change.addedNodes].includes(approve))) window.__renewed += 1;
    }).observe(box, { childList: true });
  });
  const tell = () => inPage(fake, ({ tie }) => {
    const approve = document.getElementById('approve');
    window.__renewed = 0;
    tie(approve, document.querySelector('#held .panel'), { invalid: false });
    return new Promise((resolve) => { setTimeout(() => resolve(window.__renewed), 0); });
  });
  const rows = [
    // [how the press is made, its start, its end]
    ['the mouse', async () => {
      const box = await fake.page.locator('#approve').boundingBox();
      await fake.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await fake.page.mouse.down();
    }, () => fake.page.mouse.up()],
    ['Space', async () => {
      await fake.page.focus('#approve');
      await fake.page.keyboard.down('Space');
    }, () => fake.page.keyboard.up('Space')],
  ];
  for (const [how, start, end] of rows) {
    await inPage(fake, () => { window.__clicks = 0; });
    await start();
    assert.equal(await tell(), 0, `${how}: nothing moves the control while it is held`);
    await end();
    await fake.page.waitForFunction(() => window.__renewed > 0);
    assert.deepEqual(await inPage(fake, () => [window.__clicks, document.activeElement?.id,
      document.getElementById('approve').getAttribute('aria-describedby') !== null]), [1, 'approve', true],
      `${how}: the press clicks once, and the control keeps the focus and the outcome`);
  }
  await fake.close({ checked: false });
});
