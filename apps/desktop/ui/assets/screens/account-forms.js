// The personal account's forms that more than one screen shows: the password
// strength meter, the e-mail account form and the backup card's controls;
// and what every browser sign-in shows while it waits.
import {
  api, button, card, checkbox, clear, el, errorPanel, field, input, linkButton, listen, messageArea, note,
  replaceContent, runBusy, show, showAbout, small, ticked, toneIcon, toUiError, uniqueId, clearAbout,
} from '../components.js';
import { focusOn, keepTyped, trimmed } from './common.js';

const TEXT = {
  providerProblem: (words) => `The sign-in provider reported a problem (${words}): waiting for the browser…`,
  cancel: 'Cancel',
  strengthLabels: ['Very weak', 'Weak', 'Fair', 'Strong', 'Very strong'],
  goodToUse: ': good to use',
  meterTips: 'At least 12 characters. A few unrelated words work well.',
  modes: {
    sign_up: { title: 'Create an account with your email', first: 'Continue', final: 'Create account', busy: 'Creating your keys…' },
    sign_in: { title: 'Sign in with your email', first: 'Continue', final: 'Sign in', busy: 'Checking…' },
    forgot: { title: 'Choose a new password', first: 'Email me a code', final: 'Set new password', busy: 'Checking…' },
    reset_keys: { title: 'Reset your keys', first: 'Continue', final: 'Reset my keys', busy: 'Checking…' },
  },
  emailPlaceholder: 'e.g. you@example.com',
  enterEmail: 'Enter your email address.',
  enterName: 'Enter your first and last name.',
  enterPassword: 'Enter your password.',
  strongerPassword: 'Choose a stronger password (see the tips under the meter).',
  passwordsDiffer: "The two passwords don't match.",
  sendingCode: 'Sending the code…',
  firstName: 'First name',
  lastName: 'Last name',
  emailAddress: 'Email address',
  password: 'Password',
  confirmPassword: 'Confirm password',
  forgotPassword: 'Forgot your password?',
  nameShown: 'Your name is shown to people you send files to, next to your verified email address.',
  codePlaceholder: '6 digits',
  sendNewCode: 'Send a new code',
  codeSent: 'Sent. Use the newest code.',
  enterCode: 'Enter the 6 digits from the email.',
  passwordChanged: 'Your password is changed. Sign in with it now.',
  signIn: 'Sign in',
  codeSentTo: ['We sent a 6-digit code to ', '. It expires in 10 minutes.'],
  checkSpam: "Can't find it? Check your Spam or Junk folder. If it's there, open it and choose “Not spam” (or “Report not spam”), so future emails from TUQ reach your inbox.",
  code: 'Code',
  newPassword: 'New password',
  confirmNewPassword: 'Confirm new password',
  recoveryPassword: 'Recovery password',
  chooseBackup: 'Choose backup file…',
  enterRecoveryPassword: 'Enter the recovery password first.',
  restoring: 'Restoring…',
  understandReset: 'I understand that files sent to my old keys will no longer open',
  resetKeys: 'Reset my keys',
  resetting: 'Resetting…',
  restoreTitle: 'Restore from your backup',
  noBackup: 'No backup?',
  resetExplained: "Resetting gives your account new keys. Files people sent you before can't be opened any more, and your other devices are signed out.",
  saveBackup: 'Save backup…',
  backupTooShort: 'Use at least 10 characters. A few random words work well.',
  encrypting: 'Encrypting…',
  backupSaved: 'Backup saved. Keep it somewhere safe, away from this computer.',
};

// The service refused the e-mail and password given with the code, and the
// code with them: the form goes back to the password, with what was typed.
const isRefusedPassword = (value) => toUiError(value).kind === 'wrong_password';

const EMAIL_MODES = {
  sign_up: { purpose: 'sign_up', kind: 'primary' },
  sign_in: { purpose: 'sign_in', kind: 'primary' },
  forgot: { purpose: 'reset_password', kind: 'primary' },
  reset_keys: { purpose: 'sign_in', kind: 'danger' },
};

