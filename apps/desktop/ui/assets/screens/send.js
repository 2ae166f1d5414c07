// The send screens: a personal account sends to people by e-mail address, a
// company protects a file for another organisation.
import {
  api, baseName, button, card, checkbox, clear, dropZone, el, errorPanel, facts, field, formatTime, hiddenText,
  input, messageArea, mono, note, panel, replaceContent, revealLabel, runBusy, select, show, small, spinner,
  toUiError, toneIcon,
} from '../components.js';
import { focusOn, nowSeconds, orNull, screenHead, trimmed } from './common.js';

const TEXT = {
  personalExpiry: ['Never', '1 day', '7 days', '30 days'],
  orgExpiry: ['1 day', '7 days', '30 days', '90 days', 'Never'],
  noClassification: 'None',
  yes: 'Yes',
  no: 'No',
  chooseFile: 'Choose file…',
  chooseFolder: 'Choose folder…',
  chooseAnotherFolder: 'Choose another folder…',
  selected: (name) => `Selected: ${name}`,
  emailPlaceholder: 'name@example.com',
  verifiedAccount: 'Verified account',
  checking: 'Checking…',
  chipStatus: (status) => ` (${status})`,
  remove: (email) => `Remove ${email}`,
  removeMark: '×',
  ownAccountSuspended: "Couldn't check: your own account is suspended",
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
  noKeyChosen: 'No key chosen',
  keychainKey: (id) => `This computer's keychain key (${id}…)`,
  orgIdPlaceholder: 'e.g. example-corp',
  check: 'Check',
  verifiedByRegistry: (domain) => ` · ${domain} · verified by the registry`,
  cannotReceive: (name) => `${name} is registered but can't receive files yet (no key agent).`,
  serviceUnreachable: "Can't reach the TUQ service. Try again.",
  noVerifiedOrganization: (id) => `No verified organization "${id}".`,
  recent: 'Recent:',
  policyPlaceholder: 'e.g. incident-response',
  notePlaceholder: 'Optional note shown to the recipient after opening',
  choose: 'Choose…',
  recordWithService: 'Record this file with the TUQ service (needs administrator sign-in on the Admin page)',
  protectFile: 'Protect file',
  missingRecipient: 'choose a verified recipient organization',
  missingPolicy: 'enter the recipient policy',
  missingKey: 'choose your signing key',
  protecting: 'Protecting…',
  readyToSend: 'Protected and ready to send',
  forOrganization: (name, org) => `${name} (${org})`,
  policy: 'Policy',
  expires: 'Expires',
  recorded: 'Recorded with service',
  artifactId: 'Artifact ID',
  sendIt: (name, org) => `Send ${name} any way you like: email, chat or a file share. Only people at ${org} whom their policy allows can open it, after signing in.`,
  protectAnother: 'Protect another',
  protectTitle: 'Protect & send',
  protectLead: 'Encrypt a file or folder so only the organization you choose can open it.',
  whatToProtect: '1. What do you want to protect?',
  foldersPacked: 'Folders are packed into one file and unpacked again for the recipient.',
  whichOrganization: '2. Which organization receives it?',
  organizationId: 'Organization ID',
  organizationIdHint: 'Ask the recipient for their TUQ organization ID.',
  options: '3. Options',
  recipientPolicy: 'Recipient policy',
  recipientPolicyHint: "The recipient organization's policy that decides who may open it.",
  expiresAfter: 'Expires after',
  classification: 'Classification',
  note: 'Note',
  signingKey: "Your organization's signing key",
  signingKeyHint: 'Your keychain key (created on the Admin page), or a .sign.key file. Only a reference is remembered, never the key.',
};

const PERSONAL_EXPIRY = [null, 86400, 604800, 2592000].map((seconds, i) => [TEXT.personalExpiry[i], seconds]);
const ORG_EXPIRY = [86400, 604800, 2592000, 7776000, null].map((seconds, i) => [TEXT.orgExpiry[i], seconds]);
const CLASSIFICATIONS = ['', 'TLP:CLEAR', 'TLP:GREEN', 'TLP:AMBER', 'TLP:AMBER+STRICT', 'TLP:RED'];

const expirySelect = (choices, defaultIndex) => select(choices.map(([label], i) => [i, label]), defaultIndex);
const expiryFrom = (choices, selectNode) => {
  const seconds = choices[Number(selectNode.value)]?.[1] ?? null;
  return seconds === null ? null : nowSeconds() + seconds;
};
const yesNo = (flag) => (flag ? TEXT.yes : TEXT.no);

export function sendScreen(screen, ctx, arg) {
  if (ctx.isPersonal()) personalSendScreen(screen, ctx, arg && typeof arg === 'object' ? arg : {});
  else orgSendScreen(screen, ctx);
}

