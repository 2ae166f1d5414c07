// The open screen: a protected file is checked, confirmed and opened, with
// the steps of the open shown as they happen.
import {
  api, badge, baseName, button, card, clear, describeBy, dropZone, el, errorPanel, facts, field, formatTime,
  input, listen, note, panel, retryButton, small, toUiError, shownName,
} from '../components.js';
import { focusOn, keepTyped, orNull, screenHead } from './common.js';
import {
  endTimeline, openTimeline, showSignInProblem, showStep,
} from './open-timeline.js';
import { openedOutcome } from './outcome.js';
import { endWork, startWork } from './work.js';

const TEXT = {
  fileBadge: 'TUQ',
  maximum: 'Maximum (TUQ-2)',
  postQuantum: 'post-quantum',
  classical: 'classical',
  openAnother: 'Open another file',
  chooseFile: 'Choose file…',
  openTitle: 'Open a secure file',
  openLeadPersonal: 'Double-click any .tuq file sent to you, drop it here, or choose it. Every open is checked with the sender\'s rules.',
  openLeadCompany: "Double-click any .tuq file, drop it here, or choose it. The file is checked before you're asked to sign in.",
  dropHere: 'Drop a .tuq file here',
  savedTo: (folder) => `Files you open are saved to ${folder ?? 'your TUQ folder'}`,
  checking: 'Checking the file against the registry…',
  notRecipient: (to, mine) => `this artifact is addressed to ${to}, not to your organization (${mine})`,
  expired: 'artifact expired',
  viewOnlyCompany: 'view-only files can only be shown to a personal account in the app',
  cancel: 'Cancel',
  testUserDefault: 'alice',
  openSecurely: 'Open securely',
  viewSecurely: 'View securely',
  from: 'From',
  signatureVerified: 'signature verified',
  to: 'To',
  yourOrganization: (org) => `${org} (your organization)`,
  sent: 'Sent',
  expires: 'Expires',
  policy: 'Policy',
  protection: 'Protection',
  devSignIn: 'Development mode: sign in as a test user of your organization.',
  companySignIn: 'Next, your browser opens your company sign-in. The file is decrypted only if your organization allows it.',
  testUser: 'Test user',
  // Who may open depends on the file's policy: the development service's
  // "everyone" lets bob in, its "finance-only" does not.
  testUserHint: (policy) => 'Dev stack users: alice (groups finance and staff), bob (staff), carol (no group). '
    + `${policy ? `The policy "${policy}"` : "The file's policy"} decides which of them may open it.`,
  you: 'You',
  youAndOthers: (others) => `You and ${others} ${others === 1 ? 'other' : 'others'}`,
  viewUnsupported: "This computer can't show view-only files: it can't block screenshots. Open the file on a Mac or a Windows computer.",
  viewExplained: "It opens in a separate window that screenshots and screen recordings can't capture. Every page carries your email and the time. You can't save, copy or print it unless the sender allows a copy.",
  kind: 'Kind',
  viewOnly: 'View only',
  viewOnlyKind: " shown in this app, can't be saved",
  rulesFirst: "The TUQ service checks the sender's rules first. If they asked to approve each open, they'll get a request now. It's decrypted only on this device",
  inMemory: ', in memory, and nothing is written to disk.',
  fullStop: '.',
  chooseFolder: 'Choose another folder…',
  protectedWindow: 'Open in a protected window',
  ownWindow: 'The file is shown in its own window, in memory only. Closing that window ends the view; opening it again asks the service again.',
  senderExpiry: (time) => `The sender's expiry: ${time}.`,
  viewAgain: 'View again',
  checkAgain: 'Check again',
};

const RETRY_KINDS = new Set(['unavailable', 'login', 'other', 'cancelled', 'io']);
// An open that fails writing its output may succeed in another folder.
const FOLDER_KINDS = new Set(['output_exists', 'io']);
// A refusal for a reason no policy or sign-in changes: the file's access
// ended, it was opened once already, or its sender declined.
const FINAL_DENIALS = new Set(['expired_or_revoked', 'already_opened', 'declined', 'view_only']);

