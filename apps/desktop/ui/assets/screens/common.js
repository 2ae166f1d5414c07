// What the screens share beyond the components: the focus rules after a
// screen draws part of itself again, the row of tabs and the screen's heading.
import { asOutcome, el, focusInView, tie, uniqueId } from '../components.js';

export const nowSeconds = () => Math.floor(Date.now() / 1000);
export const trimmed = (value) => String(value ?? '').trim();
export const orNull = (value) => (trimmed(value) === '' ? null : trimmed(value));

const CONTROL = 'button, input, select, textarea, a[href], summary, [tabindex]';

// Moves the focus into a part of a screen that was just drawn again or
// replaced, so that the next Tab goes on from there rather than from the top,
// and so that a screen reader says where the person is: a control takes the
// focus itself; a heading gives it to the block it heads, and any other
// block takes it, each as an outcome named by its title and described by its
// text (`asOutcome`; `parts` names what describes it instead). Nothing
// happens once the node has left the page.
export function focusOn(node, parts = null) {
  if (!node || !node.isConnected) return;
  const outcome = node.matches('[tabindex="-1"][aria-labelledby]');
  if ((node.matches(CONTROL) && !outcome) || (outcome && !parts)) {
    focusInView(node);
    return;
  }
  const heading = node.matches('h1, h2, h3') ? node : null;
  const block = heading ? heading.closest('.panel') || heading.parentElement : node;
  focusInView(asOutcome(block, { title: heading, parts }));
}

// An outcome that arrives while the person is elsewhere (work that ended
// above the screen, a new request) is said where they are, without moving
// them: the focused control, whatever it is, is described by it and given
// to the screen reader anew, which says it with the outcome. Only from
// nowhere does the focus move to the outcome itself.
export function sayWhereTheyAre(outcome) {
  if (!outcome?.isConnected) return;
  const active = document.activeElement;
  if (!active || active === document.body || !active.isConnected) focusOn(outcome);
  else tie(active, outcome, { invalid: active.getAttribute('aria-invalid') === 'true' });
}

// Gives the focus to the first field of a form that has just opened.
export function focusFirstField(form) {
  const first = form?.querySelector('input:not([type="hidden"]):not(:disabled), select:not(:disabled), textarea:not(:disabled)');
  if (first) first.focus({ preventScroll: true });
  else focusOn(form);
}

// A row of tabs with their panel: the tabs take one Tab stop, the arrow keys,
// Home and End move between them and choose the tab they reach. Only the
// chosen tab controls the panel: the system web view reports every tab that
// controls the panel holding the focus as selected, so six tabs naming the one
// panel would all be read as selected while the person works in it.
export function tabList(label, tabs, current, choose) {
  const panelId = uniqueId('tabpanel');
  const row = el('div', { class: 'tabs', role: 'tablist', 'aria-label': label });
  const buttons = tabs.map(([name, text]) => el('button', {
    type: 'button', role: 'tab', id: uniqueId('tab'), class: `tab${current === name ? ' is-current' : ''}`,
    'aria-selected': current === name ? 'true' : 'false', 'aria-controls': current === name ? panelId : null,
    tabindex: current === name ? '0' : '-1', 'data-tab': name,
    onclick: () => choose(name),
  }, text));
  row.append(...buttons);
  row.addEventListener('keydown', (event) => {
    const at = buttons.indexOf(document.activeElement);
    if (at < 0) return;
    const moves = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: buttons.length - 1 };
    if (!(event.key in moves)) return;
    event.preventDefault();
    const next = (moves[event.key] + buttons.length) % buttons.length;
    choose(tabs[next][0]);
  });
  const selected = buttons.find((b) => b.dataset.tab === current) || buttons[0];
  const tabPanel = el('div', { role: 'tabpanel', id: panelId, 'aria-labelledby': selected?.id });
  return { row, panel: tabPanel, selected };
}

export function screenHead(title, lead) {
  return el('div', { class: 'head' }, el('h1', {}, title), lead ? el('p', { class: 'lead' }, lead) : null);
}
