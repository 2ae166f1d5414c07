// The file screen: one sent file's people and the rules its sender can still
// change or end.
import {
  api, appendAll, button, card, checkbox, choiceField, chosenOf, clear, describeBy, el, errorPanel, facts, field,
  formatTime, linkButton, messageArea, note, runBusy, show, showAbout, small, statusPill, takeChoice, ticked,
} from '../components.js';
import { confirmPanel } from './admin/parts.js';
import { focusOn, keepTyped, nowSeconds } from './common.js';
import { endOf, fileTitle, isExpired, isSet, personName, stateLabel, viewOnlyBadge } from './file-records.js';

const TEXT = {
  stopSooner: ['Now', 'In 1 hour', 'In 1 day', 'In 7 days'],
  backToHistory: '‹ History',
  loading: 'Loading…',
  saving: 'Saving…',
  fileBadge: 'TUQ',
  sentAt: (time) => `Sent ${time}`,
  revokedAt: (time) => ` · revoked ${time}`,
  expired: ' · expired',
  openedAt: (time) => `Opened ${time}`,
  askedAt: (time) => `Asked ${time}`,
  opened: 'Opened',
  asked: 'Asked',
  notTried: "Hasn't tried to open it",
  revoke: 'Revoke',
  revokePerson: (name) => `Revoke ${name}`,
  revokedNote: 'This file is revoked: nobody can open it any more.',
  expiredNote: 'This file has expired: nobody can open it any more.',
  askBeforeOpen: 'Ask me before each open',
  askBeforeOpenHint: 'Requests appear under Requests and by email.',
  oneTime: 'One-time',
  oneTimeHint: 'Each person can open it once.',
  viewOnlyState: (on) => `View only: ${on ? 'on' : 'off'}.`,
  viewOnlyOn: " People view it in the app and can't save, copy or print it.",
  viewOnlyOff: ' Everyone who opens it can save it.',
  letEveryoneSave: "Let everyone who opens it save it. This can't be taken back for copies they save.",
  turnOffViewOnly: 'Turn off view-only',
  turnOnViewOnly: 'Turn view-only back on',
  askToKeep: 'Let them ask to keep a copy',
  askToKeepHint: "Requests appear under Requests. Approving lets that person save the file, and that can't be taken back.",
  stopsOpening: 'Stops opening',
  set: 'Set',
  stopSoonerField: 'Stop opening sooner',
  noChange: 'No change',
  chooseWhen: 'Choose when it stops opening first.',
  stopNowTitle: 'Stop opening this file now?',
  stopNowText: "Nobody can open it from now on, including people who haven't opened it yet. Copies already decrypted stay on their computers.",
  stopNow: 'Stop opening now',
  revokeForEveryoneTick: 'Revoke this file for everyone',
  revokeForEveryone: 'Revoke for everyone',
  revokeExplained: "Nobody can open this file again, including people who haven't opened it yet. Copies already decrypted stay on their computers.",
  people: 'People',
  sendNewCopy: 'Send a new copy…',
  cannotAdd: "People can't be added to a file after it's sent: their keys are sealed into it. Send a new copy instead.",
  controls: 'Controls',
  fileId: (id) => `File ID ${id}`,
};

const STOP_SOONER = [0, 3600, 86400, 604800].map((seconds, i) => [TEXT.stopSooner[i], seconds]);

export function fileScreen(screen, ctx, artifactId) {
  const page = { screen, ctx, artifactId, content: el('div', {}), msg: messageArea() };
  screen.append(el('p', {}, linkButton(TEXT.backToHistory, () => ctx.go('history'))), page.content, page.msg);
  page.content.append(note(TEXT.loading));
  api.file(artifactId).then((file) => drawFile(page, file),
    (error) => show(page.content, errorPanel(error, [], { retry: () => ctx.redraw() })));
}

// `focusKey` names the control that made the change: the new drawing gives
// the focus back to its counterpart.
async function change(page, update, btn = null, focusKey = null) {
  clear(page.msg);
  const key = focusKey ?? btn?.dataset.focus ?? null;
  try {
    const answer = btn
      ? await runBusy(btn, TEXT.saving, () => api.updateFile(page.artifactId, update))
      : await api.updateFile(page.artifactId, update);
    drawFile(page, answer, key, key);
  } catch (error) {
    show(page.msg, errorPanel(error));
    return false;
  }
  return true;
}

