// What the administration tabs share: the question asked before a
// destructive action, the tables, and the organisation's overview they load.
import {
  api, button, clear, el, errorPanel, hiddenText, note, panel, replaceContent, runBusy, show, uniqueId,
} from '../../components.js';
import { focusOn } from '../common.js';

const TEXT = {
  working: 'Working…',
  cancel: 'Cancel',
  actions: 'Actions',
  loading: 'Loading…',
  none: '–',
};

export const dash = (list) => (list && list.length ? list.join(', ') : TEXT.none);
export const splitList = (text) => String(text).split(',').map((s) => s.trim()).filter((s) => s !== '');

// A warn panel that asks before a destructive action. It starts on Cancel,
// keeps Tab within itself, Escape cancels it, and the focus goes back to the
// control that asked (or, when an action redrew the tab, to the chosen tab).
export function confirmPanel(area, title, text, label, action) {
  const opener = document.activeElement;
  const back = () => {
    if (opener && opener !== document.body && opener.isConnected) opener.focus();
    else document.querySelector('[role="tab"][aria-selected="true"]')?.focus();
  };
  const danger = button(label, async () => {
    try {
      await runBusy(danger, TEXT.working, action);
    } catch (error) {
      show(area, errorPanel(error));
      focusOn(area.firstChild);
      return;
    }
    if (!dialog.isConnected || !dialog.contains(document.activeElement)) back();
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
    } else if (event.key === 'Tab') {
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
