// The administration's revoke tab: one file ends for everyone, named by its
// artifact ID or chosen as a .tuq file.
import {
  api, button, card, clear, el, field, input, messageArea, note, show,
} from '../../components.js';
import { trimmed } from '../common.js';
import { confirmPanel } from './parts.js';

const TEXT = {
  targetPlaceholder: 'Artifact ID (32 hex characters)',
  chooseTuq: 'Choose .tuq…',
  revokeEllipsis: 'Revoke…',
  nameTarget: 'Enter an artifact ID or choose a .tuq file.',
  confirmTitle: 'Revoke this file?',
  confirmText: 'No one will be able to open it from now on.',
  revoke: 'Revoke',
  revoked: (answer) => `Revoked ${answer}.`,
  title: 'Revoke a file',
  explained: "Nobody can open a revoked file from then on. Revoking can't recall copies that were already opened.",
  fileToRevoke: 'File to revoke',
};

export function revokeTab(into) {
  const target = input({ class: 'mono', placeholder: TEXT.targetPlaceholder });
  const msg = messageArea();
  // The request to name a file goes once one is named.
  const named = () => {
    if (trimmed(target.value) && msg.querySelector('[data-stale="unnamed"]')) clear(msg);
  };
  target.addEventListener('input', named);
  const choose = button(TEXT.chooseTuq, async () => {
    let path;
    try {
      path = await api.pick('artifact');
    } catch {
      return;
    }
    if (path) {
      target.value = path;
      named();
    }
  });
  const revoke = button(TEXT.revokeEllipsis, () => {
    clear(msg);
    const text = trimmed(target.value);
    if (!text) {
      show(msg, note(TEXT.nameTarget, 'warn', { 'data-stale': 'unnamed' }));
      return;
    }
    confirmPanel(msg, TEXT.confirmTitle, TEXT.confirmText, TEXT.revoke, async () => {
      const answer = await api.revoke(text);
      show(msg, note(TEXT.revoked(answer), 'ok'));
    });
  }, 'danger');
  into.append(card(TEXT.title,
    el('p', {}, TEXT.explained),
    field(TEXT.fileToRevoke, el('div', { class: 'row' }, target, choose)),
    el('div', { class: 'actions' }, revoke), msg));
}