function fileHead(file, revoked, expired) {
  return el('div', { class: 'file-head' },
    el('div', { class: 'file-badge', 'aria-hidden': 'true' }, TEXT.fileBadge),
    el('div', {},
      el('h1', {}, fileTitle(file), file.rules?.view_only ? viewOnlyBadge() : null),
      el('div', { class: 'small muted' }, TEXT.sentAt(formatTime(file.created_at))
        + (revoked ? TEXT.revokedAt(formatTime(file.revoked_at)) : expired ? TEXT.expired : ''))));
}

// A service may leave a time out: the state still tells what happened.
function personLine(r) {
  if (isSet(r.opened_at)) return TEXT.openedAt(formatTime(r.opened_at));
  if (isSet(r.requested_at)) return TEXT.askedAt(formatTime(r.requested_at));
  if (r.state === 'opened') return TEXT.opened;
  return ['requested', 'approved', 'declined'].includes(r.state) ? TEXT.asked : TEXT.notTried;
}

function personRow(page, r, closed) {
  const revokeOne = !closed && r.state !== 'revoked'
    ? button(TEXT.revoke, (event) => change(page, { revoke_recipients: [r.account] }, event.currentTarget, 'people'), 'secondary',
      { 'aria-label': TEXT.revokePerson(personName(r)), 'data-focus': `revoke:${r.account}` })
    : null;
  return el('div', { class: 'list-row is-static' },
    el('div', { class: 'list-main' }, el('div', { class: 'list-title' }, personName(r)), el('div', { class: 'small muted' }, personLine(r))),
    statusPill(r.state, stateLabel(r.state)), revokeOne);
}

// A rule's box changes the rule as it is ticked; a change the service
// refuses puts the box back, disabled as `disabledAfter` says.
function ruleBox(page, c, key, disabledAfter) {
  c.box.dataset.focus = key;
  c.box.addEventListener('change', async () => {
    const wanted = c.box.checked;
    c.box.disabled = true;
    if (!await change(page, { [key]: wanted }, null, key)) {
      c.box.checked = !wanted;
      c.box.disabled = disabledAfter;
      c.box.focus();
    }
  });
  return c.row;
}

function ruleToggle(page, rules, closed, [label, hint, key]) {
  return ruleBox(page, checkbox(label, { checked: Boolean(rules[key]), hint, disabled: closed }), key, closed);
}

// Turning view-only off can't be taken back for the copies saved meanwhile,
// so it is ticked first; turning it back on is not.
function viewOnlySwitch(page, rules) {
  if (rules.view_only) {
    const tick = checkbox(TEXT.letEveryoneSave);
    page.fields.view_only = tick;
    const area = messageArea();
    const off = button(TEXT.turnOffViewOnly, () => {
      clear(area);
      if (!ticked(tick, area)) return;
      change(page, { view_only: false }, off, 'view_only');
    }, 'danger');
    return [tick.row, el('div', { class: 'actions' }, off), area];
  }
  const on = button(TEXT.turnOnViewOnly, () => change(page, { view_only: true }, on, 'view_only'), 'secondary',
    { 'data-focus': 'view_only' });
  return [el('div', { class: 'actions' }, on)];
}

function viewOnlyControls(page, rules, closed) {
  const state = el('p', {}, TEXT.viewOnlyState(rules.view_only) + (rules.view_only ? TEXT.viewOnlyOn : TEXT.viewOnlyOff));
  const turn = closed ? null : viewOnlySwitch(page, rules);
  const sub = checkbox(TEXT.askToKeep, {
    checked: Boolean(rules.allow_share_requests),
    hint: TEXT.askToKeepHint,
    disabled: closed || !rules.view_only,
  });
  sub.row.classList.add('sub');
  return [state, turn, ruleBox(page, sub, 'allow_share_requests', false)];
}

// It starts on no change, and ending the file for everyone at once is asked
// first. The choice is described by the end it moves (`ends`), which a
// change draws anew with the focus on the choice: so the new end is said.
function stopSooner(page, end, ends) {
  const choices = STOP_SOONER.filter(([, secs]) => end === null || nowSeconds() + secs < end);
  if (!choices.length) return [];
  const choice = choiceField([['', TEXT.noChange], ...choices.map(([label, secs]) => [secs, label])], '');
  choice.dataset.focus = 'expires';
  page.fields.expires = choice;
  describeBy(choice, ends);
  const area = messageArea();
  const set = button(TEXT.set, () => {
    clear(area);
    const seconds = chosenOf(choice);
    if (seconds === '') {
      showAbout(choice, area, note(TEXT.chooseWhen, 'warn'));
    } else if (seconds === 0) {
      confirmPanel(area, TEXT.stopNowTitle, TEXT.stopNowText, TEXT.stopNow, async () => {
        drawFile(page, await api.updateFile(page.artifactId, { expires_at: nowSeconds() }), 'closed', 'closed');
      });
    } else {
      change(page, { expires_at: nowSeconds() + seconds }, set, 'expires');
    }
  });
  return [field(TEXT.stopSoonerField, el('div', { class: 'row' }, choice, set)), area];
}

