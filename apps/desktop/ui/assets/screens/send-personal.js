// The personal send screen: a file or folder for people named by their
// e-mail address, with the rules of its opening.
import {
  api, asSentence, button, card, checkbox, clear, dropZone, el, errorPanel, field, hiddenText,
  input, isSignedOut, isUnreached, listen, messageArea, note, replaceContent, runBusy, say, show, small, spinner, toUiError,
  toneIcon,
  tie, uniqueId,
} from '../components.js';
import { focusOn, keepTyped, screenHead } from './common.js';
import { sentOutcome } from './outcome.js';
import { expiryFrom, expiryChoice, inputPicker, sendErrorPanel } from './send-parts.js';
import { newId, runWork } from './work.js';

const TEXT = {
  personalExpiry: ['Never', '1 day', '7 days', '30 days'],
  emailPlaceholder: 'e.g. name@example.com',
  verifiedAccount: 'Verified account',
  checking: 'Checking…',
  checkingPages: (checked, pages) => `Checking the pages, ${checked} of ${pages}…`,
  chipStatus: (status) => ` (${status})`,
  remove: (email) => `Remove ${email}`,
  removeMark: '×',
  ownAccountSuspended: "Couldn't check: your own account is suspended",
  signedOut: "Couldn't check: this computer is no longer signed in",
  notAnEmail: 'Not an email address',
  cannotCheckNow: "Couldn't check right now",
  askBeforeOpen: 'Ask me before each open',
  askBeforeOpenHint: 'You get a request in this app and by email, and approve it here. Check it\'s really them first.',
  oneTime: 'One-time',
  oneTimeHint: "Each person can open it once. The same .tuq file won't open again for them.",
  viewOnly: 'View only',
  chooseFileFirst: 'Choose a file first.',
  askToKeep: 'Let them ask to keep a copy',
  askToKeepHint: "They can ask in the viewer; you decide under Requests. If you allow it, they can save the file, and that can't be taken back.",
  oneTimeAndCopy: "With one-time on, someone who has viewed the file once can't save a copy afterwards, even if you allow it. Turn one-time off if they should be able to ask later.",
  viewOnlyOffice: "They view it in this app but can't save, copy or print it. It's turned into a PDF on this computer for viewing; if you let them keep a copy, they get your original.",
  viewOnlyPlain: "They view it in this app but can't save, copy or print it.",
  cannotSendViewOnly: "This file can't be sent view-only.",
  cannotCheckFile: "This file can't be checked right now.",
  encryptAndSend: 'Encrypt and send',
  missingFile: 'choose a file or folder',
  missingAddress: 'add at least one email address',
  withProblems: 'remove the addresses with a problem',
  toContinue: (missing) => `To continue, ${missing.join(', ')}.`,
  // Each address's problem is a sentence of its own, read apart from the next.
  problemOf: (email, problem) => {
    const said = /[.!?]$/.test(problem) ? problem : `${problem}.`;
    return said.toLowerCase().startsWith(email.toLowerCase()) ? said : `${email}: ${said}`;
  },
  encrypting: 'Encrypting…',
  seeInHistory: 'See it in History',
  sendAnother: 'Send another',
  sendTitle: 'Send securely',
  sendLead: 'Encrypt a file or folder for specific people. Only they can open it, and only while you allow it.',
  whatToSend: 'What do you want to send?',
  dropHere: 'Drop a file or folder here',
  encryptedHere: "It's encrypted on this computer before it goes anywhere.",
  whoCanOpen: 'Who can open it?',
  emailAddresses: 'Email addresses',
  emailAddressesHint: 'Press Enter after each one. They need a TUQ account; the app checks each address and finds their keys.',
  yourControls: 'Your controls',
  viewOnlyLimits: "View only stops saving, copying, printing and screenshots inside the TUQ app. It can't stop someone photographing their screen, and it needs a Mac or Windows computer to view.",
  stopsOpeningAfter: 'Stops opening after',
  stopsOpeningHint: 'You can also revoke it or bring the date forward later, from History.',
};

