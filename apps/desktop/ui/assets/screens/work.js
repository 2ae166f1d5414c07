// The opens and sends of this window, each under an id of its own. The
// screen that starts one shows its steps and its outcome while that screen
// is shown; once another screen is drawn over it (a file handed to the
// window, the page loaded again after its process ended), the work is shown
// above every screen instead, with its steps so far, its Stop and, when it
// ends, its outcome. The shell keeps the record of what runs: a page loaded
// again asks it, and so does the page whenever another file is handed to
// it. Once the page has shown an outcome it tells the shell, so that a page
// loaded later shows only what runs and what ended unseen.
import {
  api, baseName, button, el, errorPanel, listen, note, panel, shownName,
} from '../components.js';
import {
  focusOn, keepForReload, keptForReload, sayWhereTheyAre,
} from './common.js';
import { openTimeline, showStep } from './open-timeline.js';
import { openedOutcome, sentOutcome } from './outcome.js';

const TEXT = {
  opening: (name) => `Opening ${name}`,
  sending: (name) => `Sending ${name}`,
  encrypting: 'Encrypting on this computer…',
  dismiss: 'Dismiss',
};

// id -> { id, kind, path, steps, outcome, shownBy, known, dismissed, seen,
// told, node, drawn }: `known` holds what the screen that started the work
// knew beside its answer (the sender's name, the recipient's); `seen` that
// its outcome was drawn above a screen; `told` that the shell was told it
// was shown; `node` its panel above the screen and `drawn` a running open's
// timeline in it.
const works = new Map();
let slot = null;

