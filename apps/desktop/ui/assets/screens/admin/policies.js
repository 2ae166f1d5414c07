// The administration's policies tab: who may open the files sent under each
// policy, and the editor for one policy.
import {
  api, button, card, clear, el, errorPanel, facts, field, focusInView, formatTime, input, linkButton, messageArea,
  mono, note, replaceContent, runBusy, scrollBehavior, show, showAbout, shownName,
} from '../../components.js';
import { trimmed } from '../common.js';
import { isSet } from '../file-records.js';
import {
  confirmArea as questionArea, confirmedResult, confirmPanel, dash, splitList,
} from './parts.js';

const TEXT = {
  loading: 'Loading…',
  window: (from, to) => `${from} – ${to}`,
  always: 'Always',
  edit: 'Edit',
  editName: (name) => `Edit ${name}`,
  delete: 'Delete',
  deleteTitle: (name) => `Delete policy ${name}?`,
  deleteText: "Files sent under this policy can't be opened by anyone until it exists again.",
  deleteName: (name) => `Delete ${name}`,
  deleted: (name) => `Policy ${name} is deleted.`,
  saved: (name) => `Policy ${name} is saved.`,
  allowedGroups: 'Allowed groups',
  allowedUsers: 'Allowed users',
  signInStrength: 'Required sign-in strength',
  any: 'Any',
  maximumAge: 'Maximum age',
  days: (count) => `${count} days`,
  none: '–',
  accessWindow: 'Access window',
  namePlaceholder: 'e.g. incident-response',
  daysPlaceholder: 'days',
  groupsPlaceholder: 'e.g. incident-response, legal',
  usersPlaceholder: 'user IDs, comma-separated',
  acrPlaceholder: 'e.g. phr (phishing-resistant MFA)',
  savePolicy: 'Save policy',
  nameIt: 'Give the policy a name.',
  saving: 'Saving…',
  newPolicy: 'New policy',
  whoMayOpen: "Someone may open a file if they're in an allowed group or listed as a user, and every other condition holds.",
  name: 'Name',
  maximumFileAge: 'Maximum file age (days)',
  maximumFileAgeHint: "Optional. Can only shorten the sender's expiry.",
  groupsHint: "From your company sign-in's groups claim.",
  acrHint: 'Optional acr values, e.g. multi-factor.',
  cancel: 'Cancel',
  policies: 'Policies',
  noPolicies: 'No policies yet. Senders name a policy when they send you a file; without it, nobody can open the file.',
  newPolicyButton: 'New policy…',
};

const DAY = 86400;

// The editor's fields, filled from the policy `existing` (none for a new
// one), then with `values` typed in an earlier drawing, by field.
function editorFields(name, existing, values) {
  const fields = {
    name: input({ placeholder: TEXT.namePlaceholder }),
    days: input({ type: 'number', min: 1, placeholder: TEXT.daysPlaceholder }),
    groups: input({ placeholder: TEXT.groupsPlaceholder }),
    users: input({ placeholder: TEXT.usersPlaceholder }),
    acr: input({ placeholder: TEXT.acrPlaceholder }),
  };
  fields.name.value = name ?? '';
  if (name !== null) fields.name.readOnly = true;
  fields.days.value = existing && isSet(existing.max_age_secs) ? String(Math.round(existing.max_age_secs / DAY)) : '';
  fields.groups.value = (existing?.allow_groups || []).join(', ');
  fields.users.value = (existing?.allow_users || []).join(', ');
  fields.acr.value = (existing?.require_acr || []).join(', ');
  for (const [key, value] of Object.entries(values ?? {})) if (key in fields) fields[key].value = value;
  return fields;
}

// The policy the editor's fields say; its access window stays as it was.
function policyOf(fields, existing) {
  const dayCount = Number(fields.days.value);
  return {
    allow_groups: splitList(fields.groups.value),
    allow_users: splitList(fields.users.value),
    require_acr: splitList(fields.acr.value),
    max_age_secs: trimmed(fields.days.value) !== '' && dayCount > 0 ? Math.round(dayCount * DAY) : null,
    not_before: existing?.not_before ?? null,
    not_after: existing?.not_after ?? null,
  };
}

