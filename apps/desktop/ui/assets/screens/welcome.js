// The welcome screen: a personal account is made or restored here, with a
// provider's sign-in or with an e-mail address.
import {
  api, brandSymbol, button, card, clear, el, errorPanel, field, input, linkButton, messageArea, note,
  asOutcome, panel, renew, replaceContent, runBusy, scrollBehavior, show, small, toneIcon, toUiError,
} from '../components.js';
import {
  backupControls, emailForm, resetCard, restoreCard, signInShowingProblems,
} from './account-forms.js';
import { focusFirstField, focusOn, keepTyped, orNull } from './common.js';

const TEXT = {
  title: 'Quillora',
  lead: 'Send files that only the people you choose can open, and stay in control after you send them.',
  companySetup: 'Setting up for a company? ',
  companySetupLink: 'Company or test server setup',
  connecting: 'Connecting to the TUQ service…',
  testUserDefault: 'alice',
  continueWith: (name) => `Continue with ${name}`,
  createWithEmail: 'Create account with email',
  signingIn: 'Signing in…',
  finishInBrowser: 'Finish signing in in your browser…',
  recoveryPassword: 'Recovery password',
  restoreSteps: (name) => `You'll sign in with ${name}, then choose your .tuqbackup file.`,
  newComputer: 'New computer? ',
  restoreLink: (name) => `Restore a ${name} account from a backup`,
  or: 'or',
  haveEmailAccount: 'Already have an email account? ',
  signInWithEmail: 'Sign in with email',
  testAccount: 'Test account',
  testAccountHint: 'Development stack: alice, bob or carol',
  promises: [
    'Your keys are made on this device and stay in its keychain.',
    'Files are encrypted and opened only in this app, never in a browser.',
    'Send by email address: the app finds the right keys for you.',
  ],
  later: 'Later',
  continue: 'Continue',
  signedInAs: (email) => `Signed in as ${email}`,
  keysReady: 'This device\'s keys are ready. People can now send you files by your email address.',
  saveBackupTitle: 'Save a backup of your keys',
  backupExplained: "Your private keys never leave this device, so if you lose it, files sent to you can't be opened. One backup file, locked with a recovery password, lets you restore them on a new computer.",
  repeatPassword: 'Repeat password',
  noRecovery: "There's no way to recover this password. Nobody else, including TUQ, can open the backup without it.",
};

function devUserOf(info, field) {
  return info && info.dev ? orNull(field?.value) : null;
}

// The screen's states share one record: the screen's two areas, and once
// the service has named its sign-in providers, what it said and the test
// user's field of a development service.
export function welcomeScreen(screen, ctx) {
  const page = { ctx, providerArea: el('div', { class: 'providers' }), msg: messageArea(), info: null, testUser: null };
  screen.append(
    el('div', { class: 'hero' },
      brandSymbol({ size: 72 }),
      el('h1', {}, TEXT.title),
      el('p', { class: 'lead' }, TEXT.lead)),
    page.providerArea,
    page.msg,
    el('p', { class: 'small muted centred' }, TEXT.companySetup,
      linkButton(TEXT.companySetupLink, () => ctx.go('setup'))));

  page.providerArea.append(note(TEXT.connecting));
  api.providers().then((info) => drawProviders(page, info), (error) => providersFailed(page, error));
}

// A wrong clock fails every record of the service, its list of providers
// too, and a network's sign-in page answers every request in the service's
// place: the e-mail ways stay open below what to do about either.
const WAYS_KEPT = new Set(['clock', 'not_the_service']);
function providersFailed(page, error) {
  const retry = () => page.ctx.redraw();
  if (!WAYS_KEPT.has(toUiError(error).kind)) {
    showProblem(page.providerArea, errorPanel(error, [], { retry }));
    return;
  }
  drawProviders(page, { providers: [], dev: false });
  showProblem(page.msg, errorPanel(error, [], { retry, during: 'welcome' }));
}

// What stands above the screen and has the focus as the service answers:
// the reload notice or a file waiting for the set-up, which is being said.
function heldAbove(area) {
  const active = document.activeElement;
  const screen = area.closest('.screen');
  if (!screen || !active || active === document.body || !active.isConnected || screen.contains(active)) return null;
  return active.matches('[tabindex="-1"][aria-labelledby]') ? active : null;
}

const partsNamed = (node, ...attributes) => attributes
  .flatMap((name) => (node.getAttribute(name) || '').split(' '))
  .filter(Boolean).map((id) => document.getElementById(id)).filter(Boolean);

// The service's refusal is said from what holds the focus above the screen,
// after its own words, rather than cutting them short.
function showProblem(area, problem) {
  const held = heldAbove(area);
  if (!held) {
    show(area, problem);
    return;
  }
  replaceContent(area, problem);
  const alert = area.querySelector('.panel[role="alert"]');
  if (!alert) return;
  asOutcome(held, {
    parts: [...partsNamed(held, 'aria-describedby'), ...partsNamed(alert, 'aria-labelledby', 'aria-describedby')],
  });
  renew(held);
}

// The e-mail form shown last, by its mode, until an account is signed in:
// the welcome screen drawn again (Back from the set-up, a reload notice
// dismissed) shows it again, as it was typed.
let emailShown = null;

function signedIn(page, account, restored = false) {
  emailShown = null;
  clear(page.msg);
  show(page.providerArea, signedInPanel(page.ctx, account, restored));
  focusOn(page.providerArea.querySelector('.panel'));
}

