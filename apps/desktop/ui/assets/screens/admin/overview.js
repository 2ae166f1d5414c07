// The administration's organisation tab: its registered details, its name
// and key agent, and whether the key agent answers.
import {
  api, button, card, clear, el, errorPanel, facts, field, formatTime, input, messageArea, mono, note, runBusy, show,
  shownName,
} from '../../components.js';
import { trimmed } from '../common.js';
import { withOverview } from './parts.js';

const TEXT = {
  agentUrlPlaceholder: 'e.g. https://agent.example.com',
  saveChanges: 'Save changes',
  saving: 'Saving…',
  noAgent: 'No key agent: your organization can send files but not receive them.',
  reachable: (url, count) => `Reachable at ${url}; it holds ${count} ${count === 1 ? 'key' : 'keys'}.`,
  unreachable: (url, error) => `Not reachable at ${url}: ${error || 'no answer'}. Files sent to you can't be opened until it's back.`,
  organization: 'Organization',
  id: 'ID',
  domain: 'Domain',
  verifiedDomain: (domain, time) => `${domain} (verified ${time})`,
  companySignIn: 'Company sign-in',
  clientId: 'Client ID',
  displayName: 'Display name',
  keyAgentUrl: 'Key agent URL',
  keyAgentUrlHint: 'Where your key agent runs. Leave empty if your organization only sends.',
  keyAgent: 'Key agent',
};

export function overviewTab(into, tab) {
  return withOverview(into, (area, status) => {
    const org = status.org;
    const name = input({});
    name.value = org.display_name ?? '';
    const agentUrl = input({ type: 'url', placeholder: TEXT.agentUrlPlaceholder });
    agentUrl.value = org.key_agent_url ?? '';
    // What was typed over the organisation's details, until it is saved.
    let saved = false;
    const drawn = [[name, 'display_name', name.value], [agentUrl, 'key_agent_url', agentUrl.value]];
    for (const [control, key] of drawn) if (typeof tab.work?.[key] === 'string') control.value = tab.work[key];
    tab.keep(() => {
      const typed = drawn.filter(([control, , was]) => control.value !== was);
      return saved || !typed.length ? null : Object.fromEntries(typed.map(([control, key]) => [key, control.value]));
    });
    const msg = messageArea();
    const save = button(TEXT.saveChanges, async () => {
      clear(msg);
      const newName = trimmed(name.value);
      const newUrl = trimmed(agentUrl.value);
      const form = {
        display_name: newName === org.display_name ? null : newName,
        key_agent_url: newUrl !== '' && newUrl !== (org.key_agent_url ?? '') ? newUrl : null,
        remove_key_agent: newUrl === '' && Boolean(org.key_agent_url),
      };
      try {
        await runBusy(save, TEXT.saving, () => api.updateOrg(form));
        saved = true;
        tab.redraw((pane) => pane.querySelector('.card'));
      } catch (error) {
        show(msg, errorPanel(error));
      }
    }, 'primary');
    // What the service registered is shown as names are.
    const agent = status.agent;
    let agentNote;
    if (!agent) agentNote = note(TEXT.noAgent);
    else if (agent.reachable) agentNote = note(TEXT.reachable(shownName(agent.url), (agent.key_ids || []).length), 'ok');
    else agentNote = note(TEXT.unreachable(shownName(agent.url), agent.error && shownName(agent.error)), 'stop');
    area.append(
      card(TEXT.organization,
        facts([
          [TEXT.id, mono(shownName(org.org_id))],
          [TEXT.domain, TEXT.verifiedDomain(shownName(org.domain), formatTime(org.verified_at))],
          [TEXT.companySignIn, shownName(org.idp_issuer)],
          [TEXT.clientId, shownName(org.idp_client_id)],
        ]),
        field(TEXT.displayName, name),
        field(TEXT.keyAgentUrl, agentUrl, TEXT.keyAgentUrlHint),
        el('div', { class: 'actions' }, save), msg),
      card(TEXT.keyAgent, agentNote));
  });
}
