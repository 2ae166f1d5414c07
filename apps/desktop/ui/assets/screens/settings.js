// The settings screen, for a company setup or a personal account: setup or
// account, keys, where opened files go, the presence check and updates.
import {
  api, appendAll, button, card, checkbox, choiceField, chosenOf, clear, clearAbout, copyText, el, errorPanel, facts,
  field, formatTime, input, messageArea, mono, note, presenceMethods, relabel, replaceContent, runBusy, shellVersion,
  show, showAbout, small, ticked, toUiError,
} from '../components.js';
import {
  backupControls, emailForm, passwordInput, passwordMeter, signInShowingProblems,
} from './account-forms.js';
import { focusOn, keepTyped, orNull, screenHead } from './common.js';

const TEXT = {
  minutes: (minutes) => `${minutes} minutes`,
  hours: (hours) => `${hours} hour${hours > 1 ? 's' : ''}`,
  aboutLine: (text) => `Quillora. ${text}`,
  aboutVersion: (version, text) => `Quillora ${version}. ${text}`,
  about: 'About',
  askPresence: "Ask me to confirm it's me",
  save: 'Save',
  saving: 'Saving…',
  saved: 'Saved.',
  lockNow: 'Lock now',
  locked: 'Locked. The next send or open asks you to confirm.',
  presenceTitle: "Confirm it's you",
  presenceExplained: (methods) => `Before sending or opening files, approving someone, saving a backup or changing keys, the app asks for ${methods}. It stops someone using your unlocked computer.`,
  presenceDev: "Not asked on a development service, so test windows don't keep prompting.",
  askAgainAfter: 'Ask again after',
  askAgainHint: 'of not using the app. Approving someone, backups and key changes always ask.',
  autoUpdates: 'Check for updates automatically',
  checkNow: 'Check now',
  checking: 'Checking…',
  updateServerUnreachable: "Couldn't reach the update server. Check your internet connection and try again.",
  cannotCheckUpdates: (message) => `Couldn't check for updates: ${message}`,
  updateAvailable: (version) => `Version ${version} is available: see the banner above.`,
  latest: 'You have the latest version.',
  updates: 'Updates',
  updatesExplained: "Updates are installed only if they're signed with the TUQ release key built into this app, and the download matches the signed release exactly.",
  changeFolder: 'Change folder…',
  openedFiles: 'Opened files',
  savedTo: 'Saved to',
  none: '–',
  openedPrivate: 'Opened files are private to your user account and never replace an existing file.',
  moveKeyFile: 'Move a key file into the keychain…',
  changeSetup: 'Change setup…',
  settings: 'Settings',
  setup: 'Setup',
  organization: 'Organization',
  service: 'TUQ service',
  companySignIn: 'Company sign-in',
  configurationFile: 'Configuration file',
  devModeOn: 'Development mode is on: http and test users are allowed. Never use this with real data.',
  signingKey: 'Signing key',
  usedForSending: 'Used for sending',
  noneYet: 'None yet',
  keychainExplained: "Keys kept in this computer's keychain can't be copied off it as a file. You can move an existing .sign.key file into the keychain; delete the file afterwards.",
  companyAbout: 'All checks, sign-in binding and decryption run in the TUQ client library on this device; this window only shows the results.',
  checkingAccount: 'Checking your account with the service…',
  email: 'Email',
  signedInWith: 'Signed in with',
  accountId: 'Account ID',
  since: 'Since',
  devService: 'Development service: test accounts only. Never use this with real data.',
  copyPublicKey: 'Copy public key',
  copied: 'Copied',
  encryptionKey: 'Encryption key',
  keysExplained: "Both private keys are in this computer's keychain and are never shown, even to you. People don't need your public key: they find it from your email address in the signed directory.",
  newKeysReady: 'New keys are ready. Save a new backup: the old one no longer matches.',
  strongerPassword: 'Choose a stronger password (see the tips under the meter).',
  newPasswordsDiffer: "The two new passwords don't match.",
  changePassword: 'Change password',
  passwordChanged: 'Password changed.',
  password: 'Password',
  passwordExplained: "Your password and an emailed code are needed to sign in on a new computer. It doesn't unlock your files: your keys stay on this device.",
  currentPassword: 'Current password',
  newPassword: 'New password',
  confirmNewPassword: 'Confirm new password',
  lostText: 'Lost a computer? Resetting gives your account new keys and signs out your other computers. Files sent to your old keys can no longer be opened.',
  testUserDefault: 'alice',
  understandReset: 'I understand that files sent to my old keys will no longer open',
  resetKeys: 'Reset my keys…',
  resetting: 'Resetting…',
  finishInBrowser: 'Finish signing in in your browser…',
  lostTitle: 'Lost a computer?',
  resetExplained: 'Resetting gives your account new keys and signs out your other computers. Files sent to your old keys can no longer be opened.',
  testAccount: 'Test account',
  acceptSignOut: "I have a backup, or I accept I can't open files sent to me before",
  signOut: 'Sign out of this computer',
  account: 'Account',
  yourKeys: 'Your keys',
  backup: 'Backup',
  backupExplained: 'One backup file, locked with a recovery password, restores your keys on a new computer. Without it, a lost computer means files sent to you can\'t be opened.',
  recoveryPassword: 'Recovery password',
  repeatPassword: 'Repeat password',
  noRecovery: "There's no way to recover this password.",
  signOutTitle: 'Sign out',
  signOutExplained: 'Removes your keys and settings from this computer. You can sign in again later with your backup.',
  personalAbout: 'All checks, key handling and decryption run in the TUQ client library on this device; this window only shows the results.',
};