// The password strength meter: only the answer to the newest request
// changes the display.
export function passwordMeter(words) {
  const bar = el('div', { class: 'meter-bar' });
  const label = el('div', { class: 'meter-label', id: uniqueId('meter') });
  const tips = el('div', { class: 'meter-tips', id: uniqueId('meter') });
  const node = el('div', { class: 'meter', 'aria-live': 'polite' },
    el('div', { class: 'meter-track', 'aria-hidden': 'true' }, bar), label, tips);
  let sequence = 0;
  const meter = {
    node,
    ok: false,
    // The password's field is described by the meter: the system web view's
    // screen reader says no live region, but says a field's description.
    describe(field) {
      field.setAttribute('aria-describedby', `${label.id} ${tips.id}`);
    },
    reset() {
      sequence += 1;
      meter.ok = false;
      bar.style.width = '0%';
      bar.className = 'meter-bar';
      label.textContent = '';
      tips.textContent = TEXT.meterTips;
    },
    async update(password) {
      if (!password) {
        meter.reset();
        return null;
      }
      const mine = ++sequence;
      let answer;
      try {
        answer = await api.passwordStrength(password, words().filter((w) => w));
      } catch {
        return null;
      }
      if (mine !== sequence) return answer;
      const score = Math.max(0, Math.min(4, Number(answer.score) || 0));
      meter.ok = Boolean(answer.ok);
      bar.style.width = `${(score + 1) * 20}%`;
      bar.className = `meter-bar${answer.ok ? ' is-ok' : score === 2 ? ' is-fair' : ''}`;
      label.textContent = TEXT.strengthLabels[score] + (answer.ok ? TEXT.goodToUse : '');
      tips.textContent = (answer.feedback || []).join(' ');
      return answer;
    },
  };
  meter.reset();
  return meter;
}

export function passwordInput(attrs = {}) {
  return input({ type: 'password', autocomplete: 'off', ...attrs });
}

const enterPresses = (target, btn) => target.addEventListener('keydown', (event) => {
  if (event.key === 'Enter') {
    event.preventDefault();
    btn.click();
  }
});

// A password meter's answer that the password is now strong enough takes
// away the request for a stronger one, and the field is no longer wrong.
const clearWeakOnceOk = (meter, area, field) => () => {
  if (meter.ok && area.querySelector('[data-stale="weak"]')) clearAbout(area, field);
};

// The first step's fields, as the mode has them.
function firstFields(form, email) {
  const signUp = form.mode === 'sign_up';
  form.first = signUp ? input({ autocomplete: 'given-name', maxlength: 64 }) : null;
  form.last = signUp ? input({ autocomplete: 'family-name', maxlength: 64 }) : null;
  form.address = input({ type: 'email', placeholder: TEXT.emailPlaceholder, autocomplete: 'email' });
  form.address.value = email;
  form.password = form.mode !== 'forgot' ? passwordInput() : null;
  form.confirm = signUp ? passwordInput() : null;
  form.meter = signUp
    ? passwordMeter(() => [trimmed(form.address.value), trimmed(form.first?.value), trimmed(form.last?.value)])
    : null;
}

const refreshMeter = (form) => form.meter && form.meter.update(form.password.value)
  .then(clearWeakOnceOk(form.meter, form.msg, form.password));

const formOf = (form, challenge, code) => ({
  email: trimmed(form.address.value),
  password: form.password ? form.password.value : '',
  first_name: form.mode === 'sign_up' ? trimmed(form.first.value) : null,
  last_name: form.mode === 'sign_up' ? trimmed(form.last.value) : null,
  challenge,
  code,
});

// Why the first step can't ask for a code yet: the text of a warning, its
// note's attributes and the field to mend; nothing when it can.
function firstStepProblem(form) {
  const { mode, first, last, address, password, confirm, meter } = form;
  const signUp = mode === 'sign_up';
  if (!trimmed(address.value).includes('@')) return [TEXT.enterEmail, {}, address];
  if (signUp && (trimmed(first.value) === '' || trimmed(last.value) === '')) {
    return [TEXT.enterName, {}, trimmed(first.value) === '' ? first : last];
  }
  if (mode !== 'forgot' && password.value === '') return [TEXT.enterPassword, {}, password];
  if (signUp && !meter.ok) return [TEXT.strongerPassword, { 'data-stale': 'weak' }, password];
  if (signUp && password.value !== confirm.value) return [TEXT.passwordsDiffer, {}, confirm];
  return null;
}

