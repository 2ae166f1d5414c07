// The administration's audit tab: the service's tamper-evident record of
// events, a page at a time, and its export.
import {
  api, button, card, clear, el, errorPanel, field, formatTime, input, linkButton, messageArea, mono, namedChoice, note,
  replaceContent, revealLabel, runBusy, show, showAbout, shownName, suggestionsFor, toneIcon,
} from '../../components.js';

const TEXT = {
  allEvents: 'All events',
  loadOlder: 'Load older',
  loading: 'Loading…',
  chainVerified: 'Tamper-evident hash chain verified for the records shown.',
  chainBroken: 'The hash chain did NOT verify. Contact TUQ support.',
  none: '–',
  shortId: (id) => `${id}…`,
  exportCsv: 'Export CSV…',
  exporting: 'Exporting…',
  saved: (count) => `Saved ${count} ${count === 1 ? 'record' : 'records'}. `,
  auditTrail: 'Audit trail',
  show: 'Show',
  headers: ['#', 'When', 'Event', 'Who', 'File', 'Details'],
  noEvents: 'The audit trail has no events yet.',
  noneMatch: (event) => `Nothing matches: the audit trail has no ${event} events.`,
  noSuchEvent: (typed) => `No event is called "${typed}": choose one from the list.`,
  found: (count, event, more) => `${count} ${event ? `${event} ` : ''}${count === 1 ? 'event' : 'events'} shown`
    + `${more ? ', and older ones under Load older' : ''}.`,
};

const AUDIT_EVENTS = ['decryption_authorized', 'authorization_failure', 'authentication_failure', 'artifact_revoked',
  'revoked_artifact_access', 'key_changed', 'policy_changed', 'admin_added', 'admin_removed', 'org_changed',
  'signature_failure', 'replay_detected', 'suspicious_repeated_attempts'];
const AUDIT_PAGE = 200;

const eventText = (event) => String(event ?? '').replaceAll('_', ' ');
const FILTER_CHOICES = [['', TEXT.allEvents], ...AUDIT_EVENTS.map((e) => [e, eventText(e)])];

// The event a filter's text names: one whose name it is, or failing that
// (`prefix`) begins; all events for no text; null for none.
function namedEvent(text, prefix) {
  if (!text.trim()) return '';
  return namedChoice(FILTER_CHOICES, text, prefix)?.[0] ?? null;
}

// The event filter is a text field with the events as its suggestions: the
// screen reader lets the person type into a field, where a choice list
// reached by Tab would take the letters typed as its own keys. A name typed
// whole, or picked from the suggestions, is taken at once; a beginning is
// completed when the person presses Enter or leaves the field. `chosen` gets
// the event (empty for all events) or null for a text that names none.
function eventFilter(chosen) {
  const filter = input({ list: suggestionsFor(FILTER_CHOICES.map(([, label]) => label)).id, value: TEXT.allEvents });
  let taken = '';
  const take = (event) => {
    if (event === null) {
      chosen(null);
      return;
    }
    if (event === taken) return;
    taken = event;
    chosen(event);
  };
  const commit = () => {
    const event = namedEvent(filter.value, true);
    if (event !== null) filter.value = FILTER_CHOICES.find(([e]) => e === event)[1];
    take(event);
  };
  filter.addEventListener('input', () => {
    const event = namedEvent(filter.value, false);
    if (event !== null && filter.value.trim() !== '') take(event);
  });
  filter.addEventListener('change', commit);
  filter.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    commit();
  });
  // What the field holds is chosen whole, so that what is typed replaces it.
  filter.addEventListener('focus', () => filter.select());
  return { filter, value: () => taken };
}

export function auditTab(into) {
  const { filter, value } = eventFilter((event) => {
    if (event === null) {
      showAbout(filter, emptyArea, note(TEXT.noSuchEvent(filter.value.trim()), 'warn'));
      return;
    }
    beforeSeq = null;
    chainValid = true;
    clear(body);
    loadPage(false, true);
  });
  const exportMsg = messageArea();
  const chainArea = el('div', { 'aria-live': 'polite' });
  const body = el('tbody', {});
  const emptyArea = el('div', {});
  const older = button(TEXT.loadOlder, () => loadPage(true));
  let beforeSeq = null;
  let chainValid = true;

  // A first page with nothing in it says so. After the person chose the
  // filter, what it found is said from the filter, which keeps the focus and
  // is given to the screen reader anew with the event's name as completed.
  function showNothing(count, filtered) {
    const found = filtered ? note(TEXT.found(count, eventText(value()), count >= AUDIT_PAGE)) : null;
    const shown = count === 0 ? note(value() === '' ? TEXT.noEvents : TEXT.noneMatch(eventText(value()))) : found;
    if (filtered) showAbout(filter, emptyArea, shown);
    else replaceContent(emptyArea, shown);
  }

  // `filtered`: the page is the first after the filter changed.
  async function loadPage(fromButton, filtered = false) {
    const action = () => api.auditPage(AUDIT_PAGE, beforeSeq, value() === '' ? null : value());
    let page;
    try {
      page = fromButton ? await runBusy(older, TEXT.loading, action) : await action();
    } catch (error) {
      if (filtered) showAbout(filter, emptyArea, null);
      show(chainArea, errorPanel(error, [], { retry: () => loadPage(fromButton) }));
      return;
    }
    const entries = page.entries || [];
    chainValid = chainValid && Boolean(page.chain_valid);
    show(chainArea, chainValid
      ? note(TEXT.chainVerified, 'ok')
      : note(TEXT.chainBroken, 'stop'));
    // An entry's words are the service's and its actor's, shown as names are.
    for (const entry of entries) {
      body.append(el('tr', {},
        el('td', {}, String(entry.seq)),
        el('td', {}, formatTime(entry.at)),
        el('td', {}, shownName(eventText(entry.event))),
        el('td', {}, entry.subject ? shownName(entry.subject) : TEXT.none),
        el('td', {}, entry.artifact_id ? mono(TEXT.shortId(shownName(String(entry.artifact_id).slice(0, 12)))) : TEXT.none),
        el('td', {}, shownName(entry.reason || ''))));
    }
    if (beforeSeq === null) showNothing(entries.length, filtered);
    if (entries.length) beforeSeq = entries[entries.length - 1].seq;
    older.classList.toggle('hidden', entries.length < AUDIT_PAGE);
  }
  const exportButton = button(TEXT.exportCsv, async () => {
    clear(exportMsg);
    try {
      const answer = await runBusy(exportButton, TEXT.exporting, () => api.exportAudit(value() === '' ? null : value()));
      if (answer === null || answer === undefined) return;
      const [path, count] = Array.isArray(answer) ? answer : [answer.path, answer.count ?? answer.records];
      show(exportMsg, el('p', { class: 'note note-ok' }, toneIcon('ok'),
        el('span', {}, el('span', { class: 'note-words' }, TEXT.saved(count)), linkButton(revealLabel(), () => api.reveal(path).catch(() => {})))));
    } catch (error) {
      show(exportMsg, errorPanel(error));
    }
  });
  into.append(card(TEXT.auditTrail,
    el('div', { class: 'row' }, field(TEXT.show, filter), exportButton),
    exportMsg, chainArea,
    el('div', { class: 'table-wrap' }, el('table', { class: 'table' },
      el('thead', {}, el('tr', {}, TEXT.headers.map((h) => el('th', { scope: 'col' }, h)))),
      body)),
    emptyArea,
    older));
  loadPage(false);
}
