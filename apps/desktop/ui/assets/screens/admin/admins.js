// The administration's administrators tab: who manages the organisation,
// and adding or removing one.
import {
  api, button, card, el, errorPanel, field, formatTime, input, linkButton, messageArea, mono, runBusy, show, showAbout,
  shownName, small, toUiError,
} from '../../components.js';
import { trimmed } from '../common.js';
import {
  confirmArea as questionArea, confirmedResult, confirmPanel, table, withOverview,
} from './parts.js';

const TEXT = {
  you: ' (you)',
  remove: 'Remove',
  removeTitle: (subject) => `Remove ${subject}?`,
  removeText: 'They can no longer manage your organization in TUQ.',
  removeSubject: (subject) => `Remove ${subject}`,
  removed: (subject) => `${subject} is no longer an administrator.`,
  added: (subject) => `${subject} is now an administrator.`,
  lastAdministrator: 'last administrator',
  subjectPlaceholder: 'their user ID at your company sign-in',
  addAdministrator: 'Add administrator',
  adding: 'Adding…',
  administrators: 'Administrators',
  headers: ['User ID', 'Added', ''],
  addAnAdministrator: 'Add an administrator',
  useSubject: 'Use the user ID (sub) your company sign-in gives them; they can see it on their own Admin page after signing in.',
};

export function adminsTab(into, tab) {
  return withOverview(into, (area, status) => {
    const admins = status.org.admins || [];
    const confirmArea = questionArea();
    const rows = admins.map((a) => {
      // The user ID is the company sign-in's, shown as names are: nothing in
      // it hides or reverses the words around it.
      const shown = shownName(a.subject);
      return el('tr', {},
        el('td', {}, mono(shown), tab.claims && a.subject === tab.claims.sub ? TEXT.you : ''),
        el('td', {}, formatTime(a.added_at)),
        el('td', {}, admins.length > 1
          ? linkButton(TEXT.remove, () => confirmPanel(confirmArea, TEXT.removeTitle(shown),
            TEXT.removeText, TEXT.remove, async () => {
              await api.removeAdmin(a.subject);
              tab.redraw(confirmedResult(TEXT.removed(shown)));
            }), { 'aria-label': TEXT.removeSubject(shown) })
          : el('span', { class: 'small muted' }, TEXT.lastAdministrator)));
    });
    const subject = input({ placeholder: TEXT.subjectPlaceholder });
    subject.value = tab.work?.subject ?? '';
    tab.keep(() => (subject.value === '' ? null : { subject: subject.value }));
    const msg = messageArea();
    const add = button(TEXT.addAdministrator, async () => {
      showAbout(subject, msg);
      const added = trimmed(subject.value);
      try {
        await runBusy(add, TEXT.adding, () => api.addAdmin(added));
        // The list with the new administrator in it says who was added; the
        // user ID typed is used up.
        subject.value = '';
        tab.redraw(confirmedResult(TEXT.added(shownName(added))));
      } catch (error) {
        // What the service refused is the user ID: it is mended in its field.
        if (toUiError(error).kind === 'invalid') showAbout(subject, msg, errorPanel(error));
        else show(msg, errorPanel(error));
      }
    }, 'primary');
    subject.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing || add.disabled) return;
      event.preventDefault();
      add.click();
    });
    area.append(card(TEXT.administrators,
      table(TEXT.headers, rows), confirmArea,
      field(TEXT.addAnAdministrator, el('div', { class: 'row' }, subject, add)),
      msg,
      small(TEXT.useSubject)));
  });
}
