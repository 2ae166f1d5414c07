// Company setup, and the registration of a new organisation: its details,
// the proof of its domain, the first administrator's sign-in and its keys.
import {
  api, button, card, checkbox, clear, copyText, el, errorPanel, facts, field, hiddenText, input, linkButton,
  messageArea, mono, note, panel, relabel, runBusy, show, shownName, tie, toUiError, toneIcon,
} from '../components.js';
import {
  focusOn, forgetTyped, keepTyped, orNull, screenHead, trimmed,
} from './common.js';
import { signInShowingProblems } from './account-forms.js';

const TEXT = {
  wizardSteps: ['Details', 'Prove your domain', 'Sign in', 'Keys'],
  wizardLabel: 'Registration steps',
  stepDone: ': done',
  serviceUrlPlaceholder: 'e.g. https://tuq.example.com:8443',
  registryKeyPlaceholder: '64 hex characters',
  orgIdPlaceholder: 'e.g. example-corp',
  clientIdPlaceholder: 'e.g. tuq-desktop',
  devMode: 'Development mode (local test stack only: allows http and test users)',
  verify: 'Verify',
  fillAllFour: 'Fill in all four fields.',
  verifying: 'Verifying…',
  couldNotVerify: (message) => `Couldn't verify with this registry key fingerprint: ${message}`,
  saveAndContinue: 'Save and continue',
  saving: 'Saving…',
  verifiedTitle: 'Verified with the registry key',
  service: 'Service',
  yourOrganization: 'Your organization',
  companySignIn: 'Company sign-in',
  canReceive: 'Can receive files',
  yes: 'Yes',
  noKeyAgentYet: 'No (no key agent yet; you can still send)',
  idWithUrl: (id, url) => `${id} (${url})`,
  importConfig: 'Import config file…',
  imported: 'Details imported. Verify them before saving.',
  changeSetup: 'Change setup',
  setUp: 'Set up Quillora',
  setupLead: "Your administrator gives you these details. The registry key fingerprint is how the app knows it's talking to the real TUQ service, so copy it exactly.",
  newOrganization: 'Setting up TUQ for a new organization? ',
  registerLink: 'Register a new organization…',
  serviceUrl: 'TUQ service URL',
  registryKey: 'Registry key fingerprint',
  registryKeyHint: 'Published by your TUQ service. Every organization\'s keys are checked against the key it identifies.',
  yourOrganizationId: 'Your organization ID',
  signInClientId: 'Sign-in client ID',
  signInClientIdHint: "The TUQ app's client ID at your company login.",
  cancel: 'Cancel',
  namePlaceholder: 'e.g. Example Labs',
  newOrgIdPlaceholder: 'e.g. example-labs',
  domainPlaceholder: 'e.g. example.com',
  agentUrlPlaceholder: 'optional, e.g. https://agent.example.com',
  devModeShort: 'Development mode (local test stack only)',
  register: 'Register',
  fillEveryField: 'Fill in every field (the key agent is optional).',
  registering: 'Registering…',
  registerTitle: 'Register a new organization',
  registerLead: "You'll prove that your organization controls its domain and its company sign-in. The person who signs in at the end becomes its first administrator.",
  serviceCard: 'TUQ service',
  registryKeyCheck: "Published by the TUQ service. The app checks the service's post-quantum registry key against it before sending anything.",
  name: 'Name',
  organizationId: 'Organization ID',
  organizationIdHint: 'Lowercase letters, digits and dashes. Others use it to send you files.',
  domain: 'Domain',
  domainHint: "You'll add a DNS record to it.",
  keyAgentUrl: 'Key agent URL',
  keyAgentUrlHint: 'Needed to receive files. You can add it later.',
  issuer: 'Sign-in issuer URL',
  issuerHint: 'Your identity provider (Entra ID, Okta, Google…).',
  clientId: 'Client ID',
  clientIdHint: 'The TUQ app registered at your identity provider.',
  back: 'Back',
  copy: 'Copy',
  copied: 'Copied',
  selectAndCopy: 'Select and copy',
  firstAdminPlaceholder: "first administrator's test user",
  verifyAndSignIn: 'Verify and sign in',
  waitingForSignIn: 'Waiting for sign-in…',
  dnsNotFound: "The DNS record wasn't found yet. DNS changes can take a while; try again in a few minutes.",
  proveTitle: (domain) => `Prove ${domain} is yours`,
  proveLead: 'Ask whoever manages your domain to add this TXT record, then verify. You can close the app and come back; this step is remembered.',
  dnsRecord: 'DNS record',
  type: 'Type',
  txt: 'TXT',
  value: 'Value',
  thenSignIn: 'Then sign in',
  browserOpens: (issuer, name) => `Your browser opens ${issuer}. Sign in as the person who will administer ${name} in TUQ.`,
  testUser: 'Test user',
  startOver: 'Start over',
  createSigningKey: "Create this computer's signing key",
  creating: 'Creating…',
  signingKeyCreated: (id) => `Signing key ${id}… created in this computer's keychain and registered.`,
  welcomeTitle: (name) => `Welcome, ${name} is verified`,
  welcomeLead: "You're its first administrator. One last step lets you send files.",
  signingKey: 'Signing key',
  signingKeyExplained: "Files you send are signed with a post-quantum key (Ed25519 + ML-DSA-87 + SLH-DSA) kept in this computer's keychain. It never leaves this device.",
  receivingFiles: 'Receiving files',
  receivingExplained: 'To receive files, your IT team runs the TUQ key agent, then you add its URL and encryption key on the Admin page.',
  later: ' You can do this later.',
  done: 'Done',
};