const PERSONAL_EXPIRY = [null, 86400, 604800, 2592000].map((seconds, i) => [TEXT.personalExpiry[i], seconds]);

// The addresses typed, each with what the check of it found.
function recipientsPart() {
  const part = {
    entries: [],
    banner: el('div', {}),
    // The addresses are a list: the system web view's screen reader drops
    // the text of inline items in a flexible box, but reads list items.
    chipList: el('ul', { class: 'chip-list', role: 'list' }),
    // A text input: an e-mail input would drop the blanks and line breaks that separate pasted addresses.
    emailInput: input({ inputmode: 'email', placeholder: TEXT.emailPlaceholder, autocomplete: 'off' }),
  };
  part.chips = el('div', { class: 'chips' }, part.chipList, part.emailInput);
  listenToTyping(part);
  return part;
}

function drawChip(part, entry) {
  const icon = entry.problem ? toneIcon('stop') : entry.contact ? toneIcon('ok') : spinner();
  const status = entry.problem || (entry.contact ? TEXT.verifiedAccount : TEXT.checking);
  // What the colour and icon show is said in words too, also by the
  // remove button, which is where the keyboard reaches the address.
  const said = hiddenText(TEXT.chipStatus(status));
  said.id = uniqueId('chip');
  const address = el('span', {}, entry.email);
  const chip = el('li', {
    class: `chip${entry.problem ? ' is-bad' : ''}`,
    title: status,
  }, icon, el('span', { class: 'chip-text' }, address, said),
  el('button', {
    type: 'button', class: 'chip-remove', 'aria-label': TEXT.remove(entry.email), 'aria-describedby': said.id,
    onclick: () => removeEntry(part, entry),
  }, TEXT.removeMark));
  const onRemove = entry.chip?.contains(document.activeElement);
  if (entry.chip) entry.chip.replaceWith(chip);
  else part.chipList.append(chip);
  entry.chip = chip;
  if (onRemove) chip.querySelector('.chip-remove').focus();
}

// What the check of an address found describes the field the addresses are
// typed in, which is said again with it if the person is there: the focus
// never leaves the field, where they may be typing the next address.
function sayChip(part, entry) {
  say(entry.chip.querySelector('.chip-text'), { field: part.emailInput, invalid: hasProblem(part) });
}

const hasProblem = (part) => part.entries.some((e) => e.problem);

// The field is given back new, so that the screen reader says it where the
// person goes on typing.
function removeEntry(part, entry) {
  const i = part.entries.indexOf(entry);
  if (i >= 0) part.entries.splice(i, 1);
  entry.chip?.remove();
  part.emailInput.focus();
  tie(part.emailInput, null, { invalid: hasProblem(part) });
  part.changed?.();
}

// The addresses the service couldn't be asked about are asked again.
function lookUpAgain(part) {
  clear(part.banner);
  for (const entry of part.entries.filter((e) => e.unchecked)) {
    entry.problem = null;
    entry.unchecked = false;
    drawChip(part, entry);
    lookupEntry(part, entry);
  }
}

// A problem of this computer's rather than of the address is also shown
// once above the addresses.
function lookupFailed(part, entry, e) {
  const banner = (...args) => {
    if (!part.banner.firstChild) part.banner.append(errorPanel(e, ...args));
  };
  if (e.kind === 'suspended') {
    entry.problem = TEXT.ownAccountSuspended;
    banner();
  } else if (isSignedOut(e)) {
    entry.problem = TEXT.signedOut;
    banner();
  } else if (isUnreached(e)) {
    entry.problem = TEXT.cannotCheckNow;
    entry.unchecked = true;
    banner([], { retry: () => lookUpAgain(part) });
  } else if (e.kind === 'invalid') entry.problem = e.message;
  else if (e.kind === 'config') entry.problem = TEXT.notAnEmail;
  else entry.problem = TEXT.cannotCheckNow;
}

