// The administration's audit tab: the service's tamper-evident record of
// events, a page at a time, and its export.
import {
  api, button, card, clear, el, errorPanel, field, formatTime, linkButton, messageArea, mono, note, replaceContent,
  revealLabel, runBusy, select, show, showAbout, toneIcon,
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
};

const AUDIT_EVENTS = ['decryption_authorized', 'authorization_failure', 'authentication_failure', 'artifact_revoked',
  'revoked_artifact_access', 'key_changed', 'policy_changed', 'admin_added', 'admin_removed', 'org_changed',
  'signature_failure', 'replay_detected', 'suspicious_repeated_attempts'];
const AUDIT_PAGE = 200;

const eventText = (event) => String(event ?? '').replaceAll('_', ' ');

export function auditTab(into) {
  const filter = select([['', TEXT.allEvents], ...AUDIT_EVENTS.map((e) => [e, eventText(e)])], '');
  const exportMsg = messageArea();
  const chainArea = el('div', { 'aria-live': 'polite' });
  const body = el('tbody', {});
  const emptyArea = el('div', {});
  const older = button(TEXT.loadOlder, () => loadPage(true));
  let beforeSeq = null;
  let chainValid = true;

  // A first page with nothing in it says so; after the person chose the
  // filter, from the filter, which keeps the focus.
  function showNothing(nothing, filtered) {
    const shown = nothing ? note(filter.value === '' ? TEXT.noEvents : TEXT.noneMatch(eventText(filter.value))) : null;
    if (filtered) showAbout(filter, emptyArea, shown);
    else replaceContent(emptyArea, shown);
  }

  // `filtered`: the page is the first after the filter changed.
  async function loadPage(fromButton, filtered = false) {
    const action = () => api.auditPage(AUDIT_PAGE, beforeSeq, filter.value === '' ? null : filter.value);
    let page;
    try {
      page = fromButton ? await runBusy(older, TEXT.loading, action) : await action();
    } catch (error) {
      if (filtered) showNothing(false, true);
      show(chainArea, errorPanel(error, [], { retry: () => loadPage(fromButton) }));
      return;
    }
    const entries = page.entries || [];
    chainValid = chainValid && Boolean(page.chain_valid);
    show(chainArea, chainValid
      ? note(TEXT.chainVerified, 'ok')
      : note(TEXT.chainBroken, 'stop'));
    for (const entry of entries) {
      body.append(el('tr', {},
        el('td', {}, String(entry.seq)),
        el('td', {}, formatTime(entry.at)),
        el('td', {}, eventText(entry.event)),
        el('td', {}, entry.subject || TEXT.none),
        el('td', {}, entry.artifact_id ? mono(TEXT.shortId(String(entry.artifact_id).slice(0, 12))) : TEXT.none),
        el('td', {}, entry.reason || '')));
    }
    if (beforeSeq === null) showNothing(entries.length === 0, filtered);
    if (entries.length) beforeSeq = entries[entries.length - 1].seq;
    older.classList.toggle('hidden', entries.length < AUDIT_PAGE);
  }
  filter.addEventListener('change', () => {
    beforeSeq = null;
    chainValid = true;
    clear(body);
    loadPage(false, true);
  });
  const exportButton = button(TEXT.exportCsv, async () => {
    clear(exportMsg);
    try {
      const answer = await runBusy(exportButton, TEXT.exporting, () => api.exportAudit(filter.value === '' ? null : filter.value));
      if (answer === null || answer === undefined) return;
      const [path, count] = Array.isArray(answer) ? answer : [answer.path, answer.count ?? answer.records];
      show(exportMsg, el('p', { class: 'note note-ok' }, toneIcon('ok'),
        el('span', {}, TEXT.saved(count), linkButton(revealLabel(), () => api.reveal(path).catch(() => {})))));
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