const noAutofill = { spellcheck: 'false', autocomplete: 'off' };

function wizardSteps(active) {
  return el('ol', { class: 'wizard', role: 'list', 'aria-label': TEXT.wizardLabel },
    TEXT.wizardSteps.map((label, i) => el('li', {
      class: i < active ? 'is-done' : i === active ? 'is-active' : '',
      'aria-current': i === active ? 'step' : null,
    }, label, i < active ? hiddenText(TEXT.stepDone) : null)));
}

// The four connection details and the development flag, as typed or filled
// in from a form or a configuration file.
function setupFields() {
  return {
    serviceUrl: input({ type: 'url', placeholder: TEXT.serviceUrlPlaceholder, ...noAutofill }),
    registryKey: input({ class: 'mono', placeholder: TEXT.registryKeyPlaceholder, ...noAutofill }),
    orgId: input({ placeholder: TEXT.orgIdPlaceholder, ...noAutofill }),
    clientId: input({ placeholder: TEXT.clientIdPlaceholder, ...noAutofill }),
    dev: checkbox(TEXT.devMode),
    outputDir: null,
  };
}

function fillSetup(fields, f) {
  fields.serviceUrl.value = f.service_url ?? '';
  fields.registryKey.value = f.registry_key ?? '';
  fields.orgId.value = f.org_id ?? '';
  fields.clientId.value = f.idp_client_id ?? '';
  fields.dev.box.checked = Boolean(f.dev);
  fields.outputDir = f.default_output_dir ?? null;
}

const setupForm = (fields) => ({
  service_url: trimmed(fields.serviceUrl.value),
  registry_key: trimmed(fields.registryKey.value),
  org_id: trimmed(fields.orgId.value),
  idp_client_id: trimmed(fields.clientId.value),
  dev: fields.dev.box.checked,
  default_output_dir: fields.outputDir,
});

