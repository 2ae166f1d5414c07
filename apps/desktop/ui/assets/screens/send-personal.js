// The personal send screen: a file or folder for people named by their
// e-mail address, with the rules of its opening.
import {
  api, asOutcome, asSentence, baseName, button, card, checkbox, clear, dropZone, el, errorPanel, facts, field, formatTime, hiddenText,
  input, isSignedOut, messageArea, note, panel, replaceContent, runBusy, show, small, spinner, toUiError, toneIcon,
  uniqueId,
} from '../components.js';
import { focusOn, screenHead } from './common.js';
import { expiryFrom, expirySelect, inputPicker, revealSentButton, sendErrorPanel, yesNo } from './send-parts.js';

const TEXT = {
  personalExpiry: ['Never', '1 day', '7 days', '30 days'],
  yes: 'Yes',
  emailPlaceholder: 'name@example.com',
  verifiedAccount: 'Verified account',
  checking: 'Checking…',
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
  markedInRed: 'remove the addresses marked in red',
  toContinue: (missing) => `To continue, ${missing.join(', ')}.`,
  problemOf: (email, problem) => `${email}: ${problem}`,
  encrypting: 'Encrypting…',
  readyToShare: 'Encrypted and ready to share',
  file: 'File',
  for: 'For',
  viewOnlyAsk: 'Yes, they can ask to keep a copy',
  stopsOpening: 'Stops opening',
  neverRevocable: 'Never (you can revoke it)',
  protection: 'Protection',
  shareIt: (name, emails) => `Now share ${name} any way you like: email, chat, a USB stick. It's useless to anyone but ${emails}, and you can change the rules or revoke it from History.`,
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

export function personalSendScreen(screen, ctx, arg) {
  let chosenPath = null;
  let viewCheckSeq = 0;
  let viewOk = false;
  const entries = [];

  // Card 1: the file.
  const picker = inputPicker((path) => choose(path));
  function choose(path) {
    chosenPath = path;
    picker.showChosen(path);
    runViewCheck(path);
  }
  ctx.onFiles = (paths) => {
    if (paths.length) choose(paths[0]);
  };

  // Card 2: the recipients.
  const banner = el('div', {});
  // The addresses are a list: the system web view's screen reader drops
  // the text of inline items in a flexible box, but reads list items.
  const chipList = el('ul', { class: 'chip-list', role: 'list' });
  // A text input: an e-mail input would drop the blanks and line breaks that separate pasted addresses.
  const emailInput = input({ inputmode: 'email', placeholder: TEXT.emailPlaceholder, autocomplete: 'off' });
  const chips = el('div', { class: 'chips' }, chipList, emailInput);

  function drawChip(entry) {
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
      onclick: () => removeEntry(entry),
    }, TEXT.removeMark));
    const wasSaid = entry.chip?.contains(document.activeElement);
    if (entry.chip) entry.chip.replaceWith(chip);
    else chipList.append(chip);
    entry.chip = chip;
    if (wasSaid) sayChip(entry);
  }
  // What the check of an address found is said as it arrives, unless the
  // person has gone on: typing the next address or elsewhere on the
  // screen. Typing on goes back into the field.
  function sayChip(entry) {
    const text = entry.chip.querySelector('.chip-text');
    focusOn(asOutcome(text, { role: 'status', title: text.firstChild, parts: [text.lastChild] }));
  }
  function mayBeSaid() {
    const active = document.activeElement;
    if (active === emailInput) return emailInput.value === '';
    return Boolean(active?.matches('.chip-text'));
  }
  chipList.addEventListener('keydown', (event) => {
    if (!event.target.matches('.chip-text') || event.ctrlKey || event.metaKey || event.altKey) return;
    if (event.key.length === 1 || event.key === 'Backspace') emailInput.focus();
  });
  function removeEntry(entry) {
    const i = entries.indexOf(entry);
    if (i >= 0) entries.splice(i, 1);
    entry.chip?.remove();
    emailInput.focus();
  }
  // The addresses the service couldn't be asked about are asked again.
  function lookUpAgain() {
    clear(banner);
    for (const entry of entries.filter((e) => e.unchecked)) {
      entry.problem = null;
      entry.unchecked = false;
      drawChip(entry);
      lookupEntry(entry);
    }
  }
  async function lookupEntry(entry) {
    try {
      entry.contact = await api.lookup(entry.email);
    } catch (error) {
      const e = toUiError(error);
      if (e.kind === 'suspended') {
        entry.problem = TEXT.ownAccountSuspended;
        if (!banner.firstChild) banner.append(errorPanel(e));
      } else if (isSignedOut(e)) {
        entry.problem = TEXT.signedOut;
        if (!banner.firstChild) banner.append(errorPanel(e));
      } else if (e.kind === 'unavailable') {
        entry.problem = TEXT.cannotCheckNow;
        entry.unchecked = true;
        if (!banner.firstChild) banner.append(errorPanel(e, [], { retry: lookUpAgain }));
      } else if (e.kind === 'invalid') entry.problem = e.message;
      else if (e.kind === 'config') entry.problem = TEXT.notAnEmail;
      else entry.problem = TEXT.cannotCheckNow;
    }
    if (!entries.includes(entry)) return;
    const say = mayBeSaid();
    drawChip(entry);
    if (say) sayChip(entry);
  }
  function addAddresses(text) {
    for (const part of String(text).split(/[\s,;]+/)) {
      if (!part) continue;
      if (entries.some((e) => e.email.toLowerCase() === part.toLowerCase())) continue;
      const entry = { email: part, contact: null, problem: null, chip: null };
      entries.push(entry);
      drawChip(entry);
      lookupEntry(entry);
    }
  }
  const addTyped = () => {
    const text = emailInput.value;
    emailInput.value = '';
    addAddresses(text);
  };
  emailInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ',' || event.key === ' ') {
      event.preventDefault();
      addTyped();
    } else if (event.key === 'Backspace' && emailInput.value === '' && entries.length) {
      removeEntry(entries[entries.length - 1]);
    }
  });
  emailInput.addEventListener('input', () => {
    if (/[\s,;]/.test(emailInput.value)) addTyped();
  });
  emailInput.addEventListener('blur', () => addTyped());

  // Card 3: the rules.
  const approval = checkbox(TEXT.askBeforeOpen, { checked: true, hint: TEXT.askBeforeOpenHint });
  const oneTime = checkbox(TEXT.oneTime, { checked: true, hint: TEXT.oneTimeHint });
  const viewOnly = checkbox(TEXT.viewOnly, { hint: TEXT.chooseFileFirst, disabled: true });
  let viewHint = viewOnly.row.querySelector('.check-hint');
  // A new hint node each time: the web view keeps the description it read
  // of a node whose text changes, and would go on saying "Choose a file first.".
  const setViewHint = (text) => {
    const fresh = el('span', { class: 'check-hint', id: uniqueId('hint') }, text);
    viewHint.replaceWith(fresh);
    viewHint = fresh;
    viewOnly.box.setAttribute('aria-describedby', fresh.id);
  };
  const share = checkbox(TEXT.askToKeep, { hint: TEXT.askToKeepHint });
  share.row.classList.add('sub', 'hidden');
  const warning = el('div', {});
  const expiry = expirySelect(PERSONAL_EXPIRY, 0);
  function syncRules() {
    const on = viewOnly.box.checked;
    share.box.disabled = !on;
    share.row.classList.toggle('hidden', !on);
    if (!on) share.box.checked = false;
    replaceContent(warning, on && oneTime.box.checked && share.box.checked
      ? note(TEXT.oneTimeAndCopy, 'warn')
      : null);
  }
  [viewOnly, oneTime, share].forEach((c) => c.box.addEventListener('change', syncRules));

  async function runViewCheck(path) {
    const mine = ++viewCheckSeq;
    viewOk = false;
    setViewHint(TEXT.checking);
    viewOnly.box.checked = false;
    viewOnly.box.disabled = true;
    syncRules();
    let text;
    let ok = false;
    try {
      const answer = await api.viewCheck(path);
      ok = Boolean(answer.ok);
      text = ok
        ? (answer.office ? TEXT.viewOnlyOffice : TEXT.viewOnlyPlain)
        // The service's reasons are phrases ("view-only works for PDF, …"):
        // shown alone, each is a sentence.
        : (answer.reason ? asSentence(answer.reason) : TEXT.cannotSendViewOnly);
    } catch {
      text = TEXT.cannotCheckFile;
    }
    if (mine !== viewCheckSeq) return;
    viewOk = ok;
    viewOnly.box.disabled = !ok;
    setViewHint(text);
    syncRules();
  }

  const msg = messageArea();
  const sendButton = button(TEXT.encryptAndSend, async () => {
    addTyped();
    clear(msg);
    const missing = [];
    if (!chosenPath) missing.push(TEXT.missingFile);
    if (!entries.length) missing.push(TEXT.missingAddress);
    if (entries.some((e) => e.problem)) missing.push(TEXT.markedInRed);
    if (missing.length) {
      const bad = entries.filter((e) => e.problem);
      show(msg, note(TEXT.toContinue(missing), 'warn'),
        bad.length ? el('ul', { class: 'small' }, bad.map((e) => el('li', {}, TEXT.problemOf(e.email, e.problem)))) : null);
      return;
    }
    const req = {
      input: chosenPath,
      to: entries.map((e) => e.email),
      require_approval: approval.box.checked,
      one_time: oneTime.box.checked,
      expires_at: expiryFrom(PERSONAL_EXPIRY, expiry),
      view_only: viewOnly.box.checked && viewOk,
      allow_share_requests: viewOnly.box.checked && share.box.checked,
    };
    const send = async (attempt) => {
      try {
        const result = await runBusy(sendButton, TEXT.encrypting, () => api.sendPersonal(attempt));
        personalResult(result);
      } catch (error) {
        show(msg, sendErrorPanel(error, attempt.input, (output) => send({ ...attempt, output }), TEXT.encrypting));
      }
    };
    await send(req);
  }, 'primary');

  function personalResult(result) {
    clear(screen);
    const name = baseName(result.path);
    const emails = (result.recipients || []).map((r) => r.email).join(', ');
    const rules = result.rules || {};
    const area = messageArea();
    const done = panel('ok', TEXT.readyToShare, [
      facts([
        [TEXT.file, name],
        [TEXT.for, emails],
        [TEXT.askBeforeOpen, yesNo(rules.require_approval)],
        [TEXT.oneTime, yesNo(rules.one_time)],
        rules.view_only ? [TEXT.viewOnly, rules.allow_share_requests ? TEXT.viewOnlyAsk : TEXT.yes] : null,
        [TEXT.stopsOpening, result.expires_at === null || result.expires_at === undefined ? TEXT.neverRevocable : formatTime(result.expires_at)],
        [TEXT.protection, result.protection],
      ]),
      el('p', {}, TEXT.shareIt(name, emails)),
      el('div', { class: 'actions' },
        revealSentButton(result.path, area),
        button(TEXT.seeInHistory, () => ctx.go('file', result.artifact_id)),
        button(TEXT.sendAnother, () => ctx.go('send'))),
      area,
    ], { role: 'status', level: 1 });
    screen.append(done);
    focusOn(done);
  }

  screen.append(
    screenHead(TEXT.sendTitle, TEXT.sendLead),
    card(TEXT.whatToSend,
      dropZone(TEXT.dropHere, TEXT.encryptedHere, picker.buttons),
      picker.chosen),
    card(TEXT.whoCanOpen, banner,
      field(TEXT.emailAddresses, chips, TEXT.emailAddressesHint)),
    card(TEXT.yourControls, approval.row, oneTime.row, viewOnly.row, share.row, warning,
      small(TEXT.viewOnlyLimits),
      field(TEXT.stopsOpeningAfter, expiry, TEXT.stopsOpeningHint)),
    el('div', { class: 'actions' }, sendButton),
    msg);
  if (Array.isArray(arg.to) && arg.to.length) addAddresses(arg.to.join(' '));
  syncRules();
}
