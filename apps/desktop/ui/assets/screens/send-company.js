// The company send screen: a file or folder protected for one verified
// organisation under that organisation's policy, signed with this one's key.
import {
  api, baseName, button, card, checkbox, clear, dropZone, el, facts, field, formatTime, input,
  messageArea, mono, note, panel, runBusy, select, show, toUiError, toneIcon,
} from '../components.js';
import { focusOn, orNull, screenHead, trimmed } from './common.js';
import { expiryFrom, expirySelect, inputPicker, revealSentButton, sendErrorPanel, yesNo } from './send-parts.js';

const TEXT = {
  orgExpiry: ['1 day', '7 days', '30 days', '90 days', 'Never'],
  noClassification: 'None',
  checking: 'Checking…',
  missingFile: 'choose a file or folder',
  toContinue: (missing) => `To continue, ${missing.join(', ')}.`,
  file: 'File',
  for: 'For',
  protection: 'Protection',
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

export function companySendScreen(screen, ctx) {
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
  const result = messageArea();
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
      const e = toUiError(error);
      show(result, note(e.kind === 'unavailable'
        ? TEXT.serviceUnreachable(e.host)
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
        show(msg, sendErrorPanel(error, attempt.input, (output) => send({ ...attempt, output }), TEXT.protecting));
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
        revealSentButton(sent.path, area),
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
