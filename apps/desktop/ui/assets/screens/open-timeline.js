// The steps of an open as the native side reports them: each step says its
// state in words and shape as well as colour, is said as it starts, and a
// step that waits on the network offers a way to stop.
import { api, asOutcome, button, clear, el, hiddenText, replaceContent } from '../components.js';
import { providerProblemText } from './account-forms.js';

const TEXT = {
  personalTimeline: [
    ['verifying', 'Checking the file'],
    ['signature_valid', "Sender's signature verified"],
    ['connecting', 'Connecting to the TUQ service'],
    ['checking_authorization', "Checking the sender's rules"],
    ['access_approved', 'Access approved'],
    ['decrypting', 'Decrypting on this device'],
  ],
  companyTimeline: [
    ['verifying', 'Checking the file'],
    ['signature_valid', "Sender's signature verified"],
    ['connecting', 'Connecting to the TUQ service'],
    ['authenticating', 'Signing you in', 'Finish signing in in your browser, then come back here.'],
    ['checking_authorization', "Checking you're allowed to open it"],
    ['access_approved', 'Access approved'],
    ['decrypting', 'Decrypting on this device'],
  ],
  decryptingInMemory: 'Decrypting in memory on this device',
  stepStates: {
    'is-pending': ['', ': not started'], 'is-active': ['', ': in progress'],
    'is-done': ['✓', ': done'], 'is-failed': ['✕', ': failed'], 'is-stopped': ['–', ': stopped'],
  },
  progress: 'Progress',
  signatureOf: (sender) => `Sender's signature verified (${sender})`,
  waitingFor: (sender) => `Waiting for ${sender || 'the sender'} to approve`,
  waitingHint: "They've been notified in the app and by email. You can wait here, or stop waiting and open the file again later.",
  stopWaiting: 'Stop waiting',
  stop: 'Stop',
  cancel: 'Cancel',
};

// The steps that wait on the network, where a hung service would hold the
// open: each offers a way to stop. Checking the file is one: the sender's
// keys are fetched through the service.
const WAITING_STEPS = new Set(['verifying', 'connecting', 'authenticating', 'checking_authorization']);

// A step's hint asks something of the person only while that step runs.
function stepItem({ step, label, hint }) {
  const text = el('span', { class: 'step-label' }, label);
  const hintNode = el('span', { class: 'step-hint' });
  const markNode = el('span', { class: 'step-mark', 'aria-hidden': 'true' });
  const stateNode = hiddenText('');
  // The state as a said step's description: words of their own, where
  // the list reads ": in progress" after the step's name.
  const spokenState = el('span', { hidden: true });
  const li = el('li', { class: 'is-pending' }, markNode, el('span', {}, text, stateNode, hintNode), spokenState);
  return { step, label, hint, li, text, hintNode, markNode, stateNode, spokenState, state: '' };
}

// `ended`: how the step reached ended, when the open ended there.
function markSteps(items, index, ended = null) {
  items.forEach((item, i) => {
    const state = ended && i === index ? ended
      : i < index ? 'is-done' : i === index ? 'is-active' : 'is-pending';
    if (state === item.state) return;
    item.state = state;
    item.li.className = state;
    item.markNode.textContent = TEXT.stepStates[state][0];
    item.stateNode.textContent = TEXT.stepStates[state][1];
    item.spokenState.textContent = TEXT.stepStates[state][1].replace(/^: /, '');
  });
}

// A step is said as it starts: its text, in a block made anew each time,
// takes the focus (unless the person has moved on elsewhere), named by the
// step and described by its state and hint. Its changes later are not read
// out again.
function sayStep(screen, item) {
  const active = document.activeElement;
  if (active && active !== document.body && !screen.contains(active)) return;
  const said = el('span', { 'aria-live': 'off' }, item.text, item.stateNode, item.hintNode);
  item.li.children[1].replaceWith(said);
  asOutcome(said, { role: 'status', title: item.text, parts: [item.spokenState, item.hintNode] }).focus();
}