function fileHead(path) {
  return el('div', { class: 'file-head' },
    el('div', { class: 'file-badge', 'aria-hidden': 'true' }, TEXT.fileBadge),
    el('div', { class: 'file-head-text' }, el('h1', {}, shownName(baseName(path))), el('div', { class: 'small mono muted' }, shownName(path))));
}

// The sender and the signature's state are two texts, not one run of letters.
function senderFact(sender) {
  return [el('span', {}, sender), ' ', badge(TEXT.signatureVerified, 'ok')];
}

// The badge names the level, so the text beside it keeps only the algorithms
// its description lists in brackets ("maximum (ML-KEM-1024 + ...)").
function protectionFact(info) {
  const text = String(info.protection ?? '');
  const algorithms = /^[^(]*\((.+)\)$/.exec(text)?.[1] ?? text;
  if (info.post_quantum) {
    return el('span', {}, badge(info.suite_id === 4 ? TEXT.maximum : TEXT.postQuantum, 'ok'), ' ', algorithms);
  }
  return el('span', {}, badge(TEXT.classical, 'warn'), ' ', algorithms);
}

// Runs `then` with what the person picked; a closed or failed dialog does nothing.
function pickThen(kind, then) {
  return async () => {
    let picked;
    try {
      picked = await api.pick(kind);
    } catch {
      return;
    }
    if (picked) then(picked);
  };
}

// The screen's states share one record: the screen, the setup's kind, and
// the file being opened with what its check found.
export function openScreen(screen, ctx, initialPath) {
  const open = {
    screen, ctx, personal: ctx.isPersonal(), dev: Boolean(ctx.state.dev), path: null, info: null, senderName: null,
  };
  ctx.onFiles = (paths) => {
    if (paths.length) check(open, paths[0]);
  };
  if (initialPath) check(open, initialPath);
  else startPage(open);
}

// From a button of the screen, the start page takes the focus with its
// head: the button that had it is gone with what it ended.
const anotherButton = (open) => button(TEXT.openAnother, () => startPage(open, true));

function startPage(open, focus = false) {
  const { screen } = open;
  clear(screen);
  open.path = null;
  open.ctx.showing(null);
  const choose = button(TEXT.chooseFile, pickThen('artifact', (path) => check(open, path)), 'primary');
  screen.append(
    screenHead(TEXT.openTitle, open.personal ? TEXT.openLeadPersonal : TEXT.openLeadCompany),
    dropZone(TEXT.dropHere, TEXT.savedTo(open.ctx.state.output_dir), [choose]));
  if (focus) focusOn(screen.querySelector('h1'));
}

function errorPage(open, error) {
  clear(open.screen);
  open.ctx.showing(null);
  const shown = errorPanel(error, [anotherButton(open)], { during: 'open', retry: () => check(open, open.path) });
  open.screen.append(fileHead(open.path), shown);
  focusOn(shown);
  open.ctx.sayHanded();
}

// What the check of a file found that stops it before it is confirmed.
function checkRefusal(info) {
  if (!info.for_you) {
    return {
      kind: 'not_recipient',
      message: TEXT.notRecipient(shownName(info.recipient_org), shownName(info.my_org)),
      deny_reason: null, exit_code: 1, path: null,
      addressed_to: info.recipient_org, ours: info.my_org,
      addressed_kind: info.recipient_kind, addressed_name: info.recipient_name,
    };
  }
  if (info.expired) return { kind: 'expired', message: TEXT.expired, deny_reason: null, exit_code: 1, path: null };
  return null;
}

async function check(open, path) {
  const { screen } = open;
  open.path = path;
  open.ctx.showing(path);
  clear(screen);
  const checking = note(TEXT.checking);
  screen.append(fileHead(path), checking);
  if (!screen.contains(document.activeElement)) focusOn(checking);
  let info;
  try {
    info = await api.status(path);
  } catch (error) {
    if (open.path === path) errorPage(open, error);
    return;
  }
  if (open.path !== path) return;
  open.info = info;
  const refusal = checkRefusal(info);
  if (refusal) errorPage(open, refusal);
  else confirmPage(open);
}

function confirmPage(open) {
  clear(open.screen);
  if (open.info.view_only && !open.personal) {
    errorPage(open, {
      kind: 'invalid', message: TEXT.viewOnlyCompany,
      deny_reason: null, exit_code: 2, path: null,
    });
    return;
  }
  const cancel = button(TEXT.cancel, () => startPage(open, true));
  open.screen.append(fileHead(open.path));
  if (open.personal) personalConfirm(open, cancel);
  else companyConfirm(open, cancel);
}

function companyConfirm(open, cancel) {
  const { info, dev } = open;
  // The test user is filled in, not a placeholder read out as if it were: left
  // empty, the open would ask a browser sign-in the development stack has not.
  const testUser = dev ? input({ value: TEXT.testUserDefault }) : null;
  // The test user typed stays for the next file, and across another screen and back.
  if (testUser) keepTyped('open-test-user', { testUser });
  const go = button(TEXT.openSecurely, () => run(open, null, testUser ? orNull(testUser.value) : null, false), 'primary');
  if (testUser) {
    testUser.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        go.click();
      }
    });
  }
  // What the open acts on is said with the control that starts it. The
  // organisations and the policy are the file's, shown as names are.
  const about = facts([
    [TEXT.from, senderFact(shownName(info.sender_org))],
    [TEXT.to, TEXT.yourOrganization(shownName(info.recipient_org))],
    [TEXT.sent, formatTime(info.created_at)],
    [TEXT.expires, formatTime(info.expires_at)],
    [TEXT.policy, shownName(info.policy)],
    [TEXT.protection, protectionFact(info)],
  ]);
  describeBy(go, about);
  open.screen.append(card(null,
    about,
    el('p', { class: 'muted' }, dev ? TEXT.devSignIn : TEXT.companySignIn),
    testUser ? field(TEXT.testUser, testUser, TEXT.testUserHint(shownName(info.policy))) : null,
    el('div', { class: 'actions' }, go, cancel)));
  (testUser || go).focus();
  open.ctx.sayHanded();
}

