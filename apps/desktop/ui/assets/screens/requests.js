// The requests screen: people waiting for the sender's approval to open a
// file, or to keep a copy of a view-only one.
import {
  api, button, card, checkbox, clear, clearAbout, el, errorPanel, formatTime, linkButton, messageArea, note,
  replaceContent, describeBy, runBusy, say, show, showAbout, shownName, small, toUiError,
} from '../components.js';
import { forgetTyped, keepTyped, screenHead } from './common.js';
import { fileTitle, isSet } from './file-records.js';

const TEXT = {
  title: 'Requests',
  lead: 'People waiting for your approval to open a file you sent.',
  loading: 'Loading…',
  noneWaiting: 'No requests waiting. When someone opens a file that needs your approval, it shows up here and you get an email.',
  checkedWith: (who) => `I checked with ${who} (by phone, in person or another channel) that it's really them.`,
  approve: 'Approve',
  tickChecked: "Tick the box to confirm you checked it's them.",
  approving: 'Approving…',
  approveWho: (who) => `Approve ${who}`,
  decline: 'Decline',
  declining: 'Declining…',
  declineWho: (who) => `Decline ${who}`,
  wantsCopy: ' wants to keep a copy of ',
  wantsOpen: ' wants to open ',
  asked: (asked, lapses) => `Asked ${asked}${lapses ? ` · the request lapses ${lapses}` : ''}`,
  copyWarning: "It's a view-only file. If you approve, they can save it as a normal file, which can then be copied and shared. You can't take that back.",
  seeFile: 'See the file',
  approved: 'Approved.',
  declined: 'Declined.',
  // An approval the service refused because the requester can no longer
  // open the file: why, by the reason their open is refused for.
  ended: {
    expired_or_revoked: "Not approved: their access to this file has ended (it was revoked or has expired), so an approval can't let them open it.",
    already_opened: "Not approved: they have already opened this one-time file, so an approval can't let them open it again.",
  },
};

// Why an approval can't take effect, or null for another failure.
function endedText(error) {
  const e = toUiError(error);
  return e.kind === 'denied' ? TEXT.ended[e.deny_reason] ?? null : null;
}

// What the requester asks, between their address and the file's name.
export const wants = (request) => (request.kind === 'share' ? TEXT.wantsCopy : TEXT.wantsOpen);

// Who asks, as names are shown: the address is the requester's own.
const requesterName = (r) => shownName(r.requester_email ?? r.requester);

// Who asks for what, of which file.
function requestSentence(r) {
  return el('p', {}, el('strong', {}, requesterName(r)), wants(r), el('strong', {}, fileTitle(r)));
}

// Heard, an answer goes as the person moves on: left above the next request,
// the answered one's words read as that request's own. It goes once the
// press or key that moved on is done, so nothing under the pointer moves
// while a button is held.
function goesOnceLeft(told) {
  const go = () => {
    told.remove();
    ['click', 'keyup'].forEach((type) => document.removeEventListener(type, go));
  };
  told.addEventListener('focusout', (event) => {
    if (told.contains(event.relatedTarget)) return;
    ['click', 'keyup'].forEach((type) => document.addEventListener(type, go));
  });
}

export function requestsScreen(screen, ctx) {
  const list = el('div', { class: 'stack' });
  screen.append(screenHead(TEXT.title, TEXT.lead), list);

  // After an answer (`answered`: what was said, the request it answered and
  // its tone) the list starts with it, said where the person is.
  async function load(answered = null) {
    replaceContent(list, note(TEXT.loading));
    let requests;
    try {
      requests = (await api.requests()) || [];
    } catch (error) {
      show(list, errorPanel(error, [], { retry: () => load() }));
      return;
    }
    ctx.refreshRequests();
    clear(list);
    if (!requests.length) {
      list.append(note(TEXT.noneWaiting));
    }
    requests.forEach((r) => list.append(requestCard(r)));
    if (answered) {
      const [words, request, tone = 'ok'] = answered;
      const done = note(words, tone);
      const what = requestSentence(request);
      const told = el('div', { class: 'answered' }, done, what);
      list.prepend(told);
      say(done, { parts: [what] });
      goesOnceLeft(told);
    }
  }

  function requestCard(r) {
    const who = requesterName(r);
    const share = r.kind === 'share';
    const area = messageArea();
    const tick = checkbox(TEXT.checkedWith(who));
    // The tick says the sender checked who asks: it stays with the request
    // across another screen and back, until the request is answered.
    const kept = `request:${r.request_id}`;
    keepTyped(kept, { tick });
    const approve = button(TEXT.approve, async () => {
      // The request to tick is the box's: the box takes the focus, so that
      // Space ticks it and Tab goes on to Approve, where a note holding the
      // focus would leave Shift+Tab to the file's page before it.
      if (!tick.box.checked) {
        showAbout(tick.box, area, note(TEXT.tickChecked, 'warn'));
        return;
      }
      clearAbout(area, tick.box);
      try {
        await runBusy(approve, TEXT.approving, () => api.approve(r.request_id));
        forgetTyped(kept);
        await load([TEXT.approved, r]);
      } catch (error) {
        // The request waits for nothing any more: the list read again no
        // longer holds it, and starts with why it wasn't approved.
        const ended = endedText(error);
        if (!ended) {
          show(area, errorPanel(error));
          return;
        }
        forgetTyped(kept);
        await load([ended, r, 'warn']);
      }
    }, 'primary', { 'aria-label': TEXT.approveWho(who) });
    const decline = button(TEXT.decline, async () => {
      clear(area);
      try {
        await runBusy(decline, TEXT.declining, () => api.decline(r.request_id));
        forgetTyped(kept);
        await load([TEXT.declined, r]);
      } catch (error) {
        show(area, errorPanel(error));
      }
    }, 'secondary', { 'aria-label': TEXT.declineWho(who) });
    // Each control says which request it answers: one person's two requests
    // differ by their file alone.
    const asks = requestSentence(r);
    [tick.box, approve, decline].forEach((control) => describeBy(control, asks));
    return card(null,
      asks,
      small(TEXT.asked(formatTime(r.requested_at), isSet(r.expires_at) ? formatTime(r.expires_at) : null)),
      share ? small(TEXT.copyWarning) : null,
      tick.row,
      el('div', { class: 'actions' }, approve, decline, linkButton(TEXT.seeFile, () => ctx.go('file', r.artifact_id))),
      area);
  }

  load();
}