function inputPicker(onChosen) {
  const chosen = el('div', {});
  const pickWith = (kind) => async () => {
    let path;
    try {
      path = await api.pick(kind);
    } catch {
      return;
    }
    if (path) onChosen(path);
  };
  const buttons = [button(TEXT.chooseFile, pickWith('send_file'), 'primary'), button(TEXT.chooseFolder, pickWith('send_folder'))];
  const showChosen = (path) => replaceContent(chosen, note(TEXT.selected(baseName(path)), 'ok'), el('div', { class: 'small mono muted' }, path));
  return { chosen, buttons, showChosen };
}

function personalSendScreen(screen, ctx, arg) {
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
  const chips = el('div', { class: 'chips' });
  // A text input: an e-mail input would drop the blanks and line breaks that separate pasted addresses.
  const emailInput = input({ inputmode: 'email', placeholder: TEXT.emailPlaceholder, autocomplete: 'off' });
  chips.append(emailInput);

  function drawChip(entry) {
    const icon = entry.problem ? toneIcon('stop') : entry.contact ? toneIcon('ok') : spinner();
    const status = entry.problem || (entry.contact ? TEXT.verifiedAccount : TEXT.checking);
    // What the colour and icon show is said in words too.
    const chip = el('span', {
      class: `chip${entry.problem ? ' is-bad' : ''}`,
      title: status,
    }, icon, el('span', {}, entry.email), hiddenText(TEXT.chipStatus(status)),
    el('button', {
      type: 'button', class: 'chip-remove', 'aria-label': TEXT.remove(entry.email),
      onclick: () => removeEntry(entry),
    }, TEXT.removeMark));
    if (entry.chip) entry.chip.replaceWith(chip);
    else chips.insertBefore(chip, emailInput);
    entry.chip = chip;
  }
  function removeEntry(entry) {
    const i = entries.indexOf(entry);
    if (i >= 0) entries.splice(i, 1);
    entry.chip?.remove();
    emailInput.focus();
  }
  async function lookupEntry(entry) {
    try {
      entry.contact = await api.lookup(entry.email);
    } catch (error) {
      const e = toUiError(error);
      if (e.kind === 'suspended') {
        entry.problem = TEXT.ownAccountSuspended;
        if (!banner.firstChild) banner.append(errorPanel(e));
      } else if (e.kind === 'invalid') entry.problem = e.message;
      else if (e.kind === 'config') entry.problem = TEXT.notAnEmail;
      else entry.problem = TEXT.cannotCheckNow;
    }
    if (entries.includes(entry)) drawChip(entry);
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
  const viewHint = viewOnly.row.querySelector('.check-hint');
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
    viewHint.textContent = TEXT.checking;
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
        : (answer.reason || TEXT.cannotSendViewOnly);
    } catch {
      text = TEXT.cannotCheckFile;
    }
    if (mine !== viewCheckSeq) return;
    viewOk = ok;
    viewOnly.box.disabled = !ok;
    viewHint.textContent = text;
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
        show(msg, sendErrorPanel(error, attempt.input, (output) => send({ ...attempt, output })));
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
        button(revealLabel(), async () => {
          clear(area);
          try {
            await api.reveal(result.path);
          } catch (error) {
            show(area, errorPanel(error));
          }
        }, 'primary'),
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

// A send whose protected file already exists would otherwise end there: the
// panel offers another folder, and the same send runs again with the file, under
// the name it was refused with, in that folder.
function sendErrorPanel(error, input, again) {
  const e = toUiError(error);
  if (e.kind !== 'output_exists') return errorPanel(e);
  const other = button(TEXT.chooseAnotherFolder, async () => {
    let folder;
    try {
      folder = await api.pick('output_dir');
    } catch {
      return;
    }
    if (!folder) return;
    const name = e.path ? baseName(e.path) : `${baseName(input)}.tuq`;
    again(/[\\/]$/.test(folder) ? folder + name : `${folder}/${name}`);
  }, 'primary');
  return errorPanel(e, [other]);
}

function keyRefLabel(ref) {
  if (!ref) return TEXT.noKeyChosen;
  if (String(ref).startsWith('keychain:')) {
    const parts = String(ref).split('/');
    return TEXT.keychainKey(parts[parts.length - 1].slice(0, 12));
  }
  return String(ref);
}

function orgSendScreen(screen, ctx) {
  const prefs = ctx.state.prefs || {};
  let chosenPath = null;
  let verified = null;
  let keyRef = prefs.signing_key || null;

  const picker = inputPicker((path) => {
    chosenPath = path;
    picker.showChosen(path);
  });
  ctx.onFiles = (paths) => {
    if (paths.length) {
      chosenPath = paths[0];
      picker.showChosen(paths[0]);
    }
  };

  const orgField = input({ placeholder: TEXT.orgIdPlaceholder });
  const result = el('div', { 'aria-live': 'polite' });
  const checkButton = button(TEXT.check, () => checkRecipient());
  async function checkRecipient() {
    const id = trimmed(orgField.value);
    verified = null;
    clear(result);
    if (!id) return;
    try {
      const info = await runBusy(checkButton, TEXT.checking, () => api.recipient(id));
      if (trimmed(orgField.value) !== id) return;
      if (info.can_receive) {
        verified = info;
        show(result, el('p', { class: 'note note-ok' }, toneIcon('ok'),
          el('span', {}, el('strong', {}, info.display_name), TEXT.verifiedByRegistry(info.domain))));
      } else {
        show(result, note(TEXT.cannotReceive(info.display_name), 'warn'));
      }
    } catch (error) {
      show(result, note(toUiError(error).kind === 'unavailable'
        ? TEXT.serviceUnreachable
        : TEXT.noVerifiedOrganization(id), 'stop'));
    }
  }
  orgField.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      checkRecipient();
    }
  });
  orgField.addEventListener('change', () => checkRecipient());
  const recent = (prefs.recent_recipients || []).length
    ? el('div', { class: 'row small' }, TEXT.recent, prefs.recent_recipients.map((id) => el('button', {
      type: 'button', class: 'chip chip-button', onclick: () => {
        orgField.value = id;
        checkRecipient();
      },
    }, id)))
    : null;

  const policy = input({ placeholder: TEXT.policyPlaceholder });
  policy.value = prefs.last_policy || '';
  const expiry = expirySelect(ORG_EXPIRY, 1);
  const classification = select(CLASSIFICATIONS.map((c, i) => [i, c || TEXT.noClassification]), 0);
  const description = el('textarea', { placeholder: TEXT.notePlaceholder, maxlength: 500 });
  const keyShown = el('span', { class: 'mono' }, keyRefLabel(keyRef));
  const keyButton = button(TEXT.choose, async () => {
    let path;
    try {
      path = await api.pick('signing_key');
    } catch {
      return;
    }
    if (path) {
      keyRef = path;
      keyShown.textContent = keyRefLabel(keyRef);
    }
  });
  const register = checkbox(TEXT.recordWithService);

  const msg = messageArea();
  const protect = button(TEXT.protectFile, async () => {
    clear(msg);
    const missing = [];
    if (!chosenPath) missing.push(TEXT.missingFile);
    if (!verified) missing.push(TEXT.missingRecipient);
    if (!trimmed(policy.value)) missing.push(TEXT.missingPolicy);
    if (!keyRef) missing.push(TEXT.missingKey);
    if (missing.length) {
      show(msg, note(TEXT.toContinue(missing), 'warn'));
      return;
    }
    const recipient = verified;
    const req = {
      input: chosenPath,
      recipient: recipient.org_id,
      policy: trimmed(policy.value),
      expires_at: expiryFrom(ORG_EXPIRY, expiry),
      classification: CLASSIFICATIONS[Number(classification.value)] || null,
      description: orNull(description.value),
      signing_key: keyRef,
      register: register.box.checked,
    };
    const send = async (attempt) => {
      try {
        const sent = await runBusy(protect, TEXT.protecting, async () => {
          const answer = await api.send(attempt);
          await ctx.refreshState();
          return answer;
        });
        orgResult(sent, recipient);
      } catch (error) {
        show(msg, sendErrorPanel(error, attempt.input, (output) => send({ ...attempt, output })));
      }
    };
    await send(req);
  }, 'primary');

  function orgResult(sent, recipient) {
    clear(screen);
    ctx.onFiles = null;
    const name = baseName(sent.path);
    const area = messageArea();
    const done = panel('ok', TEXT.readyToSend, [
      facts([
        [TEXT.file, name],
        [TEXT.for, TEXT.forOrganization(recipient.display_name, sent.recipient_org)],
        [TEXT.policy, sent.policy],
        [TEXT.expires, formatTime(sent.expires_at)],
        [TEXT.protection, sent.protection],
        [TEXT.recorded, yesNo(sent.registered)],
        [TEXT.artifactId, mono(sent.artifact_id)],
      ]),
      el('p', {}, TEXT.sendIt(name, recipient.display_name)),
      el('div', { class: 'actions' },
        button(revealLabel(), async () => {
          clear(area);
          try {
            await api.reveal(sent.path);
          } catch (error) {
            show(area, errorPanel(error));
          }
        }, 'primary'),
        button(TEXT.protectAnother, () => ctx.go('send'))),
      area,
    ], { role: 'status', level: 1 });
    screen.append(done);
    focusOn(done);
  }

  screen.append(
    screenHead(TEXT.protectTitle, TEXT.protectLead),
    card(TEXT.whatToProtect,
      dropZone(TEXT.dropHere, TEXT.foldersPacked, picker.buttons),
      picker.chosen),
    card(TEXT.whichOrganization,
      field(TEXT.organizationId, el('div', { class: 'row' }, orgField, checkButton), TEXT.organizationIdHint),
      recent, result),
    card(TEXT.options,
      field(TEXT.recipientPolicy, policy, TEXT.recipientPolicyHint),
      el('div', { class: 'grid2' }, field(TEXT.expiresAfter, expiry), field(TEXT.classification, classification)),
      field(TEXT.note, description),
      field(TEXT.signingKey, el('div', { class: 'row' }, keyShown, keyButton), TEXT.signingKeyHint),
      register.row),
    el('div', { class: 'actions' }, protect),
    msg);
}
