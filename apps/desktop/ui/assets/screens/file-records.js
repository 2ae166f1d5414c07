// How a sent or received file's record reads on the history, file and
// requests screens: its title, its state and when it stops opening.
import { badge, shownName } from '../components.js';
import { nowSeconds } from './common.js';

const TEXT = {
  states: {
    not_opened: 'Not opened', requested: 'Waiting for you', approved: 'Approved',
    opened: 'Opened', declined: 'Declined', revoked: 'Revoked',
  },
  waitingForSender: 'Waiting for sender',
  untitled: (id) => `File ${id}…`,
  viewOnly: 'View only',
  viewOnlyTitle: 'Can be viewed in the app, not saved',
};

export const stateLabel = (state, received = false) =>
  (received && state === 'requested' ? TEXT.waitingForSender : TEXT.states[state] ?? String(state));
export const fileTitle = (entry) => (entry.file_name === null || entry.file_name === undefined
  ? TEXT.untitled(String(entry.artifact_id).slice(0, 8))
  : shownName(entry.file_name));
export const viewOnlyBadge = () => badge(TEXT.viewOnly, 'warn', { title: TEXT.viewOnlyTitle });
export const isSet = (value) => value !== null && value !== undefined;
export const endOf = (file) => {
  const ends = [file.signed_expires_at, file.rules?.expires_at].filter(isSet);
  return ends.length ? Math.min(...ends) : null;
};
export const isExpired = (file) => {
  const end = endOf(file);
  return end !== null && end <= nowSeconds();
};
// A recipient's address or account, as names are shown.
export const personName = (r) => shownName(r.email ?? r.account);