async function lookupEntry(part, entry) {
  try {
    entry.contact = await api.lookup(entry.email);
  } catch (error) {
    lookupFailed(part, entry, toUiError(error));
  }
  if (!part.entries.includes(entry)) return;
  drawChip(part, entry);
  sayChip(part, entry);
  part.changed?.();
}

function addAddresses(part, text) {
  for (const address of String(text).split(/[\s,;]+/)) {
    if (!address) continue;
    if (part.entries.some((e) => e.email.toLowerCase() === address.toLowerCase())) continue;
    const entry = { email: address, contact: null, problem: null, chip: null };
    part.entries.push(entry);
    drawChip(part, entry);
    lookupEntry(part, entry);
  }
}

function addTyped(part) {
  const text = part.emailInput.value;
  part.emailInput.value = '';
  addAddresses(part, text);
}

function listenToTyping(part) {
  const { emailInput, entries } = part;
  emailInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ',' || event.key === ' ') {
      event.preventDefault();
      addTyped(part);
    } else if (event.key === 'Backspace' && emailInput.value === '' && entries.length) {
      removeEntry(part, entries[entries.length - 1]);
    }
  });
  emailInput.addEventListener('input', () => {
    if (/[\s,;]/.test(emailInput.value)) addTyped(part);
  });
  // Another control of the screen taken adds what was typed; the screen or
  // the window left (another screen, another program, a chooser) keeps it
  // typed, to be finished on coming back.
  emailInput.addEventListener('blur', (event) => {
    const screen = emailInput.closest('.screen');
    if (screen && screen.contains(event.relatedTarget)) addTyped(part);
  });
}

// The rules of the file's opening; view-only is offered once the chosen
// file is known to be one that can be.
function rulesPart() {
  const rules = {
    approval: checkbox(TEXT.askBeforeOpen, { checked: true, hint: TEXT.askBeforeOpenHint }),
    oneTime: checkbox(TEXT.oneTime, { checked: true, hint: TEXT.oneTimeHint }),
    viewOnly: checkbox(TEXT.viewOnly, { hint: TEXT.chooseFileFirst, disabled: true }),
    share: checkbox(TEXT.askToKeep, { hint: TEXT.askToKeepHint }),
    warning: el('div', {}),
    expiry: expiryChoice(PERSONAL_EXPIRY, 0),
    viewCheckSeq: 0,
    checkWork: null,
    viewOk: false,
  };
  rules.viewHint = rules.viewOnly.row.querySelector('.check-hint');
  rules.share.row.classList.add('sub', 'hidden');
  [rules.viewOnly, rules.oneTime, rules.share].forEach((c) => c.box.addEventListener('change', () => syncRules(rules)));
  return rules;
}

// A new hint node each time: the web view keeps the description it read
// of a node whose text changes, and would go on saying "Choose a file first.".
function setViewHint(rules, text) {
  const fresh = el('span', { class: 'check-hint', id: uniqueId('hint') }, text);
  rules.viewHint.replaceWith(fresh);
  rules.viewHint = fresh;
  rules.viewOnly.box.setAttribute('aria-describedby', fresh.id);
}

function syncRules(rules) {
  const { viewOnly, share, oneTime, warning } = rules;
  const on = viewOnly.box.checked;
  share.box.disabled = !on;
  share.row.classList.toggle('hidden', !on);
  if (!on) share.box.checked = false;
  replaceContent(warning, on && oneTime.box.checked && share.box.checked
    ? note(TEXT.oneTimeAndCopy, 'warn')
    : null);
}

function viewCheckText(answer) {
  if (answer.ok) return answer.office ? TEXT.viewOnlyOffice : TEXT.viewOnlyPlain;
  // The service's reasons are phrases ("view-only works for PDF, …"):
  // shown alone, each is a sentence.
  return answer.reason ? asSentence(answer.reason) : TEXT.cannotSendViewOnly;
}

