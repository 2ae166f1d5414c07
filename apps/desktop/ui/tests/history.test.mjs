// History, one sent file's controls, and requests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertAccessible, assertClean, assertReflows, baseState, focused, openPage, uiError, until, untilSaid, useBrowser,
} from './harness.mjs';

useBrowser();

const now = () => Math.floor(Date.now() / 1000);
const ID = 'ab'.repeat(16);
const recipient = (state, over = {}) => ({ account: `acct-${state}`, email: `${state}@example.com`, state, requested_at: null, opened_at: null, ...over });
const sentFile = (over = {}) => ({
  artifact_id: ID, sender: 'me', sender_email: 'ada@example.com', created_at: 1760000000, signed_expires_at: null,
  rules: { require_approval: true, one_time: false, expires_at: null, view_only: false, allow_share_requests: false },
  signed_view_only: false, revoked_at: null, recipients: [recipient('not_opened')], file_name: 'plans.pdf', ...over,
});

async function go(handlers, button) {
  const fake = await openPage({ handlers: { state: baseState(), ...handlers } });
  await fake.page.getByRole('heading', { name: 'Send securely' }).waitFor();
  await fake.page.locator('nav').getByRole('button', { name: button }).click();
  return fake;
}

test('sent list: summary pill by state, title, view-only badge', async () => {
  const rows = [
    [sentFile({ revoked_at: 1 }), 'revoked', 'Revoked'],
    [sentFile({ signed_expires_at: now() - 10 }), 'expired', 'Expired'],
    [sentFile({ rules: { ...sentFile().rules, expires_at: now() - 10 } }), 'expired', 'Expired'],
    [sentFile({ recipients: [recipient('requested'), recipient('opened'), recipient('opened')] }), 'requested', '1 waiting for you'],
    [sentFile({ recipients: [recipient('opened'), recipient('opened'), recipient('not_opened')] }), 'opened', 'Opened by 2 of 3'],
    [sentFile(), 'not_opened', 'Not opened yet'],
  ];
  const fake = await go({ history: { sent: rows.map(([f]) => f), received: [] } }, 'History');
  await fake.page.locator('.list-row').first().waitFor();
  const pills = await fake.page.locator('.list-row .status').evaluateAll((n) => n.map((p) => [p.className, p.textContent]));
  assert.deepEqual(pills, rows.map(([, state, label]) => [`status status-${state}`, label]));
  const tab = fake.page.getByRole('tab', { name: 'Sent' });
  assert.equal(await tab.getAttribute('aria-selected'), 'true');
  await fake.close();

  const unnamed = await go({ history: { sent: [sentFile({ file_name: null, rules: { ...sentFile().rules, view_only: true } })], received: [] } }, 'History');
  const row = unnamed.page.locator('.list-row');
  await row.waitFor();
  assert.match(await row.innerText(), /^File abababab…\s*View only\s*To not_opened@example\.com · /);
  assert.equal(await row.locator('.badge').getAttribute('title'), 'Can be viewed in the app, not saved');
  await unnamed.close();
});

test('both lists are newest first', async () => {
  const at = (hour, minute) => Date.UTC(2026, 11, 17, hour, minute) / 1000;
  const sentTimes = [at(5, 23), at(5, 51), at(5, 27), at(5, 56), at(5, 21)];
  const received = sentTimes.map((created_at, i) => ({
    artifact_id: ID, sender: 'acct-bob', sender_email: null, created_at, state: 'opened', requested_at: null,
    opened_at: created_at + 60, view_only: false, file_name: `r${i}.pdf`,
  }));
  const fake = await go({
    history: { sent: sentTimes.map((created_at, i) => sentFile({ created_at, file_name: `s${i}.pdf` })), received },
  }, 'History');
  const page = fake.page;
  await page.locator('.list-row').first().waitFor();
  const titles = () => page.locator('.list-row .list-title').allInnerTexts();
  assert.deepEqual(await titles(), ['s3.pdf', 's1.pdf', 's2.pdf', 's0.pdf', 's4.pdf']);
  await page.getByRole('tab', { name: 'Received' }).click();
  await page.locator('.list-row.is-static').first().waitFor();
  assert.deepEqual(await titles(), ['r3.pdf', 'r1.pdf', 'r2.pdf', 'r0.pdf', 'r4.pdf']);
  await fake.close();
});

