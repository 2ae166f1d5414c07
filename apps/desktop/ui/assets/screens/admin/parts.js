// What the administration tabs share: the question asked before a
// destructive action, the tables, and the organisation's overview they load.
import {
  api, button, clear, el, errorPanel, focusInView, hiddenText, isTabKey, note, panel, replaceContent, runBusy, show, shownName,
  uniqueId,
} from '../../components.js';
import { focusOn } from '../common.js';

const TEXT = {
  working: 'Working…',
  cancel: 'Cancel',
  actions: 'Actions',
  loading: 'Loading…',
  none: '–',
};

// A list the service keeps (groups, user IDs, sign-in strengths), each shown
// as names are.
export const dash = (list) => (list && list.length ? list.map(shownName).join(', ') : TEXT.none);
export const splitList = (text) => String(text).split(',').map((s) => s.trim()).filter((s) => s !== '');

// Where a tab asks before a destructive action, and where the redrawn tab
// then says what the action did.
export const confirmArea = () => el('div', { 'data-confirm-area': '' });

// For a confirmed action that draws the tab again: the new drawing shows
// `text` where the question was, and that result takes the focus, so that
// the person hears what was done rather than the name of a tab.
export const confirmedResult = (text) => (pane) => {
  const area = pane.querySelector('[data-confirm-area]');
  if (!area) return null;
  const result = note(text, 'ok');
  replaceContent(area, result);
  return result;
};

// A warn panel that asks before a destructive action. It starts on Cancel,
// keeps Tab within itself and Escape cancels it. Cancelled, the focus goes
// back to the control that asked (or, when that is gone, to the chosen tab);
// done, it stays on the result the action showed in the panel's place.
export function confirmPanel(area, title, text, label, action) {
  const opener = document.activeElement;
  const back = () => {
    const to = opener && opener !== document.body && opener.isConnected
      ? opener : document.querySelector('[role="tab"][aria-selected="true"]');
    if (to) focusInView(to);
  };
  const danger = button(label, async () => {
    try {
      await runBusy(danger, TEXT.working, action);
    } catch (error) {
      show(area, errorPanel(error));
      focusOn(area.firstChild);
      return;
    }
    // An action that showed its result, or drew the tab again, replaced
    // the panel; one that showed nothing leaves the question to go.
    if (dialog.isConnected) {
      clear(area);
      back();
    }
  }, 'danger');
  const cancel = button(TEXT.cancel, () => {
    clear(area);
    back();
  });
  const textNode = el('p', { id: uniqueId('text') }, text);
  const dialog = panel('warn', title, [textNode, el('div', { class: 'actions' }, danger, cancel)], {
    role: 'alertdialog', 'aria-describedby': textNode.id,
  });
  dialog.setAttribute('aria-labelledby', dialog.querySelector('h3').id);
  dialog.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      cancel.click();
    } else if (isTabKey(event)) {
      const stops = [danger, cancel].filter((b) => !b.disabled);
      if (!stops.length) return;
      const at = stops.indexOf(document.activeElement);
      event.preventDefault();
      const next = at < 0 ? 0 : (at + (event.shiftKey ? -1 : 1) + stops.length) % stops.length;
      stops[next].focus();
    }
  });
  show(area, dialog);
  cancel.focus();
}

// A table; an empty header says "Actions" to assistive technology.
export function table(headers, rows) {
  return el('div', { class: 'table-wrap' }, el('table', { class: 'table' },
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', { scope: 'col' }, h === '' ? hiddenText(TEXT.actions) : h)))),
    el('tbody', {}, rows)));
}

export async function withOverview(into, drawer) {
  replaceContent(into, note(TEXT.loading));
  let status;
  try {
    status = await api.adminOverview();
  } catch (error) {
    show(into, errorPanel(error, [], { retry: () => withOverview(into, drawer) }));
    return;
  }
  clear(into);
  drawer(into, status);
}