// What the service and its registry said of the details, with the button
// that saves them.
function verifiedPanel(page, summary) {
  const { ctx, msg } = page;
  const save = button(TEXT.saveAndContinue, async () => {
    try {
      await runBusy(save, TEXT.saving, () => api.setupSave(setupForm(page.fields), page.replace));
      forgetTyped('setup', 'register');
      await ctx.refreshState();
      ctx.go('open');
      await ctx.pickUpPending();
    } catch (error) {
      show(msg, errorPanel(error));
    }
  }, 'primary');
  // What the service and the registry answered is shown as names are.
  const verified = panel('ok', TEXT.verifiedTitle, [
    facts([
      [TEXT.service, TEXT.idWithUrl(shownName(summary.service_id), shownName(summary.service_url))],
      [TEXT.yourOrganization, TEXT.idWithUrl(shownName(summary.org_display_name), shownName(summary.org_id))],
      [TEXT.companySignIn, shownName(summary.idp_issuer)],
      [TEXT.canReceive, summary.can_receive ? TEXT.yes : TEXT.noKeyAgentYet],
    ]),
    el('div', { class: 'actions' }, save),
  ], { role: 'status' });
  show(msg, verified);
  // The next step takes the focus, and says what was verified.
  tie(save, verified, { invalid: false });
  save.focus();
}

async function verifySetup(page, verify) {
  const { msg } = page;
  clear(msg);
  const f = setupForm(page.fields);
  if (!f.service_url || !f.registry_key || !f.org_id || !f.idp_client_id) {
    show(msg, note(TEXT.fillAllFour, 'warn'));
    return;
  }
  let summary;
  try {
    summary = await runBusy(verify, TEXT.verifying, () => api.setupVerify(f));
  } catch (error) {
    const e = toUiError(error);
    show(msg, errorPanel(e.kind === 'other' || e.kind === 'rejected'
      ? { ...e, kind: 'config', message: TEXT.couldNotVerify(e.message) }
      : e));
    return;
  }
  verifiedPanel(page, summary);
}

async function importConfig(page) {
  let path;
  try {
    path = await api.pick('config');
  } catch {
    return;
  }
  if (!path) return;
  try {
    fillSetup(page.fields, await api.readConfigFile(path));
    show(page.msg, note(TEXT.imported));
  } catch (error) {
    show(page.msg, errorPanel(error));
  }
}

export function setupScreen(screen, ctx, { replace, form }) {
  if (ctx.state.prefs && ctx.state.prefs.pending_org) {
    proofPage(screen, ctx, ctx.state.prefs.pending_org, replace);
    return;
  }
  const page = { ctx, replace, msg: messageArea(), fields: setupFields() };
  const { serviceUrl, registryKey, orgId, clientId, dev } = page.fields;
  // What was typed into the set-up in this page's life stays until it is
  // saved: Back from the registration, or another screen and back, finds it
  // as it was left. A form given (from the configuration) fills it anew.
  keepTyped('setup', page.fields);
  if (form) fillSetup(page.fields, form);
  // What the last check said of other details is stale once they change.
  for (const typed of [serviceUrl, registryKey, orgId, clientId]) typed.addEventListener('input', () => clear(page.msg));
  dev.box.addEventListener('change', () => clear(page.msg));
  const verify = button(TEXT.verify, () => verifySetup(page, verify), 'primary');
  const importButton = button(TEXT.importConfig, () => importConfig(page));
  screen.append(
    screenHead(replace ? TEXT.changeSetup : TEXT.setUp, TEXT.setupLead),
    el('section', { class: 'panel panel-info' }, el('div', { class: 'panel-head' }, toneIcon('info'),
      el('p', { class: 'panel-line' }, TEXT.newOrganization,
        linkButton(TEXT.registerLink, () => {
          clear(screen);
          if (ctx.state.prefs && ctx.state.prefs.pending_org) proofPage(screen, ctx, ctx.state.prefs.pending_org, replace);
          else registerPage(screen, ctx, replace, page.fields);
        })))),
    card(null,
      field(TEXT.serviceUrl, serviceUrl),
      field(TEXT.registryKey, registryKey, TEXT.registryKeyHint),
      field(TEXT.yourOrganizationId, orgId),
      field(TEXT.signInClientId, clientId, TEXT.signInClientIdHint),
      dev.row,
      el('div', { class: 'actions' }, verify, importButton,
        // Before the computer is set up, the welcome screen is the way back.
        replace ? linkButton(TEXT.cancel, () => ctx.go('settings')) : linkButton(TEXT.back, () => ctx.go('welcome')))),
    page.msg);
}

