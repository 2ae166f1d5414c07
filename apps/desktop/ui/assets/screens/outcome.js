// What an open or a send that ended well says, drawn by one function each
// from its answer, wherever it is shown: on the screen that ran it, above
// another screen, or after the page was loaded again. Each place passes only
// the actions that are its own (another file, another send, dismissing the
// panel); what the outcome itself offers (open the file, show it in its
// folder) comes with it.
import {
  api, baseName, button, clear, el, errorPanel, facts, formatSize, formatTime, messageArea, mono, panel, revealLabel,
  show, shownName,
} from '../components.js';
import { yesNo } from './send-parts.js';

const TEXT = {
  folderOpened: 'Folder opened',
  fileOpened: 'File opened',
  folder: 'Folder',
  file: 'File',
  size: 'Size',
  from: 'From',
  classification: 'Classification',
  note: 'Note',
  savedTo: 'Saved to',
  renamed: (count) => (count === 1
    ? 'One name in the folder was changed: it held characters that can hide or reorder text, shown as “_”.'
    : `${count} names in the folder were changed: they held characters that can hide or reorder text, shown as “_”.`),
  renamedEntry: (sent, placed) => `${sent} is now ${placed}`,
  renamedMore: (count) => `and ${count} more`,
  notOpenedAutomatically: (reveal) => `This kind of file isn't opened automatically. Use ${reveal} and open it yourself if you trust it.`,
  open: 'Open',
  readyToShare: 'Encrypted and ready to share',
  for: 'For',
  askBeforeOpen: 'Ask me before each open',
  oneTime: 'One-time',
  viewOnly: 'View only',
  viewOnlyAsk: 'Yes, they can ask to keep a copy',
  yes: 'Yes',
  stopsOpening: 'Stops opening',
  neverRevocable: 'Never (you can revoke it)',
  protection: 'Protection',
  shareIt: (name, emails) => `Now share ${name} any way you like: email, chat, a USB stick. It's useless to anyone but ${emails}, and you can change the rules or revoke it from History.`,
  readyToSend: 'Protected and ready to send',
  forOrganization: (name, org) => (name && name !== org ? `${name} (${org})` : org),
  policy: 'Policy',
  expires: 'Expires',
  recorded: 'Recorded with service',
  artifactId: 'Artifact ID',
  sendIt: (name, org) => `Send ${name} any way you like: email, chat or a file share. Only people at ${org} whom their policy allows can open it, after signing in.`,
};

// An action of the outcome whose failure is shown in the outcome's own area.
function attempt(area, action) {
  return async () => {
    clear(area);
    try {
      await action();
    } catch (error) {
      show(area, errorPanel(error));
    }
  };
}

// Names that were not kept, a number of them in full: a folder may hold many.
const RENAMED_SHOWN = 20;

function renamedNames(renamed) {
  if (!renamed?.length) return null;
  const shown = renamed.slice(0, RENAMED_SHOWN).map((r) => el('li', { class: 'mono' }, TEXT.renamedEntry(r.sent, r.placed)));
  if (renamed.length > RENAMED_SHOWN) shown.push(el('li', {}, TEXT.renamedMore(renamed.length - RENAMED_SHOWN)));
  return el('div', {}, el('p', {}, TEXT.renamed(renamed.length)), el('ul', {}, shown));
}

function openedFacts(item, from) {
  return facts([
    [item.is_folder ? TEXT.folder : TEXT.file, shownName(item.name ?? baseName(item.path))],
    [TEXT.size, formatSize(item.size ?? 0)],
    [TEXT.from, from || shownName(item.sender_org)],
    // The sender's words, shown as names are.
    item.classification ? [TEXT.classification, shownName(item.classification)] : null,
    item.description ? [TEXT.note, shownName(item.description)] : null,
    [TEXT.savedTo, mono(shownName(item.path))],
  ]);
}

// An opened file or folder (`answer`, the open's). `from` is the sender as
// the check of the file named them, where the place showing it knows; else
// the answer's own sender. `attrs` are the panel's own.
export function openedOutcome(answer, { from = null, actions = [], attrs = {} } = {}) {
  const item = { ...answer, path: String(answer?.path ?? ''), sender_org: String(answer?.sender_org ?? '') };
  const area = messageArea();
  const reveal = button(revealLabel(), attempt(area, () => api.reveal(item.path)), item.can_open ? 'secondary' : 'primary');
  return panel('ok', item.is_folder ? TEXT.folderOpened : TEXT.fileOpened, [
    openedFacts(item, from),
    renamedNames(item.renamed),
    !item.can_open && !item.is_folder ? el('p', { class: 'muted' }, TEXT.notOpenedAutomatically(revealLabel())) : null,
    el('div', { class: 'actions' },
      item.can_open ? button(TEXT.open, attempt(area, () => api.openDocument(item.path)), 'primary') : null,
      reveal,
      ...actions),
    area,
  ], { role: 'status', ...attrs });
}

const stopsOpening = (at) => (at === null || at === undefined ? TEXT.neverRevocable : formatTime(at));

// A personal send's answer: the file, who can open it and its rules.
function personalSent(result) {
  const name = shownName(baseName(result.path));
  const emails = (result.recipients || []).map((r) => shownName(r.email)).join(', ');
  const rules = result.rules || {};
  return {
    title: TEXT.readyToShare,
    facts: [
      [TEXT.file, name],
      [TEXT.for, emails],
      [TEXT.askBeforeOpen, yesNo(rules.require_approval)],
      [TEXT.oneTime, yesNo(rules.one_time)],
      rules.view_only ? [TEXT.viewOnly, rules.allow_share_requests ? TEXT.viewOnlyAsk : TEXT.yes] : null,
      [TEXT.stopsOpening, stopsOpening(result.expires_at)],
      [TEXT.protection, result.protection],
    ],
    next: TEXT.shareIt(name, emails),
  };
}

// A company send's answer: the file, the organisation it is for (by the
// name its registry check gave, where the place showing it knows) and the
// policy that decides who there opens it.
function companySent(result, registryName) {
  const name = shownName(baseName(result.path));
  const recipientName = registryName && shownName(registryName);
  const org = shownName(result.recipient_org);
  return {
    title: TEXT.readyToSend,
    facts: [
      [TEXT.file, name],
      [TEXT.for, TEXT.forOrganization(recipientName, org)],
      [TEXT.policy, result.policy],
      [TEXT.expires, formatTime(result.expires_at)],
      [TEXT.protection, result.protection],
      [TEXT.recorded, yesNo(result.registered)],
      [TEXT.artifactId, mono(result.artifact_id)],
    ],
    next: TEXT.sendIt(name, recipientName || org),
  };
}

// A protected file written by a send (`result`, its answer): a personal
// account's (`personal`) for people, a company's for an organisation.
export function sentOutcome(result, { personal, recipientName = null, actions = [], attrs = {} } = {}) {
  const area = messageArea();
  const path = String(result?.path ?? '');
  const said = personal ? personalSent(result || {}) : companySent(result || {}, recipientName);
  return panel('ok', said.title, [
    facts(said.facts),
    el('p', {}, said.next),
    el('div', { class: 'actions' },
      path ? button(revealLabel(), attempt(area, () => api.reveal(path)), 'primary') : null,
      ...actions),
    area,
  ], { role: 'status', ...attrs });
}