async function requestCode(form) {
  clear(form.msg);
  const problem = firstStepProblem(form);
  if (problem) {
    showAbout(problem[2], form.msg, note(problem[0], 'warn', problem[1]));
    return;
  }
  try {
    const answer = await runBusy(form.firstButton, TEXT.sendingCode,
      () => api.requestEmailCode(trimmed(form.address.value), form.m.purpose));
    codeStep(form, answer.challenge);
  } catch (error) {
    show(form.msg, errorPanel(error));
  }
}

function firstStepNode(form) {
  const { mode, first, last, address, password, confirm, meter, switchMode } = form;
  return el('div', {},
    mode === 'sign_up' ? el('div', { class: 'grid2' }, field(TEXT.firstName, first), field(TEXT.lastName, last)) : null,
    field(TEXT.emailAddress, address),
    password ? field(TEXT.password, password) : null,
    confirm ? field(TEXT.confirmPassword, confirm) : null,
    meter ? meter.node : null,
    el('div', { class: 'actions' }, form.firstButton),
    mode === 'sign_in' && switchMode
      ? small(linkButton(TEXT.forgotPassword, () => switchMode('forgot', trimmed(address.value))))
      : null,
    mode === 'sign_up' ? small(TEXT.nameShown) : null,
    form.msg);
}

// The e-mail account form in one of its four modes: the address (with the
// password, and the name for a new account), then the e-mailed code. Under
// a name to `keep` it by, its first step's fields come back as they were
// last typed in that mode; an `email` carried from another form is its address.
export function emailForm({ mode, email = '', replace = false, done, switchMode = null, keep = null }) {
  const m = { ...EMAIL_MODES[mode], ...TEXT.modes[mode] };
  const form = { mode, m, replace, done, switchMode, body: el('div', {}), msg: messageArea() };
  const node = card(m.title, form.body);
  firstFields(form, email);
  const { first, last, address, password, confirm, meter } = form;
  if (keep) keepTyped(`${keep}:${mode}`, { first, last, address, password, confirm });
  if (email) address.value = email;
  if (meter) {
    meter.describe(password);
    [first, last, address, password].forEach((f) => f.addEventListener('input', () => refreshMeter(form)));
  }
  form.firstButton = button(m.first, () => requestCode(form), 'primary');
  [first, last, address, password, confirm].forEach((f) => f && enterPresses(f, form.firstButton));
  form.firstStep = firstStepNode(form);
  form.body.append(form.firstStep);
  if (meter) refreshMeter(form);
  return node;
}

// The code step's fields: the code, and a new password where one is chosen.
function codeFields(form, step) {
  step.code = input({ inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: 6, placeholder: TEXT.codePlaceholder });
  const forgot = form.mode === 'forgot';
  step.newPassword = forgot ? passwordInput() : null;
  step.newConfirm = forgot ? passwordInput() : null;
  step.newMeter = forgot ? passwordMeter(() => [trimmed(form.address.value)]) : null;
  if (step.newMeter) {
    step.newMeter.describe(step.newPassword);
    step.newPassword.addEventListener('input',
      () => step.newMeter.update(step.newPassword.value).then(clearWeakOnceOk(step.newMeter, step.msg, step.newPassword)));
  }
}

function resendButton(form, step) {
  return linkButton(TEXT.sendNewCode, async () => {
    step.status.textContent = '';
    try {
      const answer = await api.requestEmailCode(trimmed(form.address.value), form.m.purpose);
      step.challenge = answer.challenge;
      step.status.textContent = TEXT.codeSent;
    } catch (error) {
      step.status.textContent = toUiError(error).message;
    }
  });
}

function codeStep(form, challenge) {
  const step = { challenge, msg: messageArea(), status: el('span', { class: 'small muted', 'aria-live': 'polite' }) };
  codeFields(form, step);
  const { code, newPassword, newConfirm, newMeter } = step;
  step.finalButton = button(form.m.final, () => finish(form, step), form.m.kind);
  enterPresses(code, step.finalButton);
  form.firstStep.classList.add('hidden');
  // The code's field takes the focus: it is described by where the code went.
  const sentTo = el('p', { id: uniqueId('sent') }, TEXT.codeSentTo[0], el('strong', {}, trimmed(form.address.value)), TEXT.codeSentTo[1]);
  const codeField = field(TEXT.code, code);
  code.setAttribute('aria-describedby', sentTo.id);
  step.node = el('div', {},
    sentTo,
    note(TEXT.checkSpam),
    codeField,
    newPassword ? field(TEXT.newPassword, newPassword) : null,
    newConfirm ? field(TEXT.confirmNewPassword, newConfirm) : null,
    newMeter ? newMeter.node : null,
    el('div', { class: 'actions' }, step.finalButton),
    el('p', { class: 'small' }, resendButton(form, step), ' ', step.status),
    step.msg);
  form.body.append(step.node);
  code.focus();
}