// "Example Labs, Inc." -> "example-labs-inc"
function suggestOrgId(name) {
  return String(name).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 63);
}

// What the registration has in common with the set-up (`setup`: the
// service's address, its registry key, the sign-in client ID and
// development mode), as the set-up holds it.
function takeFromSetup(fields, setup) {
  if (!setup) return;
  fields.serviceUrl.value = setup.serviceUrl.value;
  fields.registryKey.value = setup.registryKey.value;
  fields.clientId.value = setup.clientId.value;
  fields.dev.box.checked = setup.dev.box.checked;
}

// What the registration shares with the set-up goes back to it as typed.
function carryBack(fields, setup) {
  if (!setup) return;
  setup.serviceUrl.value = fields.serviceUrl.value;
  setup.registryKey.value = fields.registryKey.value;
  setup.clientId.value = fields.clientId.value;
  setup.dev.box.checked = fields.dev.box.checked;
}

// `setup`: the set-up's fields the registration was reached from, if any.
function registerPage(screen, ctx, replace, setup = null) {
  clear(screen);
  const msg = messageArea();
  const serviceUrl = input({ type: 'url', placeholder: TEXT.serviceUrlPlaceholder, ...noAutofill });
  const registryKey = input({ class: 'mono', placeholder: TEXT.registryKeyPlaceholder, ...noAutofill });
  const name = input({ placeholder: TEXT.namePlaceholder, ...noAutofill });
  const orgId = input({ placeholder: TEXT.newOrgIdPlaceholder, ...noAutofill });
  const domain = input({ placeholder: TEXT.domainPlaceholder, ...noAutofill });
  const agentUrl = input({ type: 'url', placeholder: TEXT.agentUrlPlaceholder, ...noAutofill });
  const issuer = input({ type: 'url', ...noAutofill });
  const clientId = input({ placeholder: TEXT.clientIdPlaceholder, ...noAutofill });
  const dev = checkbox(TEXT.devModeShort);
  const fields = { serviceUrl, registryKey, name, orgId, domain, agentUrl, issuer, clientId, dev, idTyped: false };
  // The registration's own fields as last typed, until it is registered.
  keepTyped('register', fields);
  takeFromSetup(fields, setup);
  orgId.addEventListener('input', () => {
    fields.idTyped = true;
  });
  name.addEventListener('input', () => {
    if (!fields.idTyped) orgId.value = suggestOrgId(name.value);
  });

  const register = button(TEXT.register, async () => {
    clear(msg);
    const req = {
      service_url: trimmed(serviceUrl.value),
      registry_key: trimmed(registryKey.value),
      org_id: trimmed(orgId.value),
      display_name: trimmed(name.value),
      domain: trimmed(domain.value).toLowerCase(),
      idp_issuer: trimmed(issuer.value),
      idp_client_id: trimmed(clientId.value),
      group_claim: null,
      key_agent_url: orNull(agentUrl.value),
      dev: dev.box.checked,
      default_output_dir: null,
    };
    const required = ['service_url', 'registry_key', 'org_id', 'display_name', 'domain', 'idp_issuer', 'idp_client_id'];
    if (required.some((k) => req[k] === '')) {
      show(msg, note(TEXT.fillEveryField, 'warn'));
      return;
    }
    try {
      const pending = await runBusy(register, TEXT.registering, () => api.onboardRegister(req));
      forgetTyped('register');
      await ctx.refreshState();
      proofPage(screen, ctx, pending, replace);
    } catch (error) {
      show(msg, errorPanel(error));
    }
  }, 'primary');

  screen.append(
    wizardSteps(0),
    screenHead(TEXT.registerTitle, TEXT.registerLead),
    card(TEXT.serviceCard,
      field(TEXT.serviceUrl, serviceUrl),
      field(TEXT.registryKey, registryKey, TEXT.registryKeyCheck)),
    card(TEXT.yourOrganization,
      field(TEXT.name, name),
      field(TEXT.organizationId, orgId, TEXT.organizationIdHint),
      field(TEXT.domain, domain, TEXT.domainHint),
      field(TEXT.keyAgentUrl, agentUrl, TEXT.keyAgentUrlHint)),
    card(TEXT.companySignIn,
      field(TEXT.issuer, issuer, TEXT.issuerHint),
      field(TEXT.clientId, clientId, TEXT.clientIdHint),
      dev.row),
    el('div', { class: 'actions' }, register, linkButton(TEXT.back, () => {
      carryBack(fields, setup);
      ctx.go('setup', { replace });
    })),
    msg);
  name.focus();
}

