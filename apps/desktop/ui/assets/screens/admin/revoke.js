// The administration's revoke tab: one file ends for everyone, named by its
// artifact ID or chosen as a .tuq file.
import {
  api, baseName, button, card, clear, describeBy, el, field, hiddenText, input, messageArea, note, renew, show, showAbout,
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
  revokedFile: (name, answer) => `Revoked ${name} (${answer}).`,
  selected: (name) => `Selected: ${name}`,
  title: 'Revoke a file',
  explained: "Nobody can open a revoked file from then on. Revoking can't recall copies that were already opened.",
  fileToRevoke: 'File to revoke',
};

export function revokeTab(into, tab) {
  const target = input({ class: 'mono', placeholder: TEXT.targetPlaceholder });
  const msg = messageArea();
  // The chosen file, said from the button that chose it: the field shows it.
  const chosen = hiddenText('');
  target.value = tab.work?.target ?? '';
  chosen.textContent = tab.work?.chosen ?? '';
  tab.keep(() => (target.value === '' ? null : { target: target.value, chosen: chosen.textContent }));
  // The request to name a file goes once one is named.
  const named = () => {
    if (trimmed(target.value) && msg.querySelector('[data-stale="unnamed"]')) showAbout(target, msg);
  };
  target.addEventListener('input', named);
  const choose = button(TEXT.chooseTuq, async () => {
    let path;
    try {
      path = await api.pick('artifact');
    } catch {
      return;
    }
    if (!path) return;
    target.value = path;
    named();
    chosen.textContent = TEXT.selected(baseName(path));
    renew(choose);
    if (!document.activeElement || document.activeElement === document.body) choose.focus();
  });
  describeBy(choose, chosen);
  const revoke = button(TEXT.revokeEllipsis, () => {
    clear(msg);
    const text = trimmed(target.value);
    if (!text) {
      showAbout(target, msg, note(TEXT.nameTarget, 'warn', { 'data-stale': 'unnamed' }));
      return;
    }
    confirmPanel(msg, TEXT.confirmTitle, TEXT.confirmText, TEXT.revoke, async () => {
      const answer = await api.revoke(text);
      // A file chosen or named by its path is named as the person knows it.
      const isFile = /[\\/]/.test(text) || text.toLowerCase().endsWith('.tuq');
      // The file revoked is done with: the field is left for the next.
      target.value = '';
      chosen.textContent = '';
      show(msg, note(isFile ? TEXT.revokedFile(baseName(text), answer) : TEXT.revoked(answer), 'ok'));
    });
  }, 'danger');
  into.append(card(TEXT.title,
    el('p', {}, TEXT.explained),
    field(TEXT.fileToRevoke, el('div', { class: 'row' }, target, choose, chosen)),
    el('div', { class: 'actions' }, revoke), msg));
}