// Why the code step can't finish yet, as `firstStepProblem` says it.
// The field to mend is the problem's third part.
function codeStepProblem(form, step, digits) {
  if (!/^[0-9]{6}$/.test(digits)) return [TEXT.enterCode, {}, step.code];
  if (form.mode !== 'forgot') return null;
  if (!step.newMeter.ok) return [TEXT.strongerPassword, { 'data-stale': 'weak' }, step.newPassword];
  if (step.newPassword.value !== step.newConfirm.value) return [TEXT.passwordsDiffer, {}, step.newConfirm];
  return null;
}

// A new password is set: the form says so and offers to sign in with it.
async function finishForgot(form, step, value, digits) {
  const chosen = step.newPassword.value;
  await runBusy(step.finalButton, form.m.busy, () => api.resetPassword(value.email, step.challenge, digits, chosen));
  step.newPassword.value = '';
  step.newConfirm.value = '';
  step.code.value = '';
  const changed = note(TEXT.passwordChanged, 'ok');
  replaceContent(form.body, changed,
    form.switchMode ? el('div', { class: 'actions' },
      button(TEXT.signIn, () => form.switchMode('sign_in', value.email), 'primary')) : null);
  focusOn(changed);
}

async function finish(form, step) {
  clear(step.msg);
  const digits = trimmed(step.code.value);
  const problem = codeStepProblem(form, step, digits);
  if (problem) {
    showAbout(problem[2], step.msg, note(problem[0], 'warn', problem[1]));
    return;
  }
  const value = formOf(form, step.challenge, digits);
  try {
    if (form.mode === 'forgot') {
      await finishForgot(form, step, value, digits);
      return;
    }
    const account = await runBusy(step.finalButton, form.m.busy,
      () => api.emailSignUp(value, form.mode === 'reset_keys', form.replace));
    form.password.value = '';
    if (form.confirm) form.confirm.value = '';
    step.code.value = '';
    await form.done(account);
  } catch (error) {
    const refused = (failure) => backToPassword(form, step, failure);
    if (toUiError(error).kind === 'account_exists') show(step.msg, emailExistsBlock(form, value, error, refused));
    else if (isRefusedPassword(error)) refused(error);
    else if (toUiError(error).kind === 'invalid') wrongCode(step, error);
    else show(step.msg, errorPanel(error));
  }
}

// The service refused the code: the field says why, and its digits are
// selected, so that the next ones typed replace them.
function wrongCode(step, error) {
  showAbout(step.code, step.msg, errorPanel(error));
  step.code.select();
}

function backToPassword(form, step, error) {
  step.node.remove();
  form.firstStep.classList.remove('hidden');
  showAbout(form.password, form.msg, errorPanel(error));
  form.password.focus();
  form.password.select();
}

// The card that restores an account's keys from its backup file: `restore`
// runs with the recovery password (and the card's message area) while the
// button is busy, `restored`
// takes the account it gave, `failed` what went wrong (with the card's
// message area and the password's field). `steps` says how it goes.
export function restoreCard({ steps = null, restore, restored, failed }) {
  const area = messageArea();
  const recovery = passwordInput({ placeholder: TEXT.recoveryPassword });
  const choose = button(TEXT.chooseBackup, async () => {
    clearAbout(area, recovery);
    if (recovery.value === '') {
      showAbout(recovery, area, note(TEXT.enterRecoveryPassword, 'warn'));
      return;
    }
    try {
      const account = await runBusy(choose, TEXT.restoring, () => restore(recovery.value, area));
      if (account === null || account === undefined) return;
      await restored(account, recovery);
    } catch (failure) {
      if (toUiError(failure).kind !== 'backup') {
        failed(failure, area, recovery);
        return;
      }
      // A wrong recovery password (or a file that is no backup) is the
      // field's problem: it keeps what was typed, selected to be typed over,
      // takes the focus and stays described by the problem.
      showAbout(recovery, area, errorPanel(failure));
      recovery.select();
    }
  }, 'primary');
  return card(TEXT.restoreTitle,
    steps ? el('p', {}, steps) : null,
    field(TEXT.recoveryPassword, recovery),
    el('div', { class: 'actions' }, choose), area);
}