function copyButton(text) {
  const b = button(TEXT.copy, async () => {
    const done = await copyText(text);
    relabel(b, done ? TEXT.copied : TEXT.selectAndCopy);
    if (done) setTimeout(() => relabel(b, TEXT.copy), 1500);
  }, 'secondary', { class: 'btn-small' });
  return b;
}

function proofPage(screen, ctx, pending, replace) {
  clear(screen);
  const req = pending.request || {};
  const msg = messageArea();
  const testUser = req.dev ? input({ placeholder: TEXT.firstAdminPlaceholder }) : null;
  const verify = button(TEXT.verifyAndSignIn, async () => {
    clear(msg);
    try {
      await runBusy(verify, TEXT.waitingForSignIn,
        () => signInShowingProblems(msg, (work) => api.onboardComplete(req.dev ? orNull(testUser.value) : null, replace, work)));
      await ctx.refreshState();
      keysPage(screen, ctx, req);
    } catch (error) {
      const e = toUiError(error);
      show(msg, errorPanel(e.proof === 'dns' ? { ...e, message: TEXT.dnsNotFound } : e));
    }
  }, 'primary');
  screen.append(
    wizardSteps(1),
    screenHead(TEXT.proveTitle(req.domain), TEXT.proveLead),
    card(TEXT.dnsRecord, facts([
      [TEXT.type, TEXT.txt],
      [TEXT.name, el('span', { class: 'row' }, mono(pending.txt_name), copyButton(pending.txt_name))],
      [TEXT.value, el('span', { class: 'row' }, mono(pending.txt_value), copyButton(pending.txt_value))],
    ])),
    card(TEXT.thenSignIn,
      el('p', {}, TEXT.browserOpens(req.idp_issuer, req.display_name)),
      testUser ? field(TEXT.testUser, testUser) : null,
      el('div', { class: 'actions' }, verify, linkButton(TEXT.startOver, async () => {
        try {
          await api.onboardCancel();
        } catch {
          // Starting over works the same either way.
        }
        await ctx.refreshState();
        registerPage(screen, ctx, replace);
      }))),
    msg);
  if (!screen.contains(document.activeElement)) focusOn(screen.querySelector('h1'));
}

function keysPage(screen, ctx, req) {
  clear(screen);
  const msg = messageArea();
  const create = button(TEXT.createSigningKey, async () => {
    clear(msg);
    try {
      const key = await runBusy(create, TEXT.creating, () => api.createSigningKey());
      await ctx.refreshState();
      const id = String(typeof key === 'string' ? key : key?.key_id ?? '');
      show(msg, note(TEXT.signingKeyCreated(id.slice(0, 12)), 'ok'));
      create.disabled = true;
    } catch (error) {
      show(msg, errorPanel(error));
    }
  }, 'primary');
  screen.append(
    wizardSteps(3),
    screenHead(TEXT.welcomeTitle(req.display_name || req.org_id), TEXT.welcomeLead),
    card(TEXT.signingKey,
      el('p', {}, TEXT.signingKeyExplained),
      el('div', { class: 'actions' }, create), msg),
    card(TEXT.receivingFiles,
      el('p', {}, TEXT.receivingExplained),
      el('p', { class: 'muted' }, toneIcon('info'), TEXT.later)),
    // A file handed over before the set-up opens now, as after any set-up.
    el('div', { class: 'actions' }, button(TEXT.done, async () => {
      ctx.go('admin');
      await ctx.pickUpPending();
    }, 'primary')));
  if (!screen.contains(document.activeElement)) focusOn(screen.querySelector('h1'));
}