test('received list and empty lists', async () => {
  const received = [
    { artifact_id: ID, sender: 'acct-bob', sender_email: null, created_at: 1760000000, state: 'requested', requested_at: 1, opened_at: null, view_only: false, file_name: 'a.pdf' },
    { artifact_id: ID, sender: 'acct-carol', sender_email: 'carol@example.com', created_at: 1760000000, state: 'opened', requested_at: null, opened_at: 1760003600, view_only: true, file_name: null },
    // Refused before it was opened here: its name was never known.
    { artifact_id: 'cd'.repeat(16), sender: 'acct-dan', sender_email: 'dan@example.com', created_at: 1750000000, state: 'declined', requested_at: 1, opened_at: null, view_only: false, file_name: null },
  ];
  const fake = await go({ history: { sent: [], received } }, 'History');
  const page = fake.page;
  await page.getByText('Nothing sent yet. Files you send appear here, and you can change their rules or revoke them.').waitFor();
  await page.getByRole('tab', { name: 'Received' }).click();
  await page.locator('.list-row.is-static').first().waitFor();
  const texts = await page.locator('.list-row').allInnerTexts();
  assert.match(texts[0], /^a\.pdf\s*From acct-bob · sent .*\s*Waiting for sender$/);
  // A file without a name known here is named by its sender and when it was sent, never by its id.
  assert.match(texts[1], /^File from carol@example\.com, sent [^\n]*\d\s*View only\s*Opened [^·]*\d\s*Opened$/);
  assert.match(texts[2], /^File from dan@example\.com, sent [^\n]*\d\s*Declined$/);
  assert.equal(texts.some((t) => /cdcdcdcd|abababab/.test(t)), false);
  fake.handlers.history = { sent: [], received: [] };
  await page.getByRole('tab', { name: 'Sent' }).click();
  await page.getByRole('tab', { name: 'Received' }).click();
  await page.getByText('Nothing received yet. Files people send to your email address appear here once you open them or ask to.').waitFor();
  fake.handlers.history = () => { throw uiError('unavailable', 'TUQ service unavailable: x', { exit_code: 3 }); };
  await page.getByRole('tab', { name: 'Sent' }).click();
  await page.getByRole('heading', { name: "Can't reach the TUQ service" }).waitFor();
  await fake.close();
});

async function fileScreen(file, update = null) {
  const fake = await go({
    history: { sent: [file], received: [] },
    file,
    update_file: update ?? (({ update }) => {
      const next = structuredClone(file);
      for (const [k, v] of Object.entries(update)) {
        if (k === 'revoke') next.revoked_at = now();
        else if (k === 'revoke_recipients') next.recipients.find((r) => r.account === v[0]).state = 'revoked';
        else next.rules[k] = v;
      }
      return next;
    }),
  }, 'History');
  await fake.page.locator('.list-row').click();
  await fake.page.getByRole('heading', { name: 'People' }).waitFor();
  return fake;
}

