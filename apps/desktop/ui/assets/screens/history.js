// The history screen: the files sent and received, one tab each.
import { api, clear, el, errorPanel, formatTime, note, show, shownName, statusPill } from '../components.js';
import { screenHead, tabList } from './common.js';
import { fileTitle, isExpired, isSet, personName, stateLabel, viewOnlyBadge } from './file-records.js';

const TEXT = {
  tabs: [['sent', 'Sent'], ['received', 'Received']],
  title: 'History',
  lead: "Who you've exchanged files with, and what happened to each one.",
  loading: 'Loading…',
  revoked: 'Revoked',
  expired: 'Expired',
  waiting: (count) => `${count} waiting for you`,
  openedBy: (opened, of) => `Opened by ${opened} of ${of}`,
  notOpenedYet: 'Not opened yet',
  nothingSent: 'Nothing sent yet. Files you send appear here, and you can change their rules or revoke them.',
  sentLine: (to, time) => `To ${to} · ${time}`,
  chevron: '›',
  nothingReceived: 'Nothing received yet. Files people send to your email address appear here once you open them or ask to.',
  openedAt: (time) => ` · opened ${time}`,
  receivedLine: (from, time, opened) => `From ${from} · sent ${time}${opened}`,
  // A file whose name this computer never learnt (it was refused, or opened
  // elsewhere) is named by what the person knows of it.
  unnamedReceived: (from, time) => `File from ${from}, sent ${time}`,
  openedLine: (time) => `Opened ${time}`,
};

// Newest first: by the time each file was sent.
const newestFirst = (files) => [...(files || [])].sort((a, b) => (Number(b.created_at) || 0) - (Number(a.created_at) || 0));

function sentSummary(file) {
  const recipients = file.recipients || [];
  if (isSet(file.revoked_at)) return ['revoked', TEXT.revoked];
  if (isExpired(file)) return ['expired', TEXT.expired];
  const waiting = recipients.filter((r) => r.state === 'requested').length;
  if (waiting) return ['requested', TEXT.waiting(waiting)];
  const opened = recipients.filter((r) => r.state === 'opened').length;
  if (opened) return ['opened', TEXT.openedBy(opened, recipients.length)];
  return ['not_opened', TEXT.notOpenedYet];
}

function receivedRow(file) {
  const from = shownName(file.sender_email ?? file.sender);
  const sent = formatTime(file.created_at);
  const named = isSet(file.file_name);
  const opened = isSet(file.opened_at) ? formatTime(file.opened_at) : null;
  const line = named ? TEXT.receivedLine(from, sent, opened ? TEXT.openedAt(opened) : '')
    : opened && TEXT.openedLine(opened);
  return el('div', { class: 'list-row is-static' },
    el('div', { class: 'list-main' },
      el('div', { class: 'list-title' }, named ? fileTitle(file) : TEXT.unnamedReceived(from, sent),
        file.view_only ? viewOnlyBadge() : null),
      line ? el('div', { class: 'small muted' }, line) : null),
    statusPill(file.state, stateLabel(file.state, true)));
}

export function historyScreen(screen, ctx, tab) {
  const list = el('div', { class: 'list' });
  const tabs = tabList(TEXT.title, TEXT.tabs, tab, (name) => {
    const keyboard = tabs.row.contains(document.activeElement);
    ctx.go('history', name);
    // The new drawing's tab keeps the focus the old one had.
    if (keyboard) ctx.root.querySelector(`[role="tab"][data-tab="${name}"]`)?.focus();
  });
  tabs.panel.append(list);
  screen.append(
    screenHead(TEXT.title, TEXT.lead),
    tabs.row,
    tabs.panel);
  list.append(note(TEXT.loading));
  api.history().then((history) => {
    clear(list);
    if (tab === 'sent') {
      const sent = newestFirst(history.sent);
      if (!sent.length) list.append(note(TEXT.nothingSent));
      for (const file of sent) {
        const [state, label] = sentSummary(file);
        const to = (file.recipients || []).map(personName).join(', ');
        list.append(el('button', { type: 'button', class: 'list-row', onclick: () => ctx.go('file', file.artifact_id) },
          el('div', { class: 'list-main' },
            el('div', { class: 'list-title' }, fileTitle(file), file.rules?.view_only ? viewOnlyBadge() : null),
            el('div', { class: 'small muted' }, TEXT.sentLine(to, formatTime(file.created_at)))),
          statusPill(state, label),
          el('span', { class: 'chevron', 'aria-hidden': 'true' }, TEXT.chevron)));
      }
    } else {
      const received = newestFirst(history.received);
      if (!received.length) list.append(note(TEXT.nothingReceived));
      for (const file of received) list.append(receivedRow(file));
    }
  }, (error) => show(list, errorPanel(error, [], { retry: () => ctx.redraw() })));
}
