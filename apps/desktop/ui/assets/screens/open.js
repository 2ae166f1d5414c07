// The open screen: a protected file is checked, confirmed and opened, with
// the steps of the open shown as they happen.
import {
  api, asOutcome, badge, baseName, button, card, clear, dropZone, el, errorPanel, facts, field, formatSize, formatTime,
  hiddenText, input, listen, messageArea, mono, note, panel, replaceContent, retryButton, revealLabel, show, small,
  toUiError,
} from '../components.js';
import { focusOn, orNull, screenHead } from './common.js';

const TEXT = {
  personalTimeline: [
    ['verifying', 'Checking the file'],
    ['signature_valid', "Sender's signature verified"],
    ['connecting', 'Connecting to the TUQ service'],
    ['checking_authorization', "Checking the sender's rules"],
    ['access_approved', 'Access approved'],
    ['decrypting', 'Decrypting on this device'],
  ],
  companyTimeline: [
    ['verifying', 'Checking the file'],
    ['signature_valid', "Sender's signature verified"],
    ['connecting', 'Connecting to the TUQ service'],
    ['authenticating', 'Signing you in', 'Finish signing in in your browser, then come back here.'],
    ['checking_authorization', "Checking you're allowed to open it"],
    ['access_approved', 'Access approved'],
    ['decrypting', 'Decrypting on this device'],
  ],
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
  testUserPlaceholder: 'alice',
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
  testUserHint: 'Dev stack users: alice (allowed), bob (not allowed)',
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
  decryptingInMemory: 'Decrypting in memory on this device',
  // Each step says its state in words and shape as well as colour.
  stepStates: {
    'is-pending': ['', ': not started'], 'is-active': ['', ': in progress'],
    'is-done': ['✓', ': done'], 'is-failed': ['✕', ': failed'],
  },
  progress: 'Progress',
  signatureOf: (sender) => `Sender's signature verified (${sender})`,
  waitingFor: (sender) => `Waiting for ${sender || 'the sender'} to approve`,
  waitingHint: "They've been notified in the app and by email. You can wait here, or cancel and open the file again later.",
  stopWaiting: 'Stop waiting',
  stop: 'Stop',
  chooseFolder: 'Choose another folder…',
  folderOpened: 'Folder opened',
  fileOpened: 'File opened',
  folder: 'Folder',
  file: 'File',
  size: 'Size',
  classification: 'Classification',
  note: 'Note',
  savedToFact: 'Saved to',
  notOpenedAutomatically: (reveal) => `This kind of file isn't opened automatically. Use ${reveal} and open it yourself if you trust it.`,
  open: 'Open',
  protectedWindow: 'Open in a protected window',
  ownWindow: 'The file is shown in its own window, in memory only. Closing that window ends the view; opening it again asks the service again.',
  senderExpiry: (time) => `The sender's expiry: ${time}.`,
  viewAgain: 'View again',
};

const RETRY_KINDS = new Set(['unavailable', 'login', 'other', 'cancelled', 'io']);
// An open that fails writing its output may succeed in another folder.
const FOLDER_KINDS = new Set(['output_exists', 'io']);
// The steps that wait on the network, where a hung service would hold the
// open: each offers a way to stop. Checking the file is one: the sender's
// keys are fetched through the service.
const WAITING_STEPS = new Set(['verifying', 'connecting', 'authenticating', 'checking_authorization']);