test('file screen: a recipient without times reads from its state', async () => {
  // Each state with both times missing, and the line it must show.
  const rows = [
    ['opened', /^opened@example\.com\s*Opened\s*Opened\s*Revoke$/],
    ['requested', /^requested@example\.com\s*Asked\s*Waiting for you\s*Revoke$/],
    ['approved', /^approved@example\.com\s*Asked\s/],
    ['declined', /^declined@example\.com\s*Asked\s/],
    ['not_opened', /^not_opened@example\.com\s*Hasn't tried to open it\s*Not opened\s*Revoke$/],
  ];
  const fake = await fileScreen(sentFile({ recipients: rows.map(([state]) => recipient(state)) }));
  const people = await fake.page.locator('.card:has(h2:text("People")) .list-row').allInnerTexts();
  rows.forEach(([state, line], i) => assert.match(people[i], line, state));
  assert.doesNotMatch(people[0], /Hasn't tried/);
  assertClean(fake);
  await fake.close();
});

test('file screen: people, toggles, revoke one and all', async () => {
  const file = sentFile({ recipients: [recipient('opened', { opened_at: 1760000000 }), recipient('requested', { requested_at: 1760000000 }), recipient('not_opened', { email: null })] });
  const fake = await fileScreen(file);
  const page = fake.page;
  const people = await page.locator('.card:has(h2:text("People")) .list-row').allInnerTexts();
  assert.match(people[0], /^opened@example\.com\s*Opened .*\s*Opened\s*Revoke$/);
  assert.match(people[1], /^requested@example\.com\s*Asked .*\s*Waiting for you\s*Revoke$/);
  assert.match(people[2], /^acct-not_opened\s*Hasn't tried to open it\s*Not opened\s*Revoke$/);
  await page.getByLabel('One-time').check();
  await until(() => fake.callsOf('update_file').length === 1, 'update');
  assert.deepEqual(fake.callsOf('update_file')[0], { artifactId: ID, update: { one_time: true } });
  await page.locator('.list-row').nth(1).getByRole('button', { name: 'Revoke' }).click();
  await until(() => fake.callsOf('update_file').length === 2, 'revoke one');
  assert.deepEqual(fake.callsOf('update_file')[1].update, { revoke_recipients: ['acct-requested'] });
  assert.equal(await page.locator('.list-row').nth(1).getByRole('button', { name: 'Revoke' }).count(), 0);
  await page.getByRole('button', { name: 'Revoke for everyone' }).click();
  await page.getByText('Tick the box to confirm first.').waitFor();
  assert.equal(fake.callsOf('update_file').length, 2);
  await page.getByLabel('Revoke this file for everyone').check();
  await page.getByRole('button', { name: 'Revoke for everyone' }).click();
  await page.getByText('This file is revoked: nobody can open it any more.').waitFor();
  assert.equal(await page.getByLabel('One-time').isDisabled(), true);
  assert.equal(await page.getByRole('heading', { name: 'Revoke', exact: true }).count(), 0);
  assert.match(await page.locator('.file-head').innerText(), / · revoked /);
  assert.match(await page.locator('.small.mono').last().innerText(), new RegExp(`^File ID ${ID}$`));
  assertClean(fake);
  await fake.close();
});

test('file screen: expired file is closed', async () => {
  const fake = await fileScreen(sentFile({ signed_expires_at: now() - 60 }));
  const page = fake.page;
  await page.getByText('This file has expired: nobody can open it any more.').waitFor();
  assert.match(await page.locator('.file-head').innerText(), / · expired$/);
  assert.equal(await page.getByLabel('Ask me before each open').isDisabled(), true);
  assert.equal(await page.getByLabel('Stop opening sooner').count(), 0);
  assert.equal(await page.getByRole('heading', { name: 'Revoke', exact: true }).count(), 0);
  await fake.close();
});

test('file screen: stop opening sooner offers only earlier ends', async () => {
  const rows = [
    [null, ['No change', 'Now', 'In 1 hour', 'In 1 day', 'In 7 days'], 'Never'],
    [now() + 2 * 3600, ['No change', 'Now', 'In 1 hour'], null],
  ];
  for (const [end, choices, stops] of rows) {
    const fake = await fileScreen(sentFile({ rules: { ...sentFile().rules, expires_at: end } }));
    const sooner = fake.page.getByLabel('Stop opening sooner');
    assert.deepEqual(await sooner.evaluate((field) => [...field.list.options].map((o) => o.value)), choices);
    if (stops) assert.match(await fake.page.locator('.facts').innerText(), /Stops opening\s+Never/);
    assert.equal(await sooner.inputValue(), 'No change', 'it starts on no change');
    if (end === null) {
      await sooner.fill('In 1 day');
      const t = now();
      await fake.page.getByRole('button', { name: 'Set', exact: true }).click();
      await until(() => fake.callsOf('update_file').length === 1, 'set');
      const sent = fake.callsOf('update_file')[0].update.expires_at;
      assert.ok(sent >= t + 86400 && sent <= t + 86402);
      // The choice, drawn anew with the focus, says the end it moved.
      await untilSaid(fake, { role: 'combobox', name: 'Stop opening sooner', description: /^Stops opening \S/ }, 'the new end');
    }
    await fake.close();
  }
});

// The choice is a field the letters typed go into, with the ends as its
// suggestions: the system web view's screen reader takes letters typed at a
// choice list reached by Tab as its own keys.
test('"Stop opening sooner" takes letters: a name typed, a beginning completed, a text naming none', async () => {
  const rows = [
    // [what is typed, then Enter or Tab] -> what the field holds, the seconds Set sends (null: none, it asks first)
    ['in 1 day', 'Enter', 'In 1 day', 86400],
    ['In 7', 'Enter', 'In 7 days', 604800],
    ['in 1', 'Tab', 'In 1 hour', 3600],
    ['NOW', 'Enter', 'Now', 0],
    // A text that names no end gives back the choice before it: no change.
    ['next week', 'Enter', 'No change', null],
  ];
  for (const [typed, key, shown, seconds] of rows) {
    const fake = await fileScreen(sentFile());
    const page = fake.page;
    const sooner = page.getByRole('combobox', { name: 'Stop opening sooner' });
    await sooner.focus();
    await page.keyboard.type(typed);
    assert.equal(await sooner.inputValue(), typed, `${typed}: the letters went into the field`);
    await page.keyboard.press(key);
    assert.equal(await sooner.inputValue(), shown, typed);
    if (key === 'Enter') {
      await untilSaid(fake, { role: 'combobox', name: 'Stop opening sooner' }, `${typed}: the field keeps the focus`);
    }
    const t = now();
    await page.getByRole('button', { name: 'Set', exact: true }).click();
    if (seconds === null) {
      await page.getByText('Choose when it stops opening first.').waitFor();
    } else {
      if (seconds === 0) await page.getByRole('button', { name: 'Stop opening now' }).click();
      await until(() => fake.callsOf('update_file').length === 1, `${typed}: set`);
      const sent = fake.callsOf('update_file')[0].update.expires_at;
      assert.ok(sent >= t + seconds && sent <= t + seconds + 2, `${typed}: ${sent - t}`);
    }
    if (seconds === null) assert.equal(fake.callsOf('update_file').length, 0, typed);
    assertClean(fake);
    await fake.close();
  }
});

// A kept choice the file's new end no longer offers is not shown as chosen.
test('file screen: a kept sooner end past the file\'s new end starts on no change', async () => {
  const file = sentFile();
  const fake = await fileScreen(file, ({ update }) => ({
    ...file, rules: { ...file.rules, ...update, expires_at: now() + 2 * 3600 },
  }));
  const page = fake.page;
  const sooner = page.getByLabel('Stop opening sooner');
  await sooner.fill('In 7 days');
  await page.getByLabel('One-time').check();
  await until(() => fake.callsOf('update_file').length === 1, 'one-time');
  await page.getByLabel('One-time').and(page.locator(':enabled')).waitFor();
  assert.deepEqual(await sooner.evaluate((field) => [...field.list.options].map((o) => o.value)),
    ['No change', 'Now', 'In 1 hour']);
  assert.equal(await sooner.inputValue(), 'No change');
  await page.getByRole('button', { name: 'Set', exact: true }).click();
  await page.getByText('Choose when it stops opening first.').waitFor();
  assert.equal(fake.callsOf('update_file').length, 1, 'no end is set');
  await fake.close();
});

test('file screen: stopping the opening now is asked first; no change sends nothing', async () => {
  const fake = await fileScreen(sentFile());
  const page = fake.page;
  const set = page.getByRole('button', { name: 'Set', exact: true });
  await set.click();
  await page.getByText('Choose when it stops opening first.').waitFor();
  await page.getByLabel('Stop opening sooner').fill('Now');
  await set.click();
  const dialog = page.getByRole('alertdialog', { name: 'Stop opening this file now?' });
  await dialog.waitFor();
  assert.equal(await focused(fake), 'button:Cancel', 'the question starts on Cancel');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await dialog.count(), 0);
  assert.equal(await focused(fake), 'button:Set', 'the focus goes back to the button that asked');
  assert.equal(fake.callsOf('update_file').length, 0, 'nothing is sent before the answer');
  await set.click();
  const t = now();
  await page.getByRole('button', { name: 'Stop opening now' }).click();
  await page.getByText('This file has expired: nobody can open it any more.').waitFor();
  const sent = fake.callsOf('update_file').map((c) => c.update);
  assert.equal(sent.length, 1);
  assert.ok(sent[0].expires_at >= t && sent[0].expires_at <= t + 2);
  assertClean(fake);
  await fake.close();
});

test('file screen: view-only controls only for files sent view-only', async () => {
  let fake = await fileScreen(sentFile({ rules: { ...sentFile().rules, view_only: false } }));
  assert.equal(await fake.page.getByText(/^View only: /).count(), 0);
  await fake.close();

  fake = await fileScreen(sentFile({ signed_view_only: true, rules: { ...sentFile().rules, view_only: true } }));
  const page = fake.page;
  assert.equal(await page.getByText("View only: on. People view it in the app and can't save, copy or print it.").count(), 1);
  await page.getByRole('button', { name: 'Turn off view-only' }).click();
  await page.getByText('Tick the box to confirm first.').waitFor();
  await page.getByLabel("Let everyone who opens it save it. This can't be taken back for copies they save.").check();
  await page.getByRole('button', { name: 'Turn off view-only' }).click();
  await page.getByText('View only: off. Everyone who opens it can save it.').waitFor();
  assert.equal(await page.getByLabel('Let them ask to keep a copy').isDisabled(), true);
  await page.getByRole('button', { name: 'Turn view-only back on' }).click();
  await page.getByText(/^View only: on/).waitFor();
  assert.deepEqual(fake.callsOf('update_file').map((c) => c.update), [{ view_only: false }, { view_only: true }]);
  await fake.close();
});

test('file screen: a failed change keeps the drawn state', async () => {
  const fake = await fileScreen(sentFile(), () => { throw uiError('not_confirmed', "not confirmed: confirm it's you to continue"); });
  await fake.page.getByLabel('Ask me before each open').click();
  await fake.page.getByRole('heading', { name: 'Not confirmed' }).waitFor();
  assert.equal(await fake.page.getByLabel('Ask me before each open').isChecked(), true);
  await fake.close();
});

test('requests: approve needs the tick, decline does not, both reload', async () => {
  const waiting = [
    { kind: 'open', request_id: '1'.repeat(32), artifact_id: ID, requester: 'acct-bob', requester_email: 'bob@example.com', requested_at: 1760000000, expires_at: 1760086400, file_name: 'plans.pdf' },
    { kind: 'share', request_id: '2'.repeat(32), artifact_id: ID, requester: 'acct-carol', requester_email: null, requested_at: 1760000000, expires_at: 1760086400, file_name: null },
  ];
  const fake = await go({
    requests: () => [...waiting],
    approve: ({ requestId }) => { waiting.splice(waiting.findIndex((r) => r.request_id === requestId), 1); return {}; },
    decline: () => { throw uiError('invalid', 'the request has lapsed'); },
  }, 'Requests');
  const page = fake.page;
  await page.locator('.card').nth(1).waitFor();
  const cards = await page.locator('.stack .card').allInnerTexts();
  assert.match(cards[0], /^bob@example\.com wants to open plans\.pdf\s+Asked .* · the request lapses /);
  assert.match(cards[1], /^acct-carol wants to keep a copy of File abababab…/);
  assert.match(cards[1], /It's a view-only file\. If you approve, they can save it as a normal file/);
  const first = page.locator('.stack .card').first();
  await first.getByRole('button', { name: 'Approve' }).click();
  await first.getByText("Tick the box to confirm you checked it's them.").waitFor();
  assert.equal(fake.callsOf('approve').length, 0);
  // Said at the box, which takes the focus: Space ticks it there, and
  // Shift+Tab leads back up the card, not to its file's page.
  await untilSaid(fake, {
    role: 'checkbox', name: "I checked with bob@example.com (by phone, in person or another channel) that it's really them.",
    description: /Tick the box to confirm you checked it's them\.$/,
  }, 'the request to tick');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-invalid')), 'true');
  await page.keyboard.press('Shift+Tab');
  assert.notEqual(await page.evaluate(() => document.activeElement.textContent), 'See the file');
  await first.getByLabel("I checked with bob@example.com (by phone, in person or another channel) that it's really them.").check();
  await first.getByRole('button', { name: 'Approve' }).click();
  await until(async () => (await page.locator('.stack .card').count()) === 1, 'reload');
  assert.deepEqual(fake.callsOf('approve'), [{ requestId: '1'.repeat(32) }]);
  await page.getByRole('button', { name: 'Decline' }).click();
  await page.getByText('The request has lapsed.').waitFor();
  waiting.length = 0;
  // The sidebar's item of the screen shown keeps it; the list is read again
  // on the way back from another screen.
  await page.locator('nav').getByRole('button', { name: 'Send' }).click();
  await page.locator('nav').getByRole('button', { name: 'Requests' }).click();
  await page.getByText('No requests waiting. When someone opens a file that needs your approval, it shows up here and you get an email.').waitFor();
  await fake.close();
});

test('history tabs: arrow keys, Home and End choose a tab and keep the focus on it; the list is its panel', async () => {
  const fake = await go({ history: { sent: [sentFile()], received: [] } }, 'History');
  const page = fake.page;
  await page.locator('.list-row').first().waitFor();
  const sent = page.getByRole('tab', { name: 'Sent' });
  await sent.focus();
  const panel = page.getByRole('tabpanel');
  assert.equal(await panel.getAttribute('aria-labelledby'), await sent.getAttribute('id'));
  assert.equal(await sent.getAttribute('aria-controls'), await panel.getAttribute('id'));
  assert.equal(await page.getByRole('tab', { name: 'Received' }).getAttribute('tabindex'), '-1', 'one Tab stop for the row');
  const keys = [['ArrowRight', 'Received'], ['ArrowRight', 'Sent'], ['ArrowLeft', 'Received'], ['Home', 'Sent'], ['End', 'Received']];
  for (const [key, tab] of keys) {
    await page.keyboard.press(key);
    await until(async () => (await page.getByRole('tab', { name: tab }).getAttribute('aria-selected')) === 'true', `${key} -> ${tab}`);
    assert.equal(await focused(fake), `button:${tab}`, `${key} keeps the focus on the tab`);
  }
  await page.getByText('Nothing received yet.', { exact: false }).waitFor();
  await assertReflows(fake, 'history');
  await fake.close();
});

test('file screen: the focus stays on the control that made a change', async () => {
  const file = sentFile({ recipients: [recipient('opened'), recipient('requested')], signed_view_only: true,
    rules: { ...sentFile().rules, view_only: true } });
  const fake = await fileScreen(file);
  const page = fake.page;
  await untilSaid(fake, { role: 'region', name: 'plans.pdf View only', description: /^Sent / }, 'the file screen starts on its head');
  await assertAccessible(fake, 'the file screen');
  await assertReflows(fake, 'the file screen');
  await page.getByLabel('One-time').focus();
  await page.keyboard.press('Space');
  await until(() => fake.callsOf('update_file').length === 1, 'update');
  await until(async () => (await page.getByLabel('One-time').isChecked()), 'redrawn');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'one_time');
  await page.getByLabel('Stop opening sooner').fill('In 7 days');
  await page.getByLabel('Stop opening sooner').focus();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await until(() => fake.callsOf('update_file').length === 2, 'set');
  await until(async () => (await page.evaluate(() => document.activeElement.dataset.focus)) === 'expires', 'focus on the choice');
  await page.getByRole('button', { name: 'Revoke requested@example.com' }).focus();
  await page.keyboard.press('Enter');
  await until(() => fake.callsOf('update_file').length === 3, 'revoke one');
  await untilSaid(fake, { role: 'region', name: 'People', description: /^People can't be added/ }, 'focus on the people card');
  await fake.close();
});

test('requests: each control says which request it answers, and an answer is said', async () => {
  const waiting = [
    { kind: 'open', request_id: '1'.repeat(32), artifact_id: ID, requester: 'acct-bob', requester_email: 'bob@example.com', requested_at: 1760000000, expires_at: 1760086400, file_name: 'plans.pdf' },
    { kind: 'open', request_id: '2'.repeat(32), artifact_id: ID, requester: 'acct-carol', requester_email: 'carol@example.com', requested_at: 1760000000, expires_at: 1760086400, file_name: 'plans.pdf' },
    { kind: 'share', request_id: '3'.repeat(32), artifact_id: ID, requester: 'acct-carol', requester_email: 'carol@example.com', requested_at: 1760000000, expires_at: 1760086400, file_name: 'deck.pdf' },
  ];
  const answer = ({ requestId }) => { waiting.splice(waiting.findIndex((r) => r.request_id === requestId), 1); return {}; };
  const fake = await go({ requests: () => [...waiting], approve: answer, decline: answer }, 'Requests');
  const page = fake.page;
  await page.locator('.stack .card').nth(2).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Approve bob@example.com' }).count(), 1, 'each button says whom it acts on');
  // One person's two requests differ by their file, in what each control says.
  const carols = page.getByRole('button', { name: 'Decline carol@example.com' });
  assert.deepEqual(await carols.evaluateAll((buttons) => buttons.map((b) => document.getElementById(b.getAttribute('aria-describedby')).textContent)),
    ['carol@example.com wants to open plans.pdf', 'carol@example.com wants to keep a copy of deck.pdf']);
  await assertAccessible(fake, 'three requests');
  await assertReflows(fake, 'requests');
  await page.getByLabel(/^I checked with bob@example\.com/).check();
  await page.getByRole('button', { name: 'Approve bob@example.com' }).click();
  await untilSaid(fake, { role: 'status', name: 'Approved.', description: 'bob@example.com wants to open plans.pdf' }, 'the approval');
  assert.equal(await page.locator('.stack .card').count(), 2);
  // Heard and left, the answer goes: it doesn't stand above the next request as its words.
  await page.keyboard.press('Tab');
  await page.getByText('Approved.').waitFor({ state: 'detached' });
  assert.match(await page.locator('.stack').innerText(), /^carol@example\.com wants to open plans\.pdf/);
  await carols.first().click();
  await untilSaid(fake, { role: 'status', name: 'Declined.', description: 'carol@example.com wants to open plans.pdf' }, 'the refusal');
  await carols.first().click();
  await page.getByText('No requests waiting.', { exact: false }).waitFor();
  await untilSaid(fake, { role: 'status', name: 'Declined.', description: 'carol@example.com wants to keep a copy of deck.pdf' }, 'the last answer');
  await fake.close();
});

// An approval that can't take effect, the requester's access having ended
// meanwhile (in the file's page, or on another computer): the service
// refuses it and no longer lists the request; the list read again says why,
// where the person is.
test("requests: an approval the requester's ended access refuses says why, and the request goes", async () => {
  const ended = [
    ['expired_or_revoked', "Not approved: their access to this file has ended (it was revoked or has expired), so an approval can't let them open it."],
    ['already_opened', "Not approved: they have already opened this one-time file, so an approval can't let them open it again."],
  ];
  for (const [reason, told] of ended) {
    const waiting = [
      { kind: 'open', request_id: '1'.repeat(32), artifact_id: ID, requester: 'acct-bob', requester_email: 'bob@example.com', requested_at: 1760000000, expires_at: 1760086400, file_name: 'plans.pdf' },
      { kind: 'open', request_id: '2'.repeat(32), artifact_id: ID, requester: 'acct-carol', requester_email: 'carol@example.com', requested_at: 1760000000, expires_at: 1760086400, file_name: 'plans.pdf' },
    ];
    const fake = await go({
      requests: () => [...waiting],
      approve: ({ requestId }) => {
        waiting.splice(waiting.findIndex((r) => r.request_id === requestId), 1);
        throw uiError('denied', 'access denied', { deny_reason: reason });
      },
    }, 'Requests');
    const page = fake.page;
    await page.locator('.stack .card').nth(1).waitFor();
    await page.getByLabel(/^I checked with bob@example\.com/).check();
    await page.getByRole('button', { name: 'Approve bob@example.com' }).click();
    await untilSaid(fake, { role: 'alert', name: told, description: 'bob@example.com wants to open plans.pdf' }, reason);
    assert.equal(await page.getByText('Approved.').count(), 0, reason);
    assert.equal(await page.getByRole('button', { name: 'Approve bob@example.com' }).count(), 0, `${reason}: the request went`);
    assert.equal(await page.getByRole('button', { name: 'Approve carol@example.com' }).count(), 1, reason);
    await assertAccessible(fake, reason);
    await fake.close();
  }

  // Another failure stays with its request, which still waits.
  const fake = await go({
    requests: [{ kind: 'open', request_id: '1'.repeat(32), artifact_id: ID, requester: 'acct-bob', requester_email: 'bob@example.com', requested_at: 1760000000, expires_at: 1760086400, file_name: 'plans.pdf' }],
    approve: () => { throw uiError('denied', 'access denied', { deny_reason: 'not_authorized' }); },
  }, 'Requests');
  await fake.page.getByLabel(/^I checked with bob@example\.com/).check();
  await fake.page.getByRole('button', { name: 'Approve bob@example.com' }).click();
  await fake.page.locator('.stack .card').getByRole('alert').waitFor();
  assert.equal(fake.callsOf('requests').length >= 1, true);
  assert.equal(await fake.page.getByRole('button', { name: 'Approve bob@example.com' }).count(), 1);
  await fake.close();
});

test('requests reflow at 320 px with a long address', async () => {
  const long = 'a.rather.long.mailbox-name-for-the-finance-department@subsidiary.example-organisation.com';
  const fake = await go({
    requests: [{ kind: 'share', request_id: '3'.repeat(32), artifact_id: ID, requester: 'acct-long', requester_email: long,
      requested_at: 1760000000, expires_at: 1760086400, file_name: 'quarterly-figures-for-the-board-final-v2.pdf' }],
  }, 'Requests');
  await fake.page.locator('.stack .card').waitFor();
  await assertReflows(fake, 'a request from a long address');
  await fake.close();
});

// What the sender chose on a file's screen and hasn't applied stays across
// History and back and across a change of another rule; the control whose
// change was taken starts anew.
test('file screen: the choices not yet applied stay across History and back', async () => {
  const fake = await fileScreen(sentFile({ signed_view_only: true, rules: { ...sentFile().rules, view_only: true } }));
  const page = fake.page;
  const letSave = page.getByLabel("Let everyone who opens it save it. This can't be taken back for copies they save.");
  const sooner = page.getByLabel('Stop opening sooner');
  const revokeAll = page.getByLabel('Revoke this file for everyone');
  const chosen = async () => [await letSave.isChecked(), await sooner.inputValue(), await revokeAll.isChecked()];
  const historyAndBack = async () => {
    await page.getByRole('button', { name: '‹ History' }).click();
    await page.locator('.list-row').click();
    await page.getByRole('heading', { name: 'People' }).waitFor();
  };
  await letSave.check();
  await sooner.fill('In 1 day');
  await revokeAll.check();
  await historyAndBack();
  assert.deepEqual(await chosen(), [true, 'In 1 day', true], 'History and back');
  await page.getByLabel('One-time').check();
  await until(() => fake.callsOf('update_file').length === 1, 'one-time');
  await page.getByLabel('One-time').and(page.locator(':enabled')).waitFor();
  assert.deepEqual(await chosen(), [true, 'In 1 day', true], 'another rule changed');
  await page.getByRole('button', { name: 'Set', exact: true }).click();
  await until(() => fake.callsOf('update_file').length === 2, 'set');
  await until(async () => (await sooner.inputValue()) === 'No change', 'the sooner end applied starts on no change');
  await historyAndBack();
  assert.deepEqual(await chosen(), [true, 'No change', true], 'the end applied stays applied');
  assertClean(fake);
  await fake.close();
});

// The tick that says the sender checked who asks stays with its request
// across another screen and back, and across the list read again after
// another request is answered.
test('requests: the tick stays with its request across another screen and back', async () => {
  const request = (n, email) => ({
    kind: 'open', request_id: String(n).repeat(32), artifact_id: ID, requester: `acct-${n}`, requester_email: email,
    requested_at: 1760000000, expires_at: 1760086400, file_name: 'plans.pdf',
  });
  const waiting = [request(1, 'bob@example.com'), request(2, 'carol@example.com'), request(3, 'dan@example.com')];
  const fake = await go({
    requests: () => [...waiting],
    approve: ({ requestId }) => { waiting.splice(waiting.findIndex((r) => r.request_id === requestId), 1); return {}; },
  }, 'Requests');
  const page = fake.page;
  const tick = (email) => page.getByLabel(`I checked with ${email} (by phone, in person or another channel) that it's really them.`);
  const ticks = () => Promise.all(waiting.map((r) => tick(r.requester_email).isChecked()));
  await tick('dan@example.com').waitFor();
  await tick('bob@example.com').check();
  await tick('dan@example.com').check();
  await page.locator('nav').getByRole('button', { name: 'Send' }).click();
  await page.getByRole('heading', { name: 'Send securely' }).waitFor();
  await page.locator('nav').getByRole('button', { name: 'Requests' }).click();
  await tick('dan@example.com').waitFor();
  assert.deepEqual(await ticks(), [true, false, true], 'Send and back');
  await page.getByRole('button', { name: 'Approve bob@example.com' }).click();
  await page.getByText('Approved.').waitFor();
  assert.deepEqual(fake.callsOf('approve'), [{ requestId: '1'.repeat(32) }]);
  assert.deepEqual(await ticks(), [false, true], 'the list read again after an answer');
  assertClean(fake);
  await fake.close();
});

// Addresses and accounts the service names (a requester's, a sender's, a
// recipient's) with a right-to-left override and zero-width characters in
// them: each screen shows those characters as their code points, as file
// names are shown, so that none of it hides or reverses the words around it.
const FORMAT = /[\u200b-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/u;
const outside = (word) => `${word}\u202emoc.elpmaxe\u200b\u2060\ufeff`;
const escaped = (word) => `${word}<U+202E>moc.elpmaxe<U+200B><U+2060><U+FEFF>`;
const shownText = (page) => page.locator('main').evaluate((node) => [node.innerText,
  ...[...node.querySelectorAll('[aria-label]')].map((n) => n.getAttribute('aria-label'))].join('\n'));

test('requesters, senders and recipients with bidi and zero-width characters -> shown with them escaped', async () => {
  const request = (requester, email) => ({
    kind: 'open', request_id: '1'.repeat(32), artifact_id: ID, requester, requester_email: email, requested_at: 1760000000,
    expires_at: 1760086400, file_name: 'plans.pdf',
  });
  const received = (sender, email) => ({
    artifact_id: ID, sender, sender_email: email, created_at: 1760000000, state: 'opened', requested_at: null,
    opened_at: 1760000060, view_only: false, file_name: 'plans.pdf',
  });
  const rows = [
    // [screen, handlers, escaped text shown]
    ['Requests', { requests: [request('acct-bob', outside('bob@'))] }, `${escaped('bob@')} wants to open plans.pdf`],
    ['Requests', { requests: [request(outside('acct-'), null)] }, `${escaped('acct-')} wants to open plans.pdf`],
    ['History', { history: { sent: [], received: [received('acct-bob', outside('eve@'))] } }, escaped('eve@')],
    ['History', { history: { sent: [], received: [received(outside('acct-'), null)] } }, escaped('acct-')],
    ['History', { history: { sent: [sentFile({ recipients: [recipient('opened', { email: outside('ann@') })] })], received: [] } },
      `To ${escaped('ann@')}`],
  ];
  for (const [screen, handlers, shown] of rows) {
    const fake = await go({ ...handlers }, screen);
    if (handlers.history?.received.length) await fake.page.getByRole('tab', { name: 'Received' }).click();
    await until(async () => (await shownText(fake.page)).includes(shown), `${screen}: ${shown}`);
    assert.doesNotMatch(await shownText(fake.page), FORMAT, `${screen}: ${shown}`);
    assertClean(fake);
    await fake.close();
  }

  // The file's page names each recipient, in its row and its Revoke button;
  // the service is asked by the account itself.
  const fake = await fileScreen(sentFile({ recipients: [recipient('not_opened', { account: outside('acct-'), email: null })] }));
  const page = fake.page;
  await page.getByText(escaped('acct-'), { exact: true }).waitFor();
  assert.doesNotMatch(await shownText(page), FORMAT);
  await page.getByRole('button', { name: new RegExp(escaped('acct-').replace(/[.+<>]/g, '\\$&')) }).click();
  await until(() => fake.callsOf('update_file').length === 1, 'the revocation');
  assert.deepEqual(fake.callsOf('update_file')[0].update, { revoke_recipients: [outside('acct-')] });
  await fake.close();
});