export function newId(kind) {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return `${kind}-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// What the pages of this window knew of each work beside its answer, by
// its id, for a page loaded again while it runs or before its outcome was
// shown: the sender's or the recipient's name as the screen showed it.
function keptKnown(id) {
  const kept = keptForReload('known', {});
  const known = kept && typeof kept === 'object' ? kept[id] : null;
  return known && typeof known === 'object' ? known : {};
}

function keepKnown(id, known) {
  const kept = keptForReload('known', {});
  const all = kept && typeof kept === 'object' ? kept : {};
  if (known) all[id] = known;
  else delete all[id];
  keepForReload('known', Object.keys(all).length ? all : null);
}

// A new open or send of this page. `shownBy` answers whether the screen
// that started it still shows it.
export function startWork(kind, path, shownBy, known = {}, id = newId(kind)) {
  if (Object.keys(known).length) keepKnown(id, known);
  const work = {
    id, kind, path, steps: [], outcome: null, shownBy, known, dismissed: false, seen: false, told: false, node: null, drawn: null,
  };
  works.set(work.id, work);
  return work;
}

const shownOnItsScreen = (work) => Boolean(work.shownBy && work.shownBy());
const showsAbove = (work) => !work.dismissed && !shownOnItsScreen(work);

// The shell forgets an outcome once it is shown, or once the person let it
// go unseen (leaving an open they stopped).
function tellShown(work) {
  if (work.told || !work.outcome) return;
  keepKnown(work.id, null);
  if (work.kind === 'view') return;
  work.told = true;
  api.workShown(work.id).catch(() => {});
}

// The work's answer, as its call or the shell's event gave it first. Shown
// on its own screen, the work is done with; else it is shown above the screen.
export function endWork(work, outcome) {
  if (work.outcome) return;
  work.outcome = outcome;
  // A view that opened shows itself, in its own window.
  if (shownOnItsScreen(work) || (work.kind === 'view' && 'ok' in outcome)) work.dismissed = true;
  if (work.dismissed) {
    removePanel(work);
    tellShown(work);
  } else {
    drawWork(work, { ended: true });
  }
}

// Runs `call` with the new work's id, and ends the work with its answer,
// which it hands back (or throws) as the call did.
export async function runWork(kind, path, shownBy, call, known = {}) {
  const work = startWork(kind, path, shownBy, known);
  try {
    const result = await call(work.id);
    endWork(work, { ok: result });
    return result;
  } catch (error) {
    endWork(work, { err: error });
    throw error;
  }
}

// Leaving the open screen stops the open it shows, whose outcome the person
// then has no use for.
export function stopShownOpens() {
  for (const work of shownOpens()) {
    work.dismissed = true;
    api.cancelOpen(work.id).catch(() => {});
  }
}

// The opens still running on the screen that started them, which leaving
// that screen stops.
export function shownOpens() {
  return [...works.values()].filter((work) => work.kind !== 'send' && !work.outcome && shownOnItsScreen(work));
}

// Another screen is drawn: an outcome already shown above the one left has
// been seen there, and goes as a dismissed one does.
export function leaveScreen() {
  for (const work of works.values()) {
    if (work.seen && !work.dismissed) work.dismissed = true;
  }
}

function onProgress(payload) {
  const work = payload && works.get(payload.work);
  if (!work || work.outcome) return;
  work.steps.push(payload);
  if (shownOnItsScreen(work)) return;
  // A step goes into the panel already drawn, so that the focus on its Stop
  // stays where it is; the panel is drawn anew only when it is not there.
  if (work.drawn?.panel.isConnected) showStep(work.drawn.timeline, payload, { say: false });
  else drawWork(work);
}

// A row as the shell lists it, or as its "work-ended" event carries it.
function takeRow(row) {
  if (!row || typeof row.work !== 'string') return;
  let work = works.get(row.work);
  if (!work) {
    // Work this page did not start: the page before it did, and left what
    // it knew of it.
    work = startWork(row.kind, row.path, null, keptKnown(row.work), row.work);
  }
  if (Array.isArray(row.steps) && row.steps.length > work.steps.length) work.steps = row.steps;
  if (row.outcome && !work.outcome) endWork(work, row.outcome);
  else if (!work.outcome && showsAbove(work)) drawWork(work);
}

// Asks the shell what runs and what ended unseen.
export async function syncWorks() {
  let rows;
  try {
    rows = await api.runningWork();
  } catch {
    return;
  }
  for (const row of rows || []) takeRow(row);
}

// Listens to every work's steps and ends, then asks the shell what runs.
export async function followWorks() {
  await listen('open-progress', ({ payload }) => onProgress(payload)).catch(() => {});
  await listen('work-ended', ({ payload }) => takeRow(payload)).catch(() => {});
  await syncWorks();
}

function dismissButton(work) {
  return button(TEXT.dismiss, () => {
    work.dismissed = true;
    removePanel(work);
    focusOn(document.querySelector('.screen h1'));
  });
}

// Whether this computer is set up for a personal account, whose open has
// steps of its own.
let personalSetup = true;

function runningOpen(work) {
  const name = shownName(baseName(work.path));
  const holder = el('div', {});
  // An open the page before this one started may sign in through the browser.
  const browser = work.known.browser ?? true;
  const timeline = openTimeline(holder, { personal: personalSetup, browser, viewOnly: false, work: work.id });
  for (const step of work.steps) showStep(timeline, step, { say: false });
  const shown = panel('info', TEXT.opening(name), [timeline.list, timeline.buttons], { class: 'work' });
  work.drawn = { panel: shown, timeline };
  return shown;
}

function runningSend(work) {
  return panel('info', TEXT.sending(shownName(baseName(work.path))), [note(TEXT.encrypting)], { class: 'work' });
}

function failed(work, error) {
  const shown = errorPanel(error, [dismissButton(work)], { during: work.kind === 'send' ? null : 'open' });
  shown.classList.add('work');
  // Which file it was: the panel alone says only what went wrong.
  shown.querySelector('.panel-head').after(el('p', { class: 'small mono muted' }, work.path));
  return shown;
}

function workPanel(work) {
  if (!work.outcome) return work.kind === 'send' ? runningSend(work) : runningOpen(work);
  if (!('ok' in work.outcome)) return failed(work, work.outcome.err);
  const drawing = { actions: [dismissButton(work)], attrs: { class: 'work' } };
  if (work.kind === 'send') {
    return sentOutcome(work.outcome.ok, { ...drawing, personal: personalSetup, recipientName: work.known.recipientName });
  }
  return openedOutcome(work.outcome.ok, { ...drawing, from: work.known.from });
}

function removePanel(work) {
  if (work.node?.isConnected) work.node.remove();
  work.node = null;
  work.drawn = null;
}

// Draws one work into the slot above the screen, in its own place: the
// other panels, and a focus in them, stay as they are. An outcome that
// arrives is said where the person is, without moving them; the focus
// moves to it only from nowhere.
function drawWork(work, { ended = false } = {}) {
  if (!slot || !slot.isConnected) return;
  if (!showsAbove(work)) {
    removePanel(work);
    return;
  }
  const shown = workPanel(work);
  if (work.node?.isConnected) work.node.replaceWith(shown);
  else slot.append(shown);
  work.node = shown;
  if (!work.outcome) return;
  work.seen = true;
  tellShown(work);
  if (ended) sayWhereTheyAre(shown);
}

// Draws every work not shown on its own screen into `into`, the slot above
// the screen just drawn.
export function placeWorks(into, personal) {
  slot = into;
  personalSetup = personal;
  for (const work of works.values()) {
    work.node = null;
    work.drawn = null;
    drawWork(work);
  }
}