const RELOCK_CHOICES = [5, 15, 30, 60, 240];
const relockLabel = (minutes) => (minutes < 60 ? TEXT.minutes(minutes) : TEXT.hours(minutes / 60));

export function settingsScreen(screen, ctx) {
  if (ctx.isPersonal()) personalSettings(screen, ctx);
  else companySettings(screen, ctx);
}

function aboutCard(text) {
  const line = el('p', {}, TEXT.aboutLine(text));
  shellVersion().then((version) => {
    line.textContent = TEXT.aboutVersion(version, text);
  }, () => {});
  return card(TEXT.about, line);
}

function presenceCard(ctx) {
  const prefs = ctx.state.prefs || {};
  const msg = messageArea();
  const ask = checkbox(TEXT.askPresence, { checked: prefs.ask_presence !== false });
  const current = RELOCK_CHOICES.includes(prefs.relock_minutes) ? prefs.relock_minutes : 15;
  const relock = choiceField(RELOCK_CHOICES.map((m) => [m, relockLabel(m)]), current);
  // Changed and not saved yet, they stay changed: the screen drawn again
  // (another screen and back, a new output folder) keeps every field typed.
  keepTyped('settings-presence', { ask, relock });
  const save = button(TEXT.save, async () => {
    clear(msg);
    try {
      await runBusy(save, TEXT.saving, () => api.setPresence(ask.box.checked, chosenOf(relock)));
      await ctx.refreshState();
      show(msg, note(TEXT.saved, 'ok'));
    } catch (error) {
      show(msg, errorPanel(error));
    }
  }, 'primary');
  const lock = button(TEXT.lockNow, async () => {
    clear(msg);
    try {
      await api.lockNow();
      show(msg, note(TEXT.locked, 'ok'));
    } catch (error) {
      show(msg, errorPanel(error));
    }
  });
  return card(TEXT.presenceTitle,
    el('p', {}, TEXT.presenceExplained(presenceMethods())),
    ctx.state.dev ? note(TEXT.presenceDev) : null,
    ask.row,
    field(TEXT.askAgainAfter, relock, TEXT.askAgainHint),
    el('div', { class: 'actions' }, save, lock),
    msg);
}

function updatesCard(ctx) {
  const prefs = ctx.state.prefs || {};
  const msg = messageArea();
  const auto = checkbox(TEXT.autoUpdates, { checked: prefs.check_updates !== false });
  auto.box.addEventListener('change', async () => {
    try {
      await api.setCheckUpdates(auto.box.checked);
      await ctx.refreshState();
    } catch (error) {
      show(msg, errorPanel(error));
    }
  });
  const now = button(TEXT.checkNow, async () => {
    clear(msg);
    let offer;
    try {
      offer = await runBusy(now, TEXT.checking, () => ctx.checkForUpdate(true));
    } catch (error) {
      const e = toUiError(error);
      show(msg, note(e.kind === 'unavailable'
        ? TEXT.updateServerUnreachable
        : TEXT.cannotCheckUpdates(e.message), 'warn'));
      return;
    }
    if (offer) {
      ctx.redraw();
      const area = ctx.root.querySelector('.settings-updates .msg');
      if (area) show(area, note(TEXT.updateAvailable(offer.version)));
    } else {
      show(msg, note(TEXT.latest, 'ok'));
    }
  });
  const node = card(TEXT.updates,
    el('p', {}, TEXT.updatesExplained),
    auto.row, el('div', { class: 'actions' }, now), msg);
  node.classList.add('settings-updates');
  return node;
}