// One stop button at a time, for this open alone; a new label replaces it,
// keeping the focus it had.
function offerStop(buttons, label, work) {
  const shown = buttons.firstChild;
  if (shown && shown.textContent === label) return;
  const hadFocus = buttons.contains(document.activeElement);
  const stop = button(label, () => api.cancelOpen(work).catch(() => {}));
  replaceContent(buttons, stop);
  if (hadFocus) stop.focus();
}

// The list of an open's steps, none started, and the row its stop button
// goes in; `current` is the step reached, `waitedForSender` whether the open
// waited for the sender's approval; `work` is the open's id, which its stop
// names. `browser`: whether a sign-in of this open goes through the browser
// (not on a development setup's test user).
export function openTimeline(screen, { personal, browser, viewOnly, work }) {
  const steps = (personal ? TEXT.personalTimeline : TEXT.companyTimeline)
    .map(([step, label, hint]) => ({ step, label, hint: browser ? hint : undefined }));
  if (viewOnly) steps[steps.length - 1].label = TEXT.decryptingInMemory;
  const items = steps.map((s) => stepItem(s));
  // A list without markers is a list to the system web view only when it says so.
  const list = el('ol', { class: 'timeline', role: 'list', 'aria-label': TEXT.progress }, items.map((i) => i.li));
  markSteps(items, -1);
  return {
    screen, items, list, buttons: el('div', { class: 'actions' }), current: -1, waitedForSender: false, work,
  };
}

// A step the native side reports: it and those before it are marked, and it
// is said unless `say` is false (steps drawn again all at once).
export function showStep(timeline, payload, { say = true } = {}) {
  const { items, buttons } = timeline;
  const name = payload.step === 'awaiting_approval' ? 'checking_authorization' : payload.step;
  const index = items.findIndex((item) => item.step === name);
  if (index < 0) return;
  timeline.current = index;
  if (payload.step === 'signature_valid' && payload.sender) {
    items[1].text.textContent = TEXT.signatureOf(payload.sender);
  }
  // A hint belongs to the step that runs (the wait's to the wait): once the
  // open goes on, it goes.
  if (payload.step !== 'awaiting_approval') {
    items.forEach((item, i) => { item.hintNode.textContent = i === index && item.hint ? item.hint : ''; });
  }
  if (payload.step === 'awaiting_approval') {
    timeline.waitedForSender = true;
    items[index].text.textContent = TEXT.waitingFor(payload.sender);
    items[index].hintNode.textContent = TEXT.waitingHint;
    offerStop(buttons, TEXT.stopWaiting, timeline.work);
  } else if (WAITING_STEPS.has(name)) {
    offerStop(buttons, TEXT.stop, timeline.work);
  } else {
    clear(buttons);
  }
  markSteps(items, index);
  if (say) sayStep(timeline.screen, items[index]);
}

// What the sign-in provider reported while the open's sign-in waits on the
// browser (an error it sent back, a code that didn't work): its words on the
// sign-in step, said as the step is, whose stop is then Cancel. The browser's
// own answer may still come, and the open goes on with it.
export function showSignInProblem(timeline, words) {
  const item = timeline.items.find((i) => i.step === 'authenticating');
  if (!item) return;
  item.hintNode.textContent = providerProblemText(words);
  offerStop(timeline.buttons, TEXT.cancel, timeline.work);
  sayStep(timeline.screen, item);
}

// The open has ended: every step done, or the one reached failed, or was
// stopped (`stopped`): a stopped step did not fail, and an open stopped
// before its first step marks none. Nor does one that the output refused
// (`output`: the folder, a name already taken) before its first step: the
// file was never checked, so its check did not fail.
export function endTimeline(timeline, failed, { stopped = false, output = false } = {}) {
  clear(timeline.buttons);
  // What a step asked of the person while it ran is no longer asked.
  timeline.items.forEach((item) => { item.hintNode.textContent = ''; });
  if (failed && (stopped || output)) {
    if (timeline.current >= 0) markSteps(timeline.items, timeline.current, stopped ? 'is-stopped' : 'is-failed');
  } else if (failed) {
    markSteps(timeline.items, timeline.current < 0 ? 0 : timeline.current, 'is-failed');
  } else {
    markSteps(timeline.items, timeline.items.length);
  }
}
