// The administration's keys tab: the organisation's registered keys, this
// computer's signing key, and the rotation of the key agent's encryption key.
import {
  api, badge, button, card, clear, el, errorPanel, formatTime, linkButton, messageArea, mono, note, revealLabel,
  runBusy, show, statusPill,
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

export function keysTab(into, tab) {
  const { ctx } = tab;
  return withOverview(into, (area, status) => {
    const org = status.org;
    const agentKeys = new Set(status.agent?.key_ids || []);
    const confirmArea = questionArea();
    const rows = (org.keys || []).map((key) => {
      const encryption = !String(key.kind).startsWith('ed25519');
      const actions = [];
      if (key.status === 'active') {
        actions.push(button(TEXT.retire, () => confirmPanel(confirmArea, TEXT.retireTitle,
          TEXT.retireText, TEXT.retire, async () => {
            await api.setKeyStatus(key.key_id, 'retired');
            tab.redraw(confirmedResult(TEXT.retired(String(key.key_id).slice(0, 16))));
          }), 'secondary', { 'aria-label': TEXT.retireKey(String(key.key_id).slice(0, 16)) }));
      }
      if (key.status !== 'revoked') {
        actions.push(button(TEXT.revoke, () => confirmPanel(confirmArea, TEXT.revokeTitle,
          TEXT.revokeText, TEXT.revoke, async () => {
            await api.setKeyStatus(key.key_id, 'revoked');
            tab.redraw(confirmedResult(TEXT.revoked(String(key.key_id).slice(0, 16))));
          }), 'secondary', { 'aria-label': TEXT.revokeKey(String(key.key_id).slice(0, 16)) }));
      }
      return el('tr', {},
        el('td', {}, TEXT.kinds[key.kind] ?? key.kind),
        el('td', {}, mono(TEXT.shortId(String(key.key_id).slice(0, 16)), 'small')),
        el('td', {}, statusPill(key.status, key.status),
          key.key_id === status.this_computer_key ? badge(TEXT.thisComputer, 'ok') : null,
          encryption && key.status !== 'revoked'
            ? (agentKeys.has(key.key_id) ? badge(TEXT.onAgent, 'ok') : badge(TEXT.notOnAgent, 'warn')) : null),
        el('td', {}, formatTime(key.created_at)),
        el('td', {}, el('div', { class: 'row' }, actions)));
    });

    const signMsg = messageArea();
    let signNote;
    if (status.this_computer_key) signNote = note(TEXT.signsWith(String(status.this_computer_key).slice(0, 12)), 'ok');
    else if (status.signing_key_problem) signNote = note(TEXT.keyProblem(status.signing_key_problem), 'warn');
    else signNote = note(TEXT.noSigningKey);
    signNote.dataset.focus = 'signing-key';
    const atSigningKey = (pane) => pane.querySelector('[data-focus="signing-key"]');
    const atEncryptionKey = (pane) => pane.querySelector('[data-focus="encryption-key"]');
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

    const encMsg = messageArea();
    const pending = status.pending_encryption_key;
    let encCard;
    if (!pending) {
      const make = button(TEXT.createEncryptionKey, async () => {
        clear(encMsg);
        try {
          const answer = await api.exportEncryptionKey();
          if (answer === null || answer === undefined) return;
          await ctx.refreshState();
          tab.redraw(atEncryptionKey);
        } catch (error) {
          show(encMsg, errorPanel(error));
        }
      });
      encCard = card(TEXT.encryptionCard,
        el('p', {}, TEXT.rotateExplained),
        el('div', { class: 'actions' }, make), encMsg);
    } else {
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
      encCard = card(TEXT.encryptionCard,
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
    encCard.dataset.focus = 'encryption-key';

    area.append(
      card(TEXT.registeredKeys, table(TEXT.headers, rows), confirmArea),
      card(TEXT.signingCard, signNote,
        el('p', { class: 'muted' }, TEXT.sendersExplained),
        el('div', { class: 'actions' }, create, registerOther), signMsg),
      encCard);
  });
}