// The checks running, by their work's id: a long file's check tells how
// many of its pages it has drawn, once it has run for a second.
const viewChecks = new Map();
let followingChecks = null;

function followViewChecks() {
  followingChecks ??= listen('view-check-progress', ({ payload }) => {
    const rules = payload && viewChecks.get(payload.work);
    if (rules) setViewHint(rules, TEXT.checkingPages(payload.checked, payload.pages));
  }).catch(() => {});
}

// A check whose answer no one waits for any more (another file was chosen,
// or the screen left) is stopped: drawing a long file's pages takes a while.
function stopViewCheck(rules) {
  rules.viewCheckSeq += 1;
  if (!rules.checkWork) return;
  viewChecks.delete(rules.checkWork);
  api.cancelOpen(rules.checkWork).catch(() => {});
  rules.checkWork = null;
}

async function runViewCheck(rules, path) {
  stopViewCheck(rules);
  const mine = rules.viewCheckSeq;
  const work = newId('check');
  rules.checkWork = work;
  viewChecks.set(work, rules);
  followViewChecks();
  rules.viewOk = false;
  setViewHint(rules, TEXT.checking);
  rules.viewOnly.box.checked = false;
  rules.viewOnly.box.disabled = true;
  syncRules(rules);
  let text;
  let ok = false;
  try {
    const answer = await api.viewCheck(path, work);
    ok = Boolean(answer.ok);
    text = viewCheckText(answer);
  } catch {
    text = TEXT.cannotCheckFile;
  }
  viewChecks.delete(work);
  if (mine !== rules.viewCheckSeq) return;
  rules.checkWork = null;
  rules.viewOk = ok;
  rules.viewOnly.box.disabled = !ok;
  setViewHint(rules, text);
  syncRules(rules);
}

// What the form still needs before it can be sent, said with the addresses
// that have a problem: the list's items describe the note one by one, since the
// web view reads a list as a description without a break between its items.
function missingNote(form) {
  const { entries } = form.recipients;
  const missing = [];
  if (!form.chosenPath) missing.push(TEXT.missingFile);
  if (!entries.length) missing.push(TEXT.missingAddress);
  if (entries.some((e) => e.problem)) missing.push(TEXT.withProblems);
  if (!missing.length) return null;
  const bad = entries.filter((e) => e.problem);
  return [note(TEXT.toContinue(missing), 'warn', { 'data-stale': 'missing' }),
    bad.length ? el('ul', { class: 'small' }, bad.map((e) => el('li', {}, TEXT.problemOf(e.email, e.problem)))) : null];
}

// What the form still needs, once shown, follows the form: a step done
// leaves it, and it goes with the last one, unsaid, since the person is at
// the step they just took.
function refreshMissing(form) {
  if (!form.msg.querySelector('[data-stale="missing"]')) return;
  const missing = missingNote(form);
  if (missing) replaceContent(form.msg, ...missing);
  else clear(form.msg);
}

function sendRequest(form) {
  const { approval, oneTime, viewOnly, share, expiry, viewOk } = form.rules;
  return {
    input: form.chosenPath,
    to: form.recipients.entries.map((e) => e.email),
    require_approval: approval.box.checked,
    one_time: oneTime.box.checked,
    expires_at: expiryFrom(PERSONAL_EXPIRY, expiry),
    view_only: viewOnly.box.checked && viewOk,
    allow_share_requests: viewOnly.box.checked && share.box.checked,
  };
}

async function submit(form) {
  addTyped(form.recipients);
  clear(form.msg);
  const missing = missingNote(form);
  if (missing) {
    const [said, list] = missing;
    replaceContent(form.msg, said, list);
    say(said, { parts: list ? [...list.children] : [] });
    return;
  }
  const send = async (attempt) => {
    try {
      // Shown above another screen once the person has left this one.
      const result = await runBusy(form.sendButton, TEXT.encrypting, () => runWork('send', attempt.input,
        () => form.sendButton.isConnected, (work) => api.sendPersonal(attempt, work)));
      personalResult(form, result);
    } catch (error) {
      show(form.msg, sendErrorPanel(error, attempt.input, (output) => send({ ...attempt, output }), TEXT.encrypting));
    }
  };
  await send(sendRequest(form));
}