function outputCard(ctx) {
  const msg = messageArea();
  const change = button(TEXT.changeFolder, async () => {
    clear(msg);
    try {
      const answer = await api.setOutputDir();
      if (answer === null || answer === undefined) return;
      await ctx.refreshState();
      redrawAt(ctx, 'settings-output');
    } catch (error) {
      show(msg, errorPanel(error, [], { during: 'folder_choice' }));
    }
  });
  const node = card(TEXT.openedFiles,
    facts([[TEXT.savedTo, ctx.state.output_dir ?? TEXT.none]]),
    el('p', {}, TEXT.openedPrivate),
    el('div', { class: 'actions' }, change), msg);
  node.classList.add('settings-output');
  return node;
}

// Draws the screen again with what changed, and gives the focus to the card
// that shows it rather than to the screen's title far above.
function redrawAt(ctx, cardClass) {
  ctx.redraw();
  focusOn(ctx.root.querySelector(`.${cardClass}`));
}

function companySettings(screen, ctx) {
  const state = ctx.state;
  const keyMsg = messageArea();
  const move = button(TEXT.moveKeyFile, async () => {
    clear(keyMsg);
    try {
      const answer = await api.importSigningKey();
      if (answer === null || answer === undefined) return;
      await ctx.refreshState();
      redrawAt(ctx, 'settings-signing-key');
    } catch (error) {
      show(keyMsg, errorPanel(error));
    }
  });
  const changeSetup = button(TEXT.changeSetup, async () => {
    try {
      const form = await api.readConfigFile(state.config_path);
      ctx.go('setup', { replace: true, form });
    } catch {
      ctx.go('setup', { replace: true });
    }
  });
  const signingCard = card(TEXT.signingKey,
    facts([[TEXT.usedForSending, state.prefs?.signing_key ? mono(state.prefs.signing_key, 'small') : TEXT.noneYet]]),
    el('p', {}, TEXT.keychainExplained),
    el('div', { class: 'actions' }, move), keyMsg);
  signingCard.classList.add('settings-signing-key');
  appendAll(screen,
    screenHead(TEXT.settings),
    card(TEXT.setup,
      facts([
        [TEXT.organization, state.org_id || TEXT.none],
        [TEXT.service, state.service_url || TEXT.none],
        [TEXT.companySignIn, state.idp_issuer || TEXT.none],
        [TEXT.configurationFile, mono(state.config_path, 'small')],
      ]),
      state.dev ? note(TEXT.devModeOn, 'warn') : null,
      el('div', { class: 'actions' }, changeSetup)),
    outputCard(ctx),
    signingCard,
    state.presence_available ? presenceCard(ctx) : null,
    state.updates_available ? updatesCard(ctx) : null,
    aboutCard(TEXT.companyAbout));
}

// The account's facts and its keys, drawn again after a reset of the keys.
function drawAccount(page, info) {
  page.account = info;
  replaceContent(page.accountBody,
    facts([
      [TEXT.email, info.email],
      [TEXT.signedInWith, info.provider],
      [TEXT.accountId, mono(info.account, 'small')],
      [TEXT.since, formatTime(info.created_at)],
    ]),
    page.ctx.state.dev ? note(TEXT.devService, 'warn') : null);
  const copy = button(TEXT.copyPublicKey, async () => {
    if (await copyText(info.kem_public)) {
      relabel(copy, TEXT.copied);
      setTimeout(() => relabel(copy, TEXT.copyPublicKey), 1500);
    }
  });
  replaceContent(page.keysBody,
    facts([[TEXT.signingKey, mono(info.signing_key_id, 'small')], [TEXT.encryptionKey, mono(info.kem_key_id, 'small')]]),
    el('p', {}, TEXT.keysExplained),
    el('div', { class: 'actions' }, copy));
}

async function afterReset(page, info) {
  await page.ctx.refreshState();
  drawAccount(page, info);
  if (page.resetForm) replaceContent(page.resetForm, page.freshResetForm());
  show(page.resetDone, note(TEXT.newKeysReady, 'ok'));
}

