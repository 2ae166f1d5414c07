// The welcome screen: a personal account is made or restored here, with a
// provider's sign-in or with an e-mail address.
import {
  api, brandSymbol, button, card, checkbox, clear, el, errorPanel, field, input, linkButton, messageArea, note,
  panel, runBusy, show, small, ticked, toneIcon, toUiError,
} from '../components.js';
import { backupControls, emailForm, passwordInput } from './account-forms.js';
import { focusFirstField, focusOn, orNull } from './common.js';

const TEXT = {
  title: 'Quillora',
  lead: 'Send files that only the people you choose can open, and stay in control after you send them.',
  companySetup: 'Setting up for a company? ',
  companySetupLink: 'Company or test server setup',
  connecting: 'Connecting to the TUQ service…',
  testUserPlaceholder: 'alice',
  continueWith: (name) => `Continue with ${name}`,
  createWithEmail: 'Create account with email',
  signingIn: 'Signing in…',
  finishInBrowser: 'Finish signing in in your browser…',
  understandReset: 'I understand that files sent to my old keys will no longer open',
  resetKeys: 'Reset my keys',
  noBackup: 'No backup?',
  resetExplained: "Resetting gives your account new keys. Files people sent you before can't be opened any more, and your other devices are signed out.",
  recoveryPassword: 'Recovery password',
  chooseBackup: 'Choose backup file…',
  enterRecoveryPassword: 'Enter the recovery password first.',
  restoring: 'Restoring…',
  restoreTitle: 'Restore from your backup',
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

export function welcomeScreen(screen, ctx) {
  const providerArea = el('div', { class: 'providers' });
  const msg = messageArea();
  screen.append(
    el('div', { class: 'hero' },
      brandSymbol({ size: 72 }),
      el('h1', {}, TEXT.title),
      el('p', { class: 'lead' }, TEXT.lead)),
    providerArea,
    msg,
    el('p', { class: 'small muted centred' }, TEXT.companySetup,
      linkButton(TEXT.companySetupLink, () => ctx.go('setup'))));

  providerArea.append(note(TEXT.connecting));
  api.providers().then((info) => drawProviders(info),
    (error) => show(providerArea, errorPanel(error, [], { retry: () => ctx.redraw() })));

  function signedIn(account, restored = false) {
    clear(msg);
    show(providerArea, signedInPanel(ctx, account, restored));
    focusOn(providerArea.querySelector('.panel'));
  }

  function drawProviders(info) {
    const providers = info.providers || [];
    const formArea = el('div', { class: 'email-area' });
    const testUser = info.dev ? input({ placeholder: TEXT.testUserPlaceholder }) : null;
    let restoreCard = null;

    const providerButton = (provider) => {
      const b = el('button', {
        type: 'button',
        class: `btn btn-provider btn-${String(provider.name).toLowerCase()}`,
        onclick: () => providerSignUp(provider, b, false),
      }, TEXT.continueWith(provider.name));
      return b;
    };
    const providerButtons = providers.map(providerButton);
    const emailButton = el('button', { type: 'button', class: 'btn btn-provider', onclick: () => showEmailForm('sign_up') },
      TEXT.createWithEmail);

    async function providerSignUp(provider, btn, reset) {
      const busy = info.dev ? TEXT.signingIn : TEXT.finishInBrowser;
      try {
        const account = await runBusy(btn, busy, () => api.signUp(provider.issuer, reset, devUserOf(info, testUser), false));
        await ctx.refreshState();
        signedIn(account);
      } catch (error) {
        if (toUiError(error).kind === 'account_exists') show(msg, providerExistsBlock(provider, error));
        else show(msg, errorPanel(error, [], { during: 'welcome' }));
      }
    }

    function providerExistsBlock(provider, error) {
      const resetMsg = messageArea();
      const understand = checkbox(TEXT.understandReset);
      const reset = button(TEXT.resetKeys, () => {
        clear(resetMsg);
        if (!ticked(understand, resetMsg)) return;
        providerSignUp(provider, reset, true);
      }, 'danger');
      return el('div', {},
        errorPanel(error),
        providerRestoreCard(provider),
        card(TEXT.noBackup,
          el('p', {}, TEXT.resetExplained),
          understand.row, el('div', { class: 'actions' }, reset), resetMsg));
    }

    function providerRestoreCard(provider) {
      const area = messageArea();
      const password = passwordInput({ placeholder: TEXT.recoveryPassword });
      const choose = button(TEXT.chooseBackup, async () => {
        clear(area);
        if (password.value === '') {
          show(area, note(TEXT.enterRecoveryPassword, 'warn'));
          return;
        }
        try {
          const account = await runBusy(choose, TEXT.restoring,
            () => api.restore(provider.issuer, password.value, devUserOf(info, testUser), false));
          if (account === null || account === undefined) return;
          await ctx.refreshState();
          signedIn(account, true);
        } catch (error) {
          show(area, errorPanel(error, [], { during: 'welcome' }));
        }
      }, 'primary');
      return card(TEXT.restoreTitle,
        el('p', {}, TEXT.restoreSteps(provider.name)),
        field(TEXT.recoveryPassword, password),
        el('div', { class: 'actions' }, choose), area);
    }

    function showEmailForm(mode, email = '') {
      clear(msg);
      const form = emailForm({
        mode,
        email,
        replace: false,
        done: async (account, { restored = false } = {}) => {
          await ctx.refreshState();
          signedIn(account, restored);
        },
        switchMode: (next, typed) => showEmailForm(next, typed),
      });
      show(formArea, form);
      form.scrollIntoView?.({ block: 'start', behavior: 'smooth' });
      focusFirstField(form);
    }

    const restoreLine = providers.length
      // The restore card is for the first provider, whichever it is: the link names it.
      ? small(TEXT.newComputer, linkButton(TEXT.restoreLink(providers[0].name), () => {
        if (restoreCard && restoreCard.isConnected) return;
        restoreCard = providerRestoreCard(providers[0]);
        msg.append(restoreCard);
      }))
      : null;

    const promise = (text) => el('li', {}, toneIcon('ok'), el('span', {}, text));
    show(providerArea,
      card(null,
        providerButtons,
        providers.length ? el('div', { class: 'divider' }, TEXT.or) : null,
        emailButton,
        el('p', { class: 'small muted centred' }, TEXT.haveEmailAccount,
          linkButton(TEXT.signInWithEmail, () => showEmailForm('sign_in'))),
        testUser ? field(TEXT.testAccount, testUser, TEXT.testAccountHint) : null,
        el('ul', { class: 'promises', role: 'list' }, TEXT.promises.map(promise)),
        restoreLine),
      formArea);
    (testUser || providerButtons[0] || emailButton).focus();
  }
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
