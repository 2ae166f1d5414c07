// The company send screen: a file or folder protected for one verified
// organisation under that organisation's policy, signed with this one's key.
import {
  api, button, card, checkbox, choiceField, chosenOf, clear, describeBy, dropZone, el, field, input, messageArea, note,
  presentError, renew, replaceContent, runBusy, say, show, showAbout, shownName, tie, toUiError, toneIcon,
  uniqueId,
} from '../components.js';
import { focusOn, keepTyped, orNull, screenHead, trimmed } from './common.js';
import { sentOutcome } from './outcome.js';
import { expiryFrom, expiryChoice, inputPicker, sendErrorPanel } from './send-parts.js';
import { runWork } from './work.js';

const TEXT = {
  orgExpiry: ['1 day', '7 days', '30 days', '90 days', 'Never'],
  noClassification: 'None',
  checking: 'Checking…',
  missingFile: 'choose a file or folder',
  toContinue: (missing) => `To continue, ${missing.join(', ')}.`,
  dropHere: 'Drop a file or folder here',
  noKeyChosen: 'No key chosen',
  keychainKey: (id) => `This computer's keychain key (${id}…)`,
  orgIdPlaceholder: 'e.g. example-corp',
  check: 'Check',
  verifiedByRegistry: (domain) => ` · ${domain} · verified by the registry`,
  cannotReceive: (name) => `${name} is registered but can't receive files yet (no key agent).`,
  serviceUnreachable: (host) => `Can't reach the TUQ service${host ? ` at ${host}` : ''}. Try again.`,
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

const ORG_EXPIRY = [86400, 604800, 2592000, 7776000, null].map((seconds, i) => [TEXT.orgExpiry[i], seconds]);
const CLASSIFICATIONS = ['', 'TLP:CLEAR', 'TLP:GREEN', 'TLP:AMBER', 'TLP:AMBER+STRICT', 'TLP:RED'];

function keyRefLabel(ref) {
  if (!ref) return TEXT.noKeyChosen;
  if (String(ref).startsWith('keychain:')) {
    const parts = String(ref).split('/');
    return TEXT.keychainKey(parts[parts.length - 1].slice(0, 12));
  }
  return String(ref);
}

// The organisation the file is for, checked in the registry as it is typed
// and as the person leaves the field.
function recipientPart(prefs) {
  const part = { verified: null, orgField: input({ placeholder: TEXT.orgIdPlaceholder }), result: messageArea() };
  part.checkButton = button(TEXT.check, () => checkRecipient(part));
  part.orgField.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      checkRecipient(part);
    }
  });
  // Leaving the field checks it without making the control the person went
  // to (the Check button, as Tab goes) busy and out of reach.
  part.orgField.addEventListener('change', () => checkRecipient(part, { leaving: true }));
  part.recent = recentRow(part, prefs.recent_recipients || []);
  return part;
}

// The organisations sent to last, each a button named with the row's
// caption ("Recent: globex"): alone, its name said nothing of what it is.
// They are list items, whose text the web view keeps in a flexible box.
function recentRow(part, recent) {
  if (!recent.length) return null;
  const caption = el('span', { id: uniqueId('recent') }, TEXT.recent);
  const chip = (id) => {
    const node = el('button', {
      type: 'button', id: uniqueId('recent'), class: 'chip chip-button', onclick: () => {
        part.orgField.value = id;
        checkRecipient(part);
      },
    }, id);
    node.setAttribute('aria-labelledby', `${caption.id} ${node.id}`);
    return el('li', {}, node);
  };
  return el('div', { class: 'row small' }, caption, el('ul', { class: 'chip-list', role: 'list' }, recent.map(chip)));
}

// What the check found describes the field, marked invalid where it is a
// problem. Where the person has gone on to another control (Tab from the
// field, a recent organisation pressed), the focus stays there and that
// control is told the result as well; with the focus nowhere, the result
// takes it.
function showFound(part, outcome) {
  const { orgField, result } = part;
  const active = document.activeElement;
  const there = active && active !== document.body && document.contains(active);
  if (!there || active === orgField) {
    showAbout(orgField, result, outcome);
    if (document.activeElement === active && active !== orgField) say(outcome);
    return;
  }
  replaceContent(result, outcome);
  tie(orgField, outcome);
  tie(active, outcome, { invalid: false });
  part.told = active;
}

async function checkRecipient(part, { leaving = false } = {}) {
  const { orgField, result } = part;
  const id = trimmed(orgField.value);
  part.verified = null;
  clear(result);
  // The control told of the last result no longer describes it.
  if (part.told && part.told !== document.activeElement) tie(part.told, null, { invalid: false });
  part.told = null;
  if (!id) {
    tie(orgField, null);
    return;
  }
  const asked = () => api.recipient(id);
  try {
    const info = await (leaving ? asked() : runBusy(part.checkButton, TEXT.checking, asked));
    if (trimmed(orgField.value) !== id) return;
    if (info.can_receive) {
      part.verified = info;
      showFound(part, el('p', { class: 'note note-ok' }, toneIcon('ok'),
        el('span', {}, el('strong', {}, shownName(info.display_name)), TEXT.verifiedByRegistry(shownName(info.domain)))));
    } else {
      showFound(part, note(TEXT.cannotReceive(shownName(info.display_name)), 'warn'));
    }
  } catch (error) {
    if (trimmed(orgField.value) !== id) return;
    const e = toUiError(error);
    let found = TEXT.noVerifiedOrganization(id);
    if (e.kind === 'unavailable') found = TEXT.serviceUnreachable(e.host);
    else if (e.kind === 'not_the_service') [, , found] = presentError(e);
    showFound(part, note(found, 'stop'));
  }
}

