// The administration's keys tab: the organisation's registered keys, this
// computer's signing key, and the rotation of the key agent's encryption key.
import {
  api, badge, baseName, button, card, clear, el, errorPanel, formatTime, linkButton, messageArea, mono, note, revealLabel,
  runBusy, show, shownName, statusPill,
} from '../../components.js';
import {
  confirmArea as questionArea, confirmedResult, confirmPanel, table, withOverview,
} from './parts.js';

const TEXT = {
  kinds: {
    'ed25519-mldsa87-slhdsa': 'Signing (maximum, TUQ-2)',
    'mlkem1024-p384': 'Encryption (maximum, TUQ-2)',
    'ed25519-mldsa65': 'Signing (post-quantum, older files)',
    xwing: 'Encryption (post-quantum, older files)',
    ed25519: 'Signing (classical, older files)',
    x25519: 'Encryption (classical, older files)',
  },
  retire: 'Retire',
  retireTitle: 'Retire this key?',
  retireText: 'It stops being used for new files but still works for existing ones.',
  retireKey: (id) => `Retire key ${id}`,
  retired: (id) => `Key ${id}… is retired.`,
  revoke: 'Revoke',
  revokeTitle: 'Revoke this key?',
  revokeText: "Use this if the key may be compromised. Files that depend on it are refused from now on. This can't be undone.",
  revokeKey: (id) => `Revoke key ${id}`,
  revoked: (id) => `Key ${id}… is revoked.`,
  shortId: (id) => `${id}…`,
  thisComputer: 'this computer',
  onAgent: 'on key agent',
  notOnAgent: 'not on key agent',
  signsWith: (id) => `This computer signs with ${id}… from its keychain.`,
  signsWithFile: (id, file) => `This computer signs with ${id}… from the key file ${file}.`,
  keyProblem: (problem) => `This computer's signing key can't be used: ${problem}`,
  noSigningKey: "This computer has no signing key yet.",
  createSigningKey: 'Create a new signing key',
  creating: 'Creating…',
  registerOther: "Register another sender's key…",
  createEncryptionKey: 'Create a new encryption key…',
  encryptionCard: 'Encryption key (receiving)',
  rotateExplained: 'Rotate the encryption key your key agent uses to receive files. Older keys stay on the agent for files already sent.',
  activate: 'Activate',
  checkingAgent: 'Checking the key agent…',
  writtenTo: (id) => `New key ${id}… was written to:`,
  activationSteps: [
    "Copy this file to the key agent server (owner-only, e.g. chmod 600) and add it to the agent's kem_keys.",
    'Restart the key agent.',
    'Activate it here. The app checks that the agent has it first.',
    'Delete the copy on this computer.',
  ],
  discard: 'Discard',
  registeredKeys: 'Registered keys',
  headers: ['Kind', 'Key ID', 'Status', 'Added', ''],
  signingCard: 'Signing keys (sending)',
  sendersExplained: "Each sender's computer has its own key. A sender who doesn't administer TUQ sends you the public key file (.sign.pub) of their key to register here.",
};

const atSigningKey = (pane) => pane.querySelector('[data-focus="signing-key"]');
const atEncryptionKey = (pane) => pane.querySelector('[data-focus="encryption-key"]');

// A change of a key's status, asked first in the table's question area.
function statusButton(tab, confirmArea, key, [label, title, text, ariaLabel, done], status) {
  const id = shownName(String(key.key_id).slice(0, 16));
  return button(label, () => confirmPanel(confirmArea, title, text, label, async () => {
    await api.setKeyStatus(key.key_id, status);
    tab.redraw(confirmedResult(done(id)));
  }), 'secondary', { 'aria-label': ariaLabel(id) });
}

function keyRow(tab, status, agentKeys, confirmArea, key) {
  const encryption = !String(key.kind).startsWith('ed25519');
  const actions = [
    key.status === 'active'
      ? statusButton(tab, confirmArea, key, [TEXT.retire, TEXT.retireTitle, TEXT.retireText, TEXT.retireKey, TEXT.retired], 'retired')
      : null,
    key.status !== 'revoked'
      ? statusButton(tab, confirmArea, key, [TEXT.revoke, TEXT.revokeTitle, TEXT.revokeText, TEXT.revokeKey, TEXT.revoked], 'revoked')
      : null,
  ].filter(Boolean);
  return el('tr', {},
    // A kind, ID or status the page doesn't know is the service's, shown as names are.
    el('td', {}, TEXT.kinds[key.kind] ?? shownName(key.kind)),
    el('td', {}, mono(TEXT.shortId(shownName(String(key.key_id).slice(0, 16))), 'small')),
    el('td', {}, statusPill(key.status, shownName(key.status)),
      key.key_id === status.this_computer_key ? badge(TEXT.thisComputer, 'ok') : null,
      encryption && key.status !== 'revoked'
        ? (agentKeys.has(key.key_id) ? badge(TEXT.onAgent, 'ok') : badge(TEXT.notOnAgent, 'warn')) : null),
    el('td', {}, formatTime(key.created_at)),
    el('td', {}, el('div', { class: 'row' }, actions)));
}