// The card that gives an account new keys, once its box is ticked: `reset`
// runs with the card's button and message area.
export function resetCard(reset) {
  const area = messageArea();
  const understand = checkbox(TEXT.understandReset);
  const resetButton = button(TEXT.resetKeys, () => {
    clear(area);
    if (!ticked(understand, area)) return;
    reset(resetButton, area);
  }, 'danger');
  return card(TEXT.noBackup,
    el('p', {}, TEXT.resetExplained),
    understand.row, el('div', { class: 'actions' }, resetButton), area);
}

function emailRestoreCard(form, value, refused) {
  return restoreCard({
    restore: (password) => api.emailRestore(value, password, form.replace),
    restored: async (account, recovery) => {
      recovery.value = '';
      await form.done(account, { restored: true });
    },
    failed: (failure, area, recovery) => {
      recovery.value = '';
      if (isRefusedPassword(failure)) refused(failure);
      else show(area, errorPanel(failure));
    },
  });
}

function emailResetCard(form, value, refused) {
  return resetCard(async (reset, area) => {
    try {
      const account = await runBusy(reset, TEXT.resetting, () => api.emailSignUp(value, true, form.replace));
      await form.done(account);
    } catch (failure) {
      if (isRefusedPassword(failure)) refused(failure);
      else show(area, errorPanel(failure));
    }
  });
}

// The address has an account on another device: restore its backup here,
// or reset its keys.
function emailExistsBlock(form, value, error, refused) {
  return el('div', {}, errorPanel(error), emailRestoreCard(form, value, refused), emailResetCard(form, value, refused));
}

// The backup card's fields and button: checks, then the native save dialog.
export function backupControls(onSaved) {
  const area = messageArea();
  const pass = passwordInput();
  const repeat = passwordInput();
  const save = button(TEXT.saveBackup, async () => {
    clearAbout(area, pass, repeat);
    // A check that fails is said from the field to mend, which takes the focus.
    if ([...pass.value].length < 10) {
      showAbout(pass, area, note(TEXT.backupTooShort, 'warn'));
      return;
    }
    if (pass.value !== repeat.value) {
      showAbout(repeat, area, note(TEXT.passwordsDiffer, 'warn'));
      return;
    }
    try {
      const answer = await runBusy(save, TEXT.encrypting, () => api.saveBackup(pass.value));
      if (answer === null || answer === undefined) return;
      pass.value = '';
      repeat.value = '';
      // Said and shown with where it went.
      show(area, note(TEXT.backupSaved, 'ok'), el('div', { class: 'small mono muted' }, String(answer)));
      onSaved?.();
    } catch (error) {
      show(area, errorPanel(error));
    }
  }, 'primary');
  return { pass, repeat, save, area };
}

// What the sign-in provider reported while a browser sign-in waits on (an
// error it sent back, a code that didn't work): its words, shown as the
// provider's, and the way to stop waiting. The shell has bounded them and
// taken out their control characters; they are only ever text here.
export const providerProblemText = (words) => TEXT.providerProblem(String(words ?? ''));

function providerProblemNote(work, words) {
  return el('div', { class: 'note note-warn', role: 'status' }, toneIcon('warn'),
    el('div', {}, el('span', {}, providerProblemText(words)),
      el('div', { class: 'actions' }, button(TEXT.cancel, () => api.cancelOpen(work).catch(() => {})))));
}

// Runs a sign-in through the browser, `signIn(work)`, under a name of its
// own, showing in the message area `place` each problem the provider reports
// for it meanwhile; Cancel stops that sign-in and no other. Without the
// event the sign-in goes on unshown.
export async function signInShowingProblems(place, signIn) {
  const work = uniqueId('sign-in');
  let unlisten = null;
  try {
    unlisten = await listen('sign-in-problem', ({ payload }) => {
      if (payload?.work === work) show(place, providerProblemNote(work, payload.words));
    });
  } catch {
    unlisten = null;
  }
  try {
    return await signIn(work);
  } finally {
    clear(place);
    if (unlisten) Promise.resolve().then(unlisten).catch(() => {});
  }
}