// What a view-only file says about how it is shown, or that it can't be here.
function viewOnlyNote(info, supported) {
  if (!info.view_only) return null;
  return supported ? note(TEXT.viewExplained) : note(TEXT.viewUnsupported, 'stop');
}

function personalConfirm(open, cancel) {
  const { info } = open;
  open.senderName = info.sender_name;
  const others = Math.max(0, (info.recipients || []).length - 1);
  const to = others === 0 ? TEXT.you : TEXT.youAndOthers(others);
  const go = button(info.view_only ? TEXT.viewSecurely : TEXT.openSecurely,
    () => run(open, null, null, Boolean(info.view_only)), 'primary');
  const viewNote = viewOnlyNote(info, Boolean(open.ctx.state.view_supported));
  go.disabled = Boolean(info.view_only && !open.ctx.state.view_supported);
  const about = facts([
    [TEXT.from, senderFact(info.sender_name)],
    [TEXT.to, to],
    [TEXT.sent, formatTime(info.created_at)],
    [TEXT.expires, formatTime(info.expires_at)],
    info.view_only ? [TEXT.kind, el('span', {}, badge(TEXT.viewOnly, 'warn'), TEXT.viewOnlyKind)] : null,
    [TEXT.protection, protectionFact(info)],
  ]);
  // How an open goes, unless this file can't be opened here.
  const how = go.disabled ? null : el('p', { class: 'muted' }, TEXT.rulesFirst + (info.view_only ? TEXT.inMemory : TEXT.fullStop));
  // What the open acts on is said with the control that starts it.
  describeBy(go, about, viewNote, how);
  open.screen.append(card(null, about, viewNote, how, el('div', { class: 'actions' }, go, cancel)));
  // A file this computer can't show says so where the open button would take the focus.
  if (go.disabled) focusOn(viewNote);
  else go.focus();
  open.ctx.sayHanded();
}