// The key chosen is in the keychain ("keychain:…") or in a key file, any
// other reference: the note names where it is.
function signingNote(status, keyRef) {
  if (status.this_computer_key) {
    const id = String(status.this_computer_key).slice(0, 12);
    const inFile = typeof keyRef === 'string' && keyRef !== '' && !keyRef.startsWith('keychain:');
    return note(inFile ? TEXT.signsWithFile(id, baseName(keyRef)) : TEXT.signsWith(id), 'ok');
  }
  if (status.signing_key_problem) return note(TEXT.keyProblem(status.signing_key_problem), 'warn');
  return note(TEXT.noSigningKey);
}

function signingCard(tab, status) {
  const { ctx } = tab;
  const signMsg = messageArea();
  const signNote = signingNote(status, ctx.state?.prefs?.signing_key);
  signNote.dataset.focus = 'signing-key';
  const create = button(TEXT.createSigningKey, async () => {
    clear(signMsg);
    try {
      await runBusy(create, TEXT.creating, () => api.createSigningKey());
      await ctx.refreshState();
      tab.redraw(atSigningKey);
    } catch (error) {
      show(signMsg, errorPanel(error));
    }
  }, 'primary');
  const registerOther = button(TEXT.registerOther, async () => {
    clear(signMsg);
    try {
      const answer = await api.registerSigningPublic();
      if (answer !== null && answer !== undefined) tab.redraw((pane) => pane.querySelector('.card'));
    } catch (error) {
      show(signMsg, errorPanel(error));
    }
  });
  return card(TEXT.signingCard, signNote,
    el('p', { class: 'muted' }, TEXT.sendersExplained),
    el('div', { class: 'actions' }, create, registerOther), signMsg);
}

function newEncryptionCard(tab, encMsg) {
  const make = button(TEXT.createEncryptionKey, async () => {
    clear(encMsg);
    try {
      const answer = await api.exportEncryptionKey();
      if (answer === null || answer === undefined) return;
      await tab.ctx.refreshState();
      tab.redraw(atEncryptionKey);
    } catch (error) {
      show(encMsg, errorPanel(error));
    }
  });
  return card(TEXT.encryptionCard,
    el('p', {}, TEXT.rotateExplained),
    el('div', { class: 'actions' }, make), encMsg);
}

// A new key written to a file here waits until the agent has it.
function pendingEncryptionCard(tab, encMsg, pending) {
  const { ctx } = tab;
  const activate = button(TEXT.activate, async () => {
    clear(encMsg);
    try {
      await runBusy(activate, TEXT.checkingAgent, () => api.activateEncryptionKey());
      await ctx.refreshState();
      tab.redraw(atEncryptionKey);
    } catch (error) {
      show(encMsg, errorPanel(error));
    }
  }, 'primary');
  return card(TEXT.encryptionCard,
    el('p', {}, TEXT.writtenTo(String(pending.key_id).slice(0, 12))),
    el('p', { class: 'small mono' }, pending.secret_file),
    el('ol', { class: 'steps' }, TEXT.activationSteps.map((step) => el('li', {}, step))),
    el('div', { class: 'actions' }, activate,
      button(revealLabel(), () => api.reveal(pending.secret_file).catch(() => {})),
      linkButton(TEXT.discard, async () => {
        try {
          await api.discardPendingEncryptionKey();
        } catch {
          // Nothing to undo.
        }
        await ctx.refreshState();
        tab.redraw(atEncryptionKey);
      })),
    encMsg);
}

export function keysTab(into, tab) {
  return withOverview(into, (area, status) => {
    const agentKeys = new Set(status.agent?.key_ids || []);
    const confirmArea = questionArea();
    const rows = (status.org.keys || []).map((key) => keyRow(tab, status, agentKeys, confirmArea, key));
    const pending = status.pending_encryption_key;
    const encMsg = messageArea();
    const encCard = pending ? pendingEncryptionCard(tab, encMsg, pending) : newEncryptionCard(tab, encMsg);
    encCard.dataset.focus = 'encryption-key';
    area.append(
      card(TEXT.registeredKeys, table(TEXT.headers, rows), confirmArea),
      signingCard(tab, status),
      encCard);
  });
}