function personalResult(form, result) {
  const { screen, ctx } = form;
  form.sent = true;
  clear(screen);
  const done = sentOutcome(result, {
    personal: true,
    actions: [
      button(TEXT.seeInHistory, () => ctx.go('file', result.artifact_id)),
      button(TEXT.sendAnother, () => ctx.go('send')),
    ],
    attrs: { level: 1 },
  });
  screen.append(done);
  focusOn(done);
}

// The form as the person left it the last time this screen was drawn,
// until its file is sent: another screen and back finds it as it was,
// each address with what its check found.
function takeTyped(form, before) {
  if (before.sent) return;
  const { recipients, rules } = form;
  for (const kept of before.recipients.entries) {
    const entry = { email: kept.email, contact: kept.contact, problem: kept.problem, chip: null };
    recipients.entries.push(entry);
    drawChip(recipients, entry);
    if (!entry.contact && !entry.problem) lookupEntry(recipients, entry);
  }
  recipients.emailInput.value = before.recipients.emailInput.value;
  for (const key of ['approval', 'oneTime', 'share']) rules[key].box.checked = before.rules[key].box.checked;
  rules.expiry.value = before.rules.expiry.value;
  syncRules(rules);
  if (!before.chosenPath) return;
  form.chosenPath = before.chosenPath;
  form.picker.showChosen(before.chosenPath, { focus: false });
  const viewOnly = before.rules.viewOnly.box.checked;
  runViewCheck(rules, before.chosenPath).then(() => {
    if (!rules.viewOk || !viewOnly) return;
    rules.viewOnly.box.checked = true;
    syncRules(rules);
  });
}

// Three cards: the file, the recipients, the rules.
export function personalSendScreen(screen, ctx, arg) {
  const form = { screen, ctx, chosenPath: null, recipients: recipientsPart(), rules: rulesPart(), msg: messageArea() };
  const picker = inputPicker((path) => choose(path), () => {
    form.chosenPath = null;
  });
  form.picker = picker;
  const choose = (path) => {
    form.chosenPath = path;
    picker.showChosen(path);
    runViewCheck(form.rules, path);
    refreshMissing(form);
  };
  form.recipients.changed = () => refreshMissing(form);
  ctx.onFiles = (paths) => {
    if (paths.length) picker.accept(paths[0]);
  };
  ctx.onLeave = () => stopViewCheck(form.rules);
  form.sendButton = button(TEXT.encryptAndSend, () => submit(form), 'primary');
  const { approval, oneTime, viewOnly, share, warning, expiry } = form.rules;
  screen.append(
    screenHead(TEXT.sendTitle, TEXT.sendLead),
    card(TEXT.whatToSend,
      dropZone(TEXT.dropHere, TEXT.encryptedHere, picker.buttons),
      picker.chosen),
    card(TEXT.whoCanOpen, form.recipients.banner,
      field(TEXT.emailAddresses, form.recipients.chips, TEXT.emailAddressesHint)),
    card(TEXT.yourControls, approval.row, oneTime.row, viewOnly.row, share.row, warning,
      small(TEXT.viewOnlyLimits),
      field(TEXT.stopsOpeningAfter, expiry, TEXT.stopsOpeningHint)),
    el('div', { class: 'actions' }, form.sendButton),
    form.msg);
  // A send to the people named is a new one; else the form left last comes back.
  const named = Array.isArray(arg.to) && arg.to.length > 0;
  keepTyped('send-personal', form, named ? () => {} : takeTyped);
  if (named) addAddresses(form.recipients, arg.to.join(' '));
  syncRules(form.rules);
}