// Subscribes to the open's steps (or to `event`); without the event the open
// goes on unshown.
async function listenProgress(callback, event = 'open-progress') {
  try {
    return await listen(event, callback);
  } catch {
    return null;
  }
}

// What a failed open offers: another folder where the output failed, another
// attempt where one may help, and another file.
function failureActions(open, e, testUser, viewOnly) {
  const actions = [];
  // Another file took the checked one's place: what it is now is checked
  // and shown before anything is opened.
  if (e.kind === 'file_changed') actions.push(button(TEXT.checkAgain, () => check(open, open.path), 'primary'));
  if (FOLDER_KINDS.has(e.kind)) {
    actions.push(button(TEXT.chooseFolder, pickThen('output_dir', (folder) => run(open, folder, testUser, viewOnly)), 'primary'));
  }
  // A company's refusal may end once its policy or the account signing
  // in changes: trying again needs no new choice of the same file.
  if (RETRY_KINDS.has(e.kind) || (!open.personal && e.kind === 'denied' && !FINAL_DENIALS.has(e.deny_reason))) {
    actions.push(retryButton(() => confirmPage(open), actions.length ? 'secondary' : 'primary'));
  }
  actions.push(anotherButton(open));
  return actions;
}

// Each open has an id of its own: its steps are shown on this screen only
// while the screen shows it, and once another screen is drawn over it, the
// open goes on above that screen (work.js) with its outcome.
async function run(open, outputDir, testUser, viewOnly) {
  const { screen, path, info } = open;
  clear(screen);
  open.ctx.showing(null);
  const results = el('div', {});
  const from = open.personal ? open.senderName : null;
  // A development setup signs its test user in without a browser.
  const browser = !open.dev || !testUser;
  const work = startWork(viewOnly ? 'view' : 'open', path, () => results.isConnected, { from, browser });
  const timeline = openTimeline(screen, { personal: open.personal, browser, viewOnly, work: work.id });
  screen.append(fileHead(path), timeline.list, timeline.buttons, results);
  if (!screen.contains(document.activeElement)) focusOn(screen.querySelector('h1'));
  const unlisten = await listenProgress(({ payload }) => {
    if (payload && payload.work === work.id && results.isConnected) showStep(timeline, payload);
  });
  // What the sign-in provider reported while the browser's answer is awaited.
  const unlistenProblems = await listenProgress(({ payload }) => {
    if (payload && payload.work === work.id && results.isConnected) showSignInProblem(timeline, payload.words);
  }, 'sign-in-problem');
  try {
    // The open is of the file whose check this screen showed, by its id.
    const checked = info.artifact_id;
    const result = viewOnly
      ? await api.viewOpen(path, checked, work.id)
      : await api.open(path, checked, outputDir, testUser, work.id);
    endWork(work, { ok: result });
    endTimeline(timeline, false);
    results.append(viewOnly ? viewPanel(open, info, testUser) : openedOutcome(result, {
      from, actions: [anotherButton(open)],
    }));
    focusOn(results.firstChild);
  } catch (error) {
    const e = toUiError(error);
    endWork(work, { err: e });
    endTimeline(timeline, true, { stopped: e.kind === 'cancelled', output: e.kind === 'io' || e.kind === 'output_exists' });
    results.append(errorPanel(e, failureActions(open, e, testUser, viewOnly),
      { during: timeline.waitedForSender ? 'approval' : 'open' }));
    focusOn(results.firstChild);
  } finally {
    [unlisten, unlistenProblems].filter(Boolean).forEach((off) => Promise.resolve().then(off).catch(() => {}));
  }
}

function viewPanel(open, info, testUser) {
  return panel('ok', TEXT.protectedWindow, [
    el('p', {}, TEXT.ownWindow),
    info && info.expires_at !== null && info.expires_at !== undefined
      ? small(TEXT.senderExpiry(formatTime(info.expires_at))) : null,
    el('div', { class: 'actions' }, button(TEXT.viewAgain, () => run(open, null, testUser, true)), anotherButton(open)),
  ], { role: 'status' });
}