// An e-mail account's password, changed with the current one.
function passwordCard(email) {
  const msg = messageArea();
  const current = passwordInput();
  const next = passwordInput();
  const again = passwordInput();
  const meter = passwordMeter(() => [email]);
  meter.describe(next);
  keepTyped('settings-password', { current, next, again });
  if (next.value) meter.update(next.value);
  next.addEventListener('input', () => meter.update(next.value).then(() => {
    if (meter.ok && msg.querySelector('[data-stale="weak"]')) clearAbout(msg, next);
  }));
  const change = button(TEXT.changePassword, async () => {
    clearAbout(msg, current, next, again);
    if (!meter.ok) {
      showAbout(next, msg, note(TEXT.strongerPassword, 'warn', { 'data-stale': 'weak' }));
      return;
    }
    if (next.value !== again.value) {
      showAbout(again, msg, note(TEXT.newPasswordsDiffer, 'warn'));
      return;
    }
    try {
      await runBusy(change, TEXT.saving, () => api.changePassword(current.value, next.value));
      current.value = '';
      next.value = '';
      again.value = '';
      meter.reset();
      show(msg, note(TEXT.passwordChanged, 'ok'));
    } catch (error) {
      show(msg, errorPanel(error));
    }
  }, 'primary');
  return card(TEXT.password,
    el('p', {}, TEXT.passwordExplained),
    field(TEXT.currentPassword, current), field(TEXT.newPassword, next), field(TEXT.confirmNewPassword, again), meter.node,
    el('div', { class: 'actions' }, change), msg);
}

// New keys for a lost computer: an e-mail account goes through its form, an
// account of a provider signs up again there.
function resetNode(page, emailAccount) {
  const { state } = page.ctx;
  if (emailAccount) {
    // Once the keys are new, the form is back at its start: its code is used up.
    page.freshResetForm = () => emailForm({
      mode: 'reset_keys', email: state.email ?? '', replace: true, keep: 'settings', done: (info) => afterReset(page, info),
    });
    page.resetForm = el('div', {}, page.freshResetForm());
    return el('div', {}, small(TEXT.lostText), page.resetForm, page.resetDone);
  }
  const msg = messageArea();
  // Filled in, not a placeholder a screen reader reads as if it were the value.
  const testUser = state.dev ? input({ value: TEXT.testUserDefault }) : null;
  const understand = checkbox(TEXT.understandReset);
  const reset = button(TEXT.resetKeys, async () => {
    clear(msg);
    if (!ticked(understand, msg)) return;
    try {
      const issuer = page.account?.issuer ?? state.idp_issuer;
      const info = await runBusy(reset, state.dev ? TEXT.resetting : TEXT.finishInBrowser,
        () => signInShowingProblems(msg, (work) => api.signUp(issuer, true, state.dev ? orNull(testUser.value) : null, true, work)));
      await afterReset(page, info);
    } catch (error) {
      show(msg, errorPanel(error));
    }
  }, 'danger');
  return card(TEXT.lostTitle,
    el('p', {}, TEXT.resetExplained),
    testUser ? field(TEXT.testAccount, testUser) : null,
    understand.row, el('div', { class: 'actions' }, reset), msg, page.resetDone);
}

function signOutCard(ctx) {
  const outMsg = messageArea();
  const accept = checkbox(TEXT.acceptSignOut);
  keepTyped('settings-sign-out', { accept });
  const signOut = button(TEXT.signOut, async () => {
    clear(outMsg);
    if (!ticked(accept, outMsg)) return;
    try {
      await api.signOut();
      await ctx.refreshState();
      ctx.go('welcome');
    } catch (error) {
      show(outMsg, errorPanel(error));
    }
  }, 'danger');
  return card(TEXT.signOutTitle,
    el('p', {}, TEXT.signOutExplained),
    accept.row, el('div', { class: 'actions' }, signOut), outMsg);
}

function backupCard() {
  const backup = backupControls();
  keepTyped('settings-backup', { pass: backup.pass, repeat: backup.repeat });
  return card(TEXT.backup,
    el('p', {}, TEXT.backupExplained),
    el('div', { class: 'grid2' }, field(TEXT.recoveryPassword, backup.pass), field(TEXT.repeatPassword, backup.repeat)),
    small(TEXT.noRecovery),
    el('div', { class: 'actions' }, backup.save), backup.area);
}

function personalSettings(screen, ctx) {
  const state = ctx.state;
  const emailAccount = state.idp_issuer === 'tuq:email';
  const page = {
    ctx, account: null, accountBody: el('div', {}, note(TEXT.checkingAccount)), keysBody: el('div', {}), resetDone: el('div', {}),
  };
  const loadAccount = () => api.account().then((info) => drawAccount(page, info),
    (error) => show(page.accountBody, errorPanel(error, [], { retry: loadAccount })));
  loadAccount();
  appendAll(screen,
    screenHead(TEXT.settings),
    card(TEXT.account, page.accountBody),
    card(TEXT.yourKeys, page.keysBody),
    backupCard(),
    outputCard(ctx),
    emailAccount && state.email ? passwordCard(state.email) : null,
    resetNode(page, emailAccount),
    signOutCard(ctx),
    state.presence_available ? presenceCard(ctx) : null,
    state.updates_available ? updatesCard(ctx) : null,
    aboutCard(TEXT.personalAbout));
}