function editorCard(name, fields, actions, msg) {
  return card(name === null ? TEXT.newPolicy : TEXT.editName(shownName(name)),
    el('p', {}, TEXT.whoMayOpen),
    field(TEXT.name, fields.name),
    field(TEXT.maximumFileAge, fields.days, TEXT.maximumFileAgeHint),
    field(TEXT.allowedGroups, fields.groups, TEXT.groupsHint),
    field(TEXT.allowedUsers, fields.users),
    field(TEXT.signInStrength, fields.acr, TEXT.acrHint),
    actions,
    msg);
}

export function policiesTab(into, tab) {
  replaceContent(into, note(TEXT.loading));
  return api.policies().then((policies) => {
    clear(into);
    const names = Object.keys(policies || {}).sort();
    const confirmArea = questionArea();
    const editorArea = el('div', {});
    // The policy being edited (null for a new one) and its fields, while
    // the editor is open: the administrator's work, carried into the tab's
    // next drawing until it is saved or cancelled.
    let editing = null;
    tab.keep(() => (editing && editorArea.contains(editing.fields.name)
      ? { name: editing.name, values: Object.fromEntries(Object.entries(editing.fields).map(([k, f]) => [k, f.value])) }
      : null));
    const entries = names.map((name) => {
      const p = policies[name] || {};
      // A policy's name is shown as names are; the service is asked by the name itself.
      const shown = shownName(name);
      const windowText = isSet(p.not_before) || isSet(p.not_after)
        ? TEXT.window(formatTime(p.not_before), formatTime(p.not_after)) : TEXT.always;
      return el('div', { class: 'policy', 'data-policy': name },
        el('div', { class: 'row' }, mono(shown, 'bold'),
          linkButton(TEXT.edit, () => openEditor(name, p), { 'aria-label': TEXT.editName(shown) }),
          linkButton(TEXT.delete, () => confirmPanel(confirmArea, TEXT.deleteTitle(shown),
            TEXT.deleteText, TEXT.delete, async () => {
              await api.deletePolicy(name);
              tab.redraw(confirmedResult(TEXT.deleted(shown)));
            }), { 'aria-label': TEXT.deleteName(shown) })),
        facts([
          [TEXT.allowedGroups, dash(p.allow_groups)],
          [TEXT.allowedUsers, dash(p.allow_users)],
          [TEXT.signInStrength, p.require_acr && p.require_acr.length ? dash(p.require_acr) : TEXT.any],
          [TEXT.maximumAge, isSet(p.max_age_secs) ? TEXT.days(Math.round(p.max_age_secs / DAY)) : TEXT.none],
          [TEXT.accessWindow, windowText],
        ]));
    });

    // `values`: what was typed in the editor of an earlier drawing, shown
    // again as it was, where the focus already is.
    function openEditor(name, existing, values = null) {
      // Closing the editor gives the focus back to the button that opened it.
      const opener = document.activeElement;
      const msg = messageArea();
      const fields = editorFields(name, existing, values);
      editing = { name, fields };
      const save = button(TEXT.savePolicy, async () => {
        clear(msg);
        const policyName = trimmed(fields.name.value);
        if (!policyName) {
          showAbout(fields.name, msg, note(TEXT.nameIt, 'warn'));
          return;
        }
        try {
          await runBusy(save, TEXT.saving, () => api.setPolicy(policyName, policyOf(fields, existing)));
          // The list drawn again says what was saved, as a deletion does.
          editing = null;
          tab.redraw(confirmedResult(TEXT.saved(shownName(policyName))));
        } catch (error) {
          show(msg, errorPanel(error));
        }
      }, 'primary');
      const cancel = linkButton(TEXT.cancel, () => {
        editing = null;
        clear(editorArea);
        if (opener && opener !== document.body && opener.isConnected) focusInView(opener);
      });
      const editor = editorCard(name, fields, el('div', { class: 'actions' }, save, cancel), msg);
      show(editorArea, editor);
      if (values) return;
      editor.scrollIntoView?.({ behavior: scrollBehavior(), block: 'start' });
      fields.name.focus({ preventScroll: true });
    }

    into.append(
      card(TEXT.policies,
        names.length ? entries : note(TEXT.noPolicies),
        confirmArea,
        el('div', { class: 'actions' }, button(TEXT.newPolicyButton, () => openEditor(null, null), 'primary'))),
      editorArea);
    const typed = tab.work;
    if (typed) openEditor(typed.name, typed.name === null ? null : policies?.[typed.name] ?? null, typed.values);
  }, (error) => show(into, errorPanel(error, [], { retry: () => policiesTab(into, tab) })));
}