async function providerSignUp(page, provider, btn, reset) {
  const { info, testUser, ctx, msg } = page;
  const busy = info.dev ? TEXT.signingIn : TEXT.finishInBrowser;
  try {
    const account = await runBusy(btn, busy, () => signInShowingProblems(msg,
      (work) => api.signUp(provider.issuer, reset, devUserOf(info, testUser), false, work)));
    await ctx.refreshState();
    signedIn(page, account);
  } catch (error) {
    if (toUiError(error).kind === 'account_exists') show(msg, providerExistsBlock(page, provider, error));
    else show(msg, errorPanel(error, [], { during: 'welcome' }));
  }
}

function providerExistsBlock(page, provider, error) {
  return el('div', {},
    errorPanel(error),
    providerRestoreCard(page, provider),
    resetCard((reset) => providerSignUp(page, provider, reset, true)));
}

function providerRestoreCard(page, provider) {
  return restoreCard({
    steps: TEXT.restoreSteps(provider.name),
    restore: (password, area) => signInShowingProblems(area,
      (work) => api.restore(provider.issuer, password, devUserOf(page.info, page.testUser), false, work)),
    restored: async (account) => {
      await page.ctx.refreshState();
      signedIn(page, account, true);
    },
    failed: (error, area) => show(area, errorPanel(error, [], { during: 'welcome' })),
  });
}

function showEmailForm(page, formArea, mode, email = '', { focus = true } = {}) {
  clear(page.msg);
  emailShown = mode;
  const form = emailForm({
    mode,
    email,
    replace: false,
    keep: 'welcome',
    done: async (account, { restored = false } = {}) => {
      await page.ctx.refreshState();
      signedIn(page, account, restored);
    },
    switchMode: (next, typed) => showEmailForm(page, formArea, next, typed),
  });
  show(formArea, form);
  if (!focus) return;
  form.scrollIntoView?.({ block: 'start', behavior: scrollBehavior() });
  focusFirstField(form);
}

// The restore card is for the first provider, whichever it is: the link names it.
function restoreLine(page, providers) {
  if (!providers.length) return null;
  let shown = null;
  return small(TEXT.newComputer, linkButton(TEXT.restoreLink(providers[0].name), () => {
    if (shown && shown.isConnected) return;
    shown = providerRestoreCard(page, providers[0]);
    page.msg.append(shown);
  }));
}

function drawProviders(page, info) {
  const providers = info.providers || [];
  const formArea = el('div', { class: 'email-area' });
  page.info = info;
  // Filled in, not a placeholder a screen reader reads as if it were the value.
  page.testUser = info.dev ? input({ value: TEXT.testUserDefault }) : null;
  const { testUser } = page;
  // The test account typed stays across the set-up and Back, and a redraw.
  if (testUser) keepTyped('welcome-test-user', { testUser });
  const providerButton = (provider) => {
    const b = el('button', {
      type: 'button',
      class: `btn btn-provider btn-${String(provider.name).toLowerCase()}`,
      onclick: () => providerSignUp(page, provider, b, false),
    }, TEXT.continueWith(provider.name));
    return b;
  };
  const providerButtons = providers.map(providerButton);
  const emailButton = el('button', { type: 'button', class: 'btn btn-provider', onclick: () => showEmailForm(page, formArea, 'sign_up') },
    TEXT.createWithEmail);
  const promise = (text) => el('li', {}, toneIcon('ok'), el('span', {}, text));
  show(page.providerArea,
    card(null,
      providerButtons,
      providers.length ? el('div', { class: 'divider' }, TEXT.or) : null,
      emailButton,
      el('p', { class: 'small muted centred' }, TEXT.haveEmailAccount,
        linkButton(TEXT.signInWithEmail, () => showEmailForm(page, formArea, 'sign_in'))),
      testUser ? field(TEXT.testAccount, testUser, TEXT.testAccountHint) : null,
      el('ul', { class: 'promises', role: 'list' }, TEXT.promises.map(promise)),
      restoreLine(page, providers)),
    formArea);
  if (emailShown) showEmailForm(page, formArea, emailShown, '', { focus: false });
  // What is said above the screen keeps the focus; Tab leads on from it.
  if (!heldAbove(page.providerArea)) (testUser || providerButtons[0] || emailButton).focus();
}

// After a restore the keys came from a backup: no new one is urged.
function signedInPanel(ctx, account, restored = false) {
  const goOn = async () => {
    ctx.go('send');
    await ctx.pickUpPending();
  };
  const signedInAs = panel('ok', TEXT.signedInAs(account.email), [
    el('p', {}, TEXT.keysReady),
    restored ? el('div', { class: 'actions' }, button(TEXT.continue, goOn, 'primary')) : null,
  ], { role: 'status' });
  if (restored) return el('div', {}, signedInAs);
  let later = button(TEXT.later, goOn);
  // "Later" becomes "Continue": a button made anew, as the web view keeps
  // the name it read of a button whose text changes.
  const backup = backupControls(() => {
    const next = button(TEXT.continue, goOn);
    later.replaceWith(next);
    later = next;
  });
  return el('div', {},
    signedInAs,
    card(TEXT.saveBackupTitle,
      el('p', {}, TEXT.backupExplained),
      el('div', { class: 'grid2' }, field(TEXT.recoveryPassword, backup.pass), field(TEXT.repeatPassword, backup.repeat)),
      small(TEXT.noRecovery),
      el('div', { class: 'actions' }, backup.save, later),
      backup.area));
}