function revokeCard(page) {
  const tick = checkbox(TEXT.revokeForEveryoneTick);
  page.fields.closed = tick;
  const area = messageArea();
  const all = button(TEXT.revokeForEveryone, () => {
    clear(area);
    if (!ticked(tick, area)) return;
    change(page, { revoke: true }, all, 'closed');
  }, 'danger');
  return card(TEXT.revoke,
    el('p', {}, TEXT.revokeExplained),
    tick.row, el('div', { class: 'actions' }, all), area);
}

function controlsOf(page, file, revoked, closed) {
  const rules = file.rules || {};
  const end = endOf(file);
  const ends = facts([[TEXT.stopsOpening, formatTime(end)]]);
  return [
    closed ? note(revoked ? TEXT.revokedNote : TEXT.expiredNote) : null,
    ruleToggle(page, rules, closed, [TEXT.askBeforeOpen, TEXT.askBeforeOpenHint, 'require_approval']),
    ruleToggle(page, rules, closed, [TEXT.oneTime, TEXT.oneTimeHint, 'one_time']),
    file.signed_view_only ? viewOnlyControls(page, rules, closed) : null,
    ends,
    closed ? null : stopSooner(page, end, ends),
  ].flat(Infinity).filter(Boolean);
}

// The new drawing gives the focus back where the change came from (see `change`).
function focusAfter(page, focusKey, controls, firstDrawing) {
  const { content } = page;
  if (focusKey === 'people' || focusKey === 'closed') {
    // The control is gone with what it changed: its card or the file's state note.
    focusOn(focusKey === 'people' ? content.querySelectorAll('.card')[0] : controls[0]);
  } else if (focusKey) {
    focusOn(content.querySelector(`[data-focus="${focusKey}"]`) || content.querySelector('h1'));
  } else if (firstDrawing && !page.screen.contains(document.activeElement)) {
    focusOn(content.querySelector('h1'));
  }
}

// What the sender chose and hasn't applied yet (a sooner end, a tick before
// view-only goes off or the file is revoked) stays across another screen
// and back, and across a change of another rule. `done` names the control
// whose change the service took: it starts anew. The rules' own boxes show
// what the service holds, so they are not kept.
function takeChosen(fields, before) {
  for (const [key, field] of Object.entries(fields)) {
    const was = before[key];
    if (field?.box && was?.box) {
      field.box.checked = was.box.checked;
    } else if (field instanceof HTMLInputElement && was instanceof HTMLInputElement) {
      // A sooner end that has come to lie past the file's end is no choice any more.
      takeChoice(field, was);
    }
  }
}

function drawFile(page, file, focusKey = null, done = null) {
  const { content, ctx } = page;
  const firstDrawing = !content.querySelector('h1');
  clear(content);
  const before = page.fields;
  if (before && done) delete before[done];
  page.fields = {};
  const revoked = isSet(file.revoked_at);
  const expired = isExpired(file);
  const closed = revoked || expired;
  const people = (file.recipients || []).map((r) => personRow(page, r, closed));
  const emails = (file.recipients || []).map((r) => r.email).filter(Boolean);
  const controls = controlsOf(page, file, revoked, closed);
  appendAll(content,
    fileHead(file, revoked, expired),
    card(TEXT.people, el('div', { class: 'list' }, people),
      el('div', { class: 'actions' }, button(TEXT.sendNewCopy, () => ctx.go('send', { to: emails }))),
      small(TEXT.cannotAdd)),
    card(TEXT.controls, controls),
    closed ? null : revokeCard(page),
    el('p', { class: 'small mono muted' }, TEXT.fileId(file.artifact_id)));
  keepTyped(`file:${page.artifactId}`, page.fields, takeChosen);
  focusAfter(page, focusKey, controls, firstDrawing);
}