function fileHead(path) {
  return el('div', { class: 'file-head' },
    el('div', { class: 'file-badge', 'aria-hidden': 'true' }, TEXT.fileBadge),
    el('div', { class: 'file-head-text' }, el('h1', {}, baseName(path)), el('div', { class: 'small mono muted' }, path)));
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

export function openScreen(screen, ctx, initialPath) {
  const personal = ctx.isPersonal();
  const dev = Boolean(ctx.state.dev);
  const view = { path: null, info: null, senderName: null };
  ctx.onFiles = (paths) => {
    if (paths.length) check(paths[0]);
  };

  // From a button of the screen, the start page takes the focus with its
  // head: the button that had it is gone with what it ended.
  const anotherButton = () => button(TEXT.openAnother, () => startPage(true));

  function startPage(focus = false) {
    clear(screen);
    view.path = null;
    const choose = button(TEXT.chooseFile, async () => {
      let path;
      try {
        path = await api.pick('artifact');
      } catch {
        return;
      }
      if (path) check(path);
    }, 'primary');
    screen.append(
      screenHead(TEXT.openTitle, personal ? TEXT.openLeadPersonal : TEXT.openLeadCompany),
      dropZone(TEXT.dropHere, TEXT.savedTo(ctx.state.output_dir), [choose]));
    if (focus) focusOn(screen.querySelector('h1'));
  }

  function errorPage(error) {
    clear(screen);
    const shown = errorPanel(error, [anotherButton()], { during: 'open', retry: () => check(view.path) });
    screen.append(fileHead(view.path), shown);
    focusOn(shown);
  }

  async function check(path) {
    view.path = path;
    clear(screen);
    const checking = note(TEXT.checking);
    screen.append(fileHead(path), checking);
    if (!screen.contains(document.activeElement)) focusOn(checking);
    let info;
    try {
      info = await api.status(path);
    } catch (error) {
      if (view.path === path) errorPage(error);
      return;
    }
    if (view.path !== path) return;
    view.info = info;
    if (!info.for_you) {
      errorPage({
        kind: 'not_recipient',
        message: TEXT.notRecipient(info.recipient_org, info.my_org),
        deny_reason: null, exit_code: 1, path: null,
        addressed_to: info.recipient_org, ours: info.my_org,
      });
    } else if (info.expired) {
      errorPage({ kind: 'expired', message: TEXT.expired, deny_reason: null, exit_code: 1, path: null });
    } else {
      confirmPage();
    }
  }

  function confirmPage() {
    const info = view.info;
    clear(screen);
    if (info.view_only && !personal) {
      errorPage({
        kind: 'invalid', message: TEXT.viewOnlyCompany,
        deny_reason: null, exit_code: 2, path: null,
      });
      return;
    }
    const cancel = button(TEXT.cancel, () => startPage(true));
    screen.append(fileHead(view.path));
    if (!personal) {
      const testUser = dev ? input({ placeholder: TEXT.testUserPlaceholder }) : null;
      const go = button(TEXT.openSecurely, () => run(null, testUser ? orNull(testUser.value) : null, false), 'primary');
      if (testUser) {
        testUser.addEventListener('keydown', (event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            go.click();
          }
        });
      }
      screen.append(card(null,
        facts([
          [TEXT.from, senderFact(info.sender_org)],
          [TEXT.to, TEXT.yourOrganization(info.recipient_org)],
          [TEXT.sent, formatTime(info.created_at)],
          [TEXT.expires, formatTime(info.expires_at)],
          [TEXT.policy, info.policy],
          [TEXT.protection, protectionFact(info)],
        ]),
        el('p', { class: 'muted' }, dev ? TEXT.devSignIn : TEXT.companySignIn),
        testUser ? field(TEXT.testUser, testUser, TEXT.testUserHint) : null,
        el('div', { class: 'actions' }, go, cancel)));
      (testUser || go).focus();
      return;
    }
    view.senderName = info.sender_name;
    const others = Math.max(0, (info.recipients || []).length - 1);
    const to = others === 0 ? TEXT.you : TEXT.youAndOthers(others);
    const go = button(info.view_only ? TEXT.viewSecurely : TEXT.openSecurely, () => run(null, null, Boolean(info.view_only)), 'primary');
    let viewNote = null;
    if (info.view_only && !ctx.state.view_supported) {
      viewNote = note(TEXT.viewUnsupported, 'stop');
      go.disabled = true;
    } else if (info.view_only) {
      viewNote = note(TEXT.viewExplained);
    }
    screen.append(card(null,
      facts([
        [TEXT.from, senderFact(info.sender_name)],
        [TEXT.to, to],
        [TEXT.sent, formatTime(info.created_at)],
        [TEXT.expires, formatTime(info.expires_at)],
        info.view_only ? [TEXT.kind, el('span', {}, badge(TEXT.viewOnly, 'warn'), TEXT.viewOnlyKind)] : null,
        [TEXT.protection, protectionFact(info)],
      ]),
      viewNote,
      // How an open goes, unless this file can't be opened here.
      go.disabled ? null : el('p', { class: 'muted' }, TEXT.rulesFirst + (info.view_only ? TEXT.inMemory : TEXT.fullStop)),
      el('div', { class: 'actions' }, go, cancel)));
    // A file this computer can't show says so where the open button would take the focus.
    if (go.disabled) focusOn(viewNote);
    else go.focus();
  }

  async function run(outputDir, testUser, viewOnly) {
    const path = view.path;
    const info = view.info;
    clear(screen);
    const steps = (personal ? TEXT.personalTimeline : TEXT.companyTimeline).map(([step, label, hint]) => ({ step, label, hint }));
    if (viewOnly) steps[steps.length - 1].label = TEXT.decryptingInMemory;
    const items = steps.map((s) => {
      const text = el('span', { class: 'step-label' }, s.label);
      const hintNode = el('span', { class: 'step-hint' }, s.hint && !dev ? s.hint : '');
      const markNode = el('span', { class: 'step-mark', 'aria-hidden': 'true' });
      const stateNode = hiddenText('');
      // The state as a said step's description: words of their own, where
      // the list reads ": in progress" after the step's name.
      const spokenState = el('span', { hidden: true });
      const li = el('li', { class: 'is-pending' }, markNode, el('span', {}, text, stateNode, hintNode), spokenState);
      return { ...s, li, text, hintNode, markNode, stateNode, spokenState, state: '' };
    });
    let current = -1;
    const mark = (index, failed = false) => {
      items.forEach((item, i) => {
        const state = failed && i === index ? 'is-failed'
          : i < index ? 'is-done' : i === index ? 'is-active' : 'is-pending';
        if (state === item.state) return;
        item.state = state;
        item.li.className = state;
        item.markNode.textContent = TEXT.stepStates[state][0];
        item.stateNode.textContent = TEXT.stepStates[state][1];
        item.spokenState.textContent = TEXT.stepStates[state][1].replace(/^: /, '');
      });
    };
    // A step is said as it starts: its text, in a block made anew each time,
    // takes the focus (unless the person has moved on elsewhere), named by
    // the step and described by its state and hint. Its changes later are
    // not read out again.
    const say = (item) => {
      const active = document.activeElement;
      if (active && active !== document.body && !screen.contains(active)) return;
      const said = el('span', { 'aria-live': 'off' }, item.text, item.stateNode, item.hintNode);
      item.li.children[1].replaceWith(said);
      asOutcome(said, { role: 'status', title: item.text, parts: [item.spokenState, item.hintNode] }).focus();
    };
    // A list without markers is a list to the system web view only when it says so.
    const timeline = el('ol', { class: 'timeline', role: 'list', 'aria-label': TEXT.progress }, items.map((i) => i.li));
    mark(-1);
    const buttons = el('div', { class: 'actions' });
    let waitedForSender = false;
    // One stop button at a time; a new label replaces it, keeping the focus it had.
    const offerStop = (label) => {
      const shown = buttons.firstChild;
      if (shown && shown.textContent === label) return;
      const hadFocus = buttons.contains(document.activeElement);
      const stop = button(label, () => api.cancelOpen().catch(() => {}));
      replaceContent(buttons, stop);
      if (hadFocus) stop.focus();
    };
    const results = el('div', {});
    screen.append(fileHead(path), timeline, buttons, results);
    if (!screen.contains(document.activeElement)) focusOn(screen.querySelector('h1'));

    const onProgress = ({ payload }) => {
      if (!payload || view.path !== path) return;
      const name = payload.step === 'awaiting_approval' ? 'checking_authorization' : payload.step;
      const index = items.findIndex((item) => item.step === name);
      if (index < 0) return;
      current = index;
      if (payload.step === 'signature_valid' && payload.sender) {
        items[1].text.textContent = TEXT.signatureOf(payload.sender);
      }
      if (payload.step === 'awaiting_approval') {
        waitedForSender = true;
        items[index].text.textContent = TEXT.waitingFor(payload.sender);
        items[index].hintNode.textContent = TEXT.waitingHint;
        offerStop(TEXT.stopWaiting);
      } else if (WAITING_STEPS.has(name)) {
        offerStop(TEXT.stop);
      } else {
        clear(buttons);
      }
      mark(index);
      say(items[index]);
    };
    let unlisten = null;
    try {
      unlisten = await listen('open-progress', onProgress);
    } catch {
      unlisten = null;
    }
    try {
      const result = viewOnly ? await api.viewOpen(path) : await api.open(path, outputDir, testUser);
      clear(buttons);
      mark(items.length);
      results.append(viewOnly ? viewPanel(info, testUser) : openedPanel(result));
      focusOn(results.firstChild);
    } catch (error) {
      clear(buttons);
      mark(current < 0 ? 0 : current, true);
      const e = toUiError(error);
      const actions = [];
      if (FOLDER_KINDS.has(e.kind)) {
        const other = button(TEXT.chooseFolder, async () => {
          let folder;
          try {
            folder = await api.pick('output_dir');
          } catch {
            return;
          }
          if (folder) run(folder, testUser, viewOnly);
        }, 'primary');
        actions.push(other);
      }
      // A company's refusal may end once its policy or the account signing
      // in changes: trying again needs no new choice of the same file.
      if (RETRY_KINDS.has(e.kind) || (!personal && e.kind === 'denied')) {
        actions.push(retryButton(() => confirmPage(), actions.length ? 'secondary' : 'primary'));
      }
      actions.push(anotherButton());
      results.append(errorPanel(e, actions, { during: waitedForSender ? 'approval' : 'open' }));
      focusOn(results.firstChild);
    } finally {
      if (unlisten) Promise.resolve().then(unlisten).catch(() => {});
    }
  }

  function openedPanel(item) {
    const area = messageArea();
    const attempt = (action) => async () => {
      clear(area);
      try {
        await action();
      } catch (error) {
        show(area, errorPanel(error));
      }
    };
    const from = personal ? view.senderName : item.sender_org;
    const reveal = button(revealLabel(), attempt(() => api.reveal(item.path)), item.can_open ? 'secondary' : 'primary');
    return panel('ok', item.is_folder ? TEXT.folderOpened : TEXT.fileOpened, [
      facts([
        [item.is_folder ? TEXT.folder : TEXT.file, item.name],
        [TEXT.size, formatSize(item.size)],
        [TEXT.from, from],
        item.classification ? [TEXT.classification, item.classification] : null,
        item.description ? [TEXT.note, item.description] : null,
        [TEXT.savedToFact, mono(item.path)],
      ]),
      !item.can_open && !item.is_folder
        ? el('p', { class: 'muted' }, TEXT.notOpenedAutomatically(revealLabel()))
        : null,
      el('div', { class: 'actions' },
        item.can_open ? button(TEXT.open, attempt(() => api.openDocument(item.path)), 'primary') : null,
        reveal,
        anotherButton()),
      area,
    ], { role: 'status' });
  }

  function viewPanel(info, testUser) {
    return panel('ok', TEXT.protectedWindow, [
      el('p', {}, TEXT.ownWindow),
      info && info.expires_at !== null && info.expires_at !== undefined
        ? small(TEXT.senderExpiry(formatTime(info.expires_at))) : null,
      el('div', { class: 'actions' }, button(TEXT.viewAgain, () => run(null, testUser, true)), anotherButton()),
    ], { role: 'status' });
  }

  if (initialPath) check(initialPath);
  else startPage();
}
