// What the screens share beyond the components: the focus rules after a
// screen draws part of itself again, the row of tabs and the screen's heading.
import { asOutcome, el, focusInView, tellThere, uniqueId } from '../components.js';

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
// `parts`, when given, describe the outcome instead of its own text.
export function sayWhereTheyAre(outcome, parts = null) {
  if (!outcome?.isConnected) return;
  const active = document.activeElement;
  // Where the outcome has the focus already, it was said as it took it.
  if (active && outcome.contains(active)) return;
  if (!active || active === document.body || !active.isConnected) focusOn(outcome, parts);
  else tellThere(active, outcome, { invalid: active.getAttribute('aria-invalid') === 'true', parts });
}

// What was typed into each form in this page's life, by the form's name:
// the form's fields as last drawn, which keep their values once off the
// page. A form drawn again (Back, another screen and back, its screen drawn
// anew) takes what its last drawing held. Nothing goes into the page's
// storage: a password stays in the field it was typed into, and goes with
// the page. The shell forgets them all when the computer's setup or account
// changes, so that what one account typed never reaches another.
const typedForms = new Map();

// Keeps `fields` as the form's latest drawing and fills them from the one
// before, if any. `take(fields, before)` carries more than values, for a
// form that holds more; by default each field gets its value or tick back,
// and each plain value (not an element) is carried as it was.
export function keepTyped(name, fields, take = takeValues) {
  const before = typedForms.get(name);
  typedForms.set(name, fields);
  if (before) take(fields, before);
}

// The form is done with (saved, sent): its next drawing starts anew.
export function forgetTyped(...names) {
  for (const name of names) typedForms.delete(name);
}

export function forgetEveryTyped() {
  typedForms.clear();
}

const isField = (node) => node instanceof HTMLInputElement || node instanceof HTMLSelectElement
  || node instanceof HTMLTextAreaElement;

function takeValues(fields, before) {
  for (const [key, field] of Object.entries(fields)) {
    const was = before[key];
    if (isField(field) && isField(was)) {
      if (field.type === 'checkbox') field.checked = was.checked;
      else field.value = was.value;
    } else if (isField(field?.box) && isField(was?.box)) {
      // A `checkbox()`: its box and the row it sits in.
      field.box.checked = was.box.checked;
    } else if (key in before && (was === null || typeof was !== 'object')) {
      fields[key] = was;
    }
  }
}

// What the page loaded after this one in the same window (after its web
// process ended, or a reload) takes over: where the person was, the files
// handed to the window and not yet opened, whom an open or a send was of.
// Paths, routes and names only, never anything typed. The window's session
// storage holds them: the web view keeps it for the window across its page's
// loads and processes, and drops it with the window.
const KEPT = 'tuq.kept.';

export function keptForReload(name, fallback = null) {
  try {
    const text = window.sessionStorage.getItem(KEPT + name);
    return text === null ? fallback : JSON.parse(text);
  } catch {
    return fallback;
  }
}

export function keepForReload(name, value) {
  try {
    if (value === null || value === undefined) window.sessionStorage.removeItem(KEPT + name);
    else window.sessionStorage.setItem(KEPT + name, JSON.stringify(value));
  } catch {
    // A page without the storage keeps it for its own life only.
  }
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
