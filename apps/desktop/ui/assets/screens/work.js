// The opens and sends of this window, each under an id of its own. The
// screen that starts one shows its steps and its outcome while that screen
// is shown; once another screen is drawn over it (a file handed to the
// window, the page loaded again after its process ended), the work is shown
// above every screen instead, with its steps so far, its Stop and, when it
// ends, its outcome, until the person dismisses it. The shell keeps the
// record of what runs: a page loaded again asks it, and so does the page
// whenever another file is handed to it.
import {
  api, baseName, button, clear, el, errorPanel, facts, listen, messageArea, mono, note, panel, say,
} from '../components.js';
import { focusOn } from './common.js';
import { openTimeline, showStep } from './open-timeline.js';
import { revealSentButton } from './send-parts.js';

const TEXT = {
  opening: (name) => `Opening ${name}`,
  sending: (name) => `Sending ${name}`,
  encrypting: 'Encrypting on this computer…',
  fileOpened: 'File opened',
  folderOpened: 'Folder opened',
  sent: 'Encrypted and ready to share',
  file: 'File',
  folder: 'Folder',
  savedTo: 'Saved to',
  dismiss: 'Dismiss',
};

// id -> { id, kind, path, steps, outcome, shownBy, dismissed, drawn }, where
// `drawn` is a running open's panel above the screen and its timeline.
const works = new Map();
let slot = null;

function newId(kind) {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return `${kind}-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// A new open or send of this page. `shownBy` answers whether the screen
// that started it still shows it.
export function startWork(kind, path, shownBy, id = newId(kind)) {
  const work = { id, kind, path, steps: [], outcome: null, shownBy, dismissed: false, drawn: null };
  works.set(work.id, work);
  return work;
}

const shownOnItsScreen = (work) => Boolean(work.shownBy && work.shownBy());

// The work's answer, as its call or the shell's event gave it first. Shown
// on its own screen, the work is done with; else it is shown above the screen.
export function endWork(work, outcome) {
  if (work.outcome) return;
  work.outcome = outcome;
  // A view that opened shows itself, in its own window.
  if (shownOnItsScreen(work) || (work.kind === 'view' && 'ok' in outcome)) work.dismissed = true;
  else drawWorks(true);
}

// Runs `call` with the new work's id, and ends the work with its answer,
// which it hands back (or throws) as the call did.
export async function runWork(kind, path, shownBy, call) {
  const work = startWork(kind, path, shownBy);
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
  for (const work of works.values()) {
    if (work.kind === 'send' || work.outcome || !shownOnItsScreen(work)) continue;
    work.dismissed = true;
    api.cancelOpen(work.id).catch(() => {});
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
  else drawWorks();
}

// A row as the shell lists it, or as its "work-ended" event carries it.
function takeRow(row) {
  if (!row || typeof row.work !== 'string') return;
  let work = works.get(row.work);
  if (!work) {
    // Work this page did not start: the page before it did.
    work = startWork(row.kind, row.path, null, row.work);
  }
  if (Array.isArray(row.steps) && row.steps.length > work.steps.length) work.steps = row.steps;
  if (row.outcome && !work.outcome) endWork(work, row.outcome);
  else if (!shownOnItsScreen(work)) drawWorks();
}

// Asks the shell what runs and what ended since it was last asked.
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
    drawWorks();
    focusOn(document.querySelector('.screen h1'));
  });
}

// Whether this computer is set up for a personal account, whose open has
// steps of its own.
let personalSetup = true;

function runningOpen(work) {
  const name = baseName(work.path);
  const holder = el('div', {});
  const timeline = openTimeline(holder, { personal: personalSetup, dev: false, viewOnly: false, work: work.id });
  for (const step of work.steps) showStep(timeline, step, { say: false });
  const shown = panel('info', TEXT.opening(name), [timeline.list, timeline.buttons], { class: 'work' });
  work.drawn = { panel: shown, timeline };
  return shown;
}

function runningSend(work) {
  return panel('info', TEXT.sending(baseName(work.path)), [note(TEXT.encrypting)], { class: 'work' });
}

function succeeded(work, item) {
  const folder = Boolean(item && item.is_folder);
  const path = String(item?.path ?? '');
  const area = messageArea();
  const reveal = revealSentButton(path, area, 'secondary');
  const title = work.kind === 'send' ? TEXT.sent : (folder ? TEXT.folderOpened : TEXT.fileOpened);
  return panel('ok', title, [
    facts([
      [folder ? TEXT.folder : TEXT.file, item?.name ?? baseName(path)],
      [TEXT.savedTo, mono(path)],
    ]),
    el('div', { class: 'actions' }, path ? reveal : null, dismissButton(work)),
    area,
  ], { role: 'status', class: 'work' });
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
  if ('ok' in work.outcome) return succeeded(work, work.outcome.ok);
  return failed(work, work.outcome.err);
}

// Draws the work not shown on its own screen into the slot above the
// screen. An outcome that arrives while the person does nothing else takes
// the focus; one typing keeps it.
export function drawWorks(ended = false, into = null, personal = null) {
  if (into) slot = into;
  if (personal !== null) personalSetup = personal;
  if (!slot || !slot.isConnected) return;
  const shown = [...works.values()].filter((w) => !w.dismissed && !shownOnItsScreen(w));
  clear(slot);
  for (const work of shown) slot.append(workPanel(work));
  // Clearing the slot let go of any focus in it, so an outcome takes the
  // focus only from nowhere.
  const active = document.activeElement;
  if (ended && (!active || active === document.body)) say(slot.querySelector('.work[role="status"], .work[role="alert"]'));
}
