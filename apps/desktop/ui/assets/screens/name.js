// Shown by the shell, alone, while a personal account has no name.
import {
  api, brandLockup, button, card, clearAbout, el, errorPanel, field, input, messageArea, note, runBusy, show,
  showAbout, small,
} from '../components.js';
import { trimmed } from './common.js';

const TEXT = {
  enterName: 'Enter your first and last name.',
  continue: 'Continue',
  saving: 'Saving…',
  title: "What's your name?",
  whoSeesIt: ['People you send files to see it next to your email address, ', ', so they know the file is from you.'],
  firstName: 'First name',
  lastName: 'Last name',
  realName: "Use your real name. It can't be changed later.",
};

export function nameScreen(column, ctx, onDone) {
  const area = messageArea();
  const first = input({ autocomplete: 'given-name', maxlength: 64 });
  const last = input({ autocomplete: 'family-name', maxlength: 64 });
  const go = button(TEXT.continue, async () => {
    clearAbout(area, first, last);
    if (trimmed(first.value) === '' || trimmed(last.value) === '') {
      showAbout(trimmed(first.value) === '' ? first : last, area, note(TEXT.enterName, 'warn'));
      return;
    }
    try {
      await runBusy(go, TEXT.saving, () => api.setAccountName(first.value, last.value));
      onDone();
    } catch (error) {
      show(area, errorPanel(error));
    }
  }, 'primary');
  for (const f of [first, last]) {
    f.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        go.click();
      }
    });
  }
  // The screen is shown alone: its card's title is the page's title.
  const nameCard = card(null,
    el('h1', { class: 'card-title' }, TEXT.title),
    el('p', {}, TEXT.whoSeesIt[0], el('strong', {}, ctx.state.email ?? ''), TEXT.whoSeesIt[1]),
    el('div', { class: 'grid2' }, field(TEXT.firstName, first), field(TEXT.lastName, last)),
    small(TEXT.realName),
    el('div', { class: 'actions' }, go),
    area);
  column.append(el('div', { class: 'lockup-centre' }, brandLockup()), nameCard);
  first.focus();
}