// The file's policy, expiry, classification, note and the key that signs it.
function optionsPart(prefs) {
  const part = {
    policy: input({ placeholder: TEXT.policyPlaceholder }),
    expiry: expiryChoice(ORG_EXPIRY, 1),
    classification: choiceField(CLASSIFICATIONS.map((c, i) => [i, c || TEXT.noClassification]), 0),
    description: el('textarea', { placeholder: TEXT.notePlaceholder, maxlength: 500 }),
    keyRef: prefs.signing_key || null,
  };
  part.policy.value = prefs.last_policy || '';
  part.keyShown = el('span', { class: 'mono' }, keyRefLabel(part.keyRef));
  part.keyButton = button(TEXT.choose, async () => {
    let path;
    try {
      path = await api.pick('signing_key');
    } catch {
      return;
    }
    if (path) {
      part.keyRef = path;
      part.keyShown.textContent = keyRefLabel(part.keyRef);
      // Said from the button that chose it, which keeps the focus.
      renew(part.keyButton);
      if (!document.activeElement || document.activeElement === document.body) part.keyButton.focus();
    }
  });
  describeBy(part.keyButton, part.keyShown);
  part.register = checkbox(TEXT.recordWithService);
  return part;
}

function missingParts(form) {
  const missing = [];
  if (!form.chosenPath) missing.push(TEXT.missingFile);
  if (!form.recipient.verified) missing.push(TEXT.missingRecipient);
  if (!trimmed(form.options.policy.value)) missing.push(TEXT.missingPolicy);
  if (!form.options.keyRef) missing.push(TEXT.missingKey);
  return missing;
}

function sendRequest(form, recipient) {
  const { policy, expiry, classification, description, keyRef, register } = form.options;
  return {
    input: form.chosenPath,
    recipient: recipient.org_id,
    policy: trimmed(policy.value),
    expires_at: expiryFrom(ORG_EXPIRY, expiry),
    classification: CLASSIFICATIONS[chosenOf(classification)] || null,
    description: orNull(description.value),
    signing_key: keyRef,
    register: register.box.checked,
  };
}

async function protectFile(form) {
  const { msg, ctx } = form;
  clear(msg);
  const missing = missingParts(form);
  if (missing.length) {
    show(msg, note(TEXT.toContinue(missing), 'warn'));
    return;
  }
  const recipient = form.recipient.verified;
  const send = async (attempt) => {
    try {
      const sent = await runBusy(form.protect, TEXT.protecting, async () => {
        // Shown above another screen once the person has left this one.
        const answer = await runWork('send', attempt.input, () => form.protect.isConnected, (work) => api.send(attempt, work),
          { recipientName: recipient.display_name });
        await ctx.refreshState();
        return answer;
      });
      orgResult(form, sent, recipient);
    } catch (error) {
      show(msg, sendErrorPanel(error, attempt.input, (output) => send({ ...attempt, output }), TEXT.protecting));
    }
  };
  await send(sendRequest(form, recipient));
}

function orgResult(form, sent, recipient) {
  const { screen, ctx } = form;
  form.sent = true;
  clear(screen);
  ctx.onFiles = null;
  const done = sentOutcome(sent, {
    personal: false,
    recipientName: recipient.display_name,
    actions: [button(TEXT.protectAnother, () => ctx.go('send'))],
    attrs: { level: 1 },
  });
  screen.append(done);
  focusOn(done);
}

// The form as the person left it the last time this screen was drawn,
// until its file is sent: another screen and back finds it as it was, the
// organisation verified and the file chosen with it.
function takeTyped(form, before) {
  if (before.sent) return;
  const { recipient, options } = form;
  if (before.chosenPath) {
    form.chosenPath = before.chosenPath;
    form.picker.showChosen(before.chosenPath, { focus: false });
  }
  recipient.orgField.value = before.recipient.orgField.value;
  // The organisation the registry verified stays verified, with its words.
  const found = before.recipient.verified && before.recipient.result.firstChild;
  if (found) {
    recipient.verified = before.recipient.verified;
    recipient.result.append(found);
    tie(recipient.orgField, found, { invalid: false });
  }
  for (const key of ['policy', 'expiry', 'classification', 'description']) options[key].value = before.options[key].value;
  options.keyRef = before.options.keyRef;
  options.keyShown.textContent = keyRefLabel(options.keyRef);
  options.register.box.checked = before.options.register.box.checked;
}

// Three cards: the file, the organisation it is for, the options.
export function companySendScreen(screen, ctx) {
  const prefs = ctx.state.prefs || {};
  const form = {
    screen, ctx, chosenPath: null, recipient: recipientPart(prefs), options: optionsPart(prefs), msg: messageArea(),
  };
  const picker = inputPicker((path) => {
    form.chosenPath = path;
    picker.showChosen(path);
  }, () => {
    form.chosenPath = null;
  });
  form.picker = picker;
  ctx.onFiles = (paths) => {
    if (paths.length) picker.accept(paths[0]);
  };
  form.protect = button(TEXT.protectFile, () => protectFile(form), 'primary');
  const { orgField, checkButton, recent, result } = form.recipient;
  const { policy, expiry, classification, description, keyShown, keyButton, register } = form.options;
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
    el('div', { class: 'actions' }, form.protect),
    form.msg);
  keepTyped('send-company', form, takeTyped);
}
