// The personal account's forms that more than one screen shows: the password
// strength meter, the e-mail account form and the backup card's controls.
import {
  api, button, card, checkbox, clear, el, errorPanel, field, input, linkButton, messageArea, note, replaceContent,
  runBusy, show, small, toUiError, uniqueId,
} from '../components.js';
import { focusOn, trimmed } from './common.js';

const TEXT = {
  strengthLabels: ['Very weak', 'Weak', 'Fair', 'Strong', 'Very strong'],
  goodToUse: ': good to use',
  meterTips: 'At least 12 characters. A few unrelated words work well.',
  modes: {
    sign_up: { title: 'Create an account with your email', first: 'Continue', final: 'Create account', busy: 'Creating your keys…' },
    sign_in: { title: 'Sign in with your email', first: 'Continue', final: 'Sign in', busy: 'Checking…' },
    forgot: { title: 'Choose a new password', first: 'Email me a code', final: 'Set new password', busy: 'Checking…' },
    reset_keys: { title: 'Reset your keys', first: 'Continue', final: 'Reset my keys', busy: 'Checking…' },
  },
  emailPlaceholder: 'you@example.com',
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
  codePlaceholder: '123456',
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
  tickFirst: 'Tick the box to confirm first.',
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

// The e-mail account form in one of its four modes.
export function emailForm({ mode, email = '', replace = false, done, switchMode = null }) {
  const m = { ...EMAIL_MODES[mode], ...TEXT.modes[mode] };
  const body = el('div', {});
  const node = card(m.title, body);
  const msg = messageArea();

  const first = mode === 'sign_up' ? input({ autocomplete: 'given-name', maxlength: 64 }) : null;
  const last = mode === 'sign_up' ? input({ autocomplete: 'family-name', maxlength: 64 }) : null;
  const address = input({ type: 'email', placeholder: TEXT.emailPlaceholder, autocomplete: 'email' });
  address.value = email;
  const password = mode !== 'forgot' ? passwordInput() : null;
  const confirm = mode === 'sign_up' ? passwordInput() : null;
  const words = () => [trimmed(address.value), trimmed(first?.value), trimmed(last?.value)];
  const meter = mode === 'sign_up' ? passwordMeter(words) : null;
  // A strong enough password takes away the request for a stronger one.
  const refreshMeter = () => meter && meter.update(password.value).then(() => {
    if (meter.ok && msg.querySelector('[data-stale="weak"]')) clear(msg);
  });
  if (meter) {
    meter.describe(password);
    [first, last, address, password].forEach((f) => f.addEventListener('input', refreshMeter));
  }

  const firstButton = button(m.first, () => requestCode(), 'primary');
  const formOf = (challenge, code) => ({
    email: trimmed(address.value),
    password: password ? password.value : '',
    first_name: mode === 'sign_up' ? trimmed(first.value) : null,
    last_name: mode === 'sign_up' ? trimmed(last.value) : null,
    challenge,
    code,
  });

  async function requestCode() {
    clear(msg);
    const warn = (text) => show(msg, note(text, 'warn'));
    if (!trimmed(address.value).includes('@')) return warn(TEXT.enterEmail);
    if (mode === 'sign_up' && (trimmed(first.value) === '' || trimmed(last.value) === '')) {
      return warn(TEXT.enterName);
    }
    if (mode !== 'forgot' && password.value === '') return warn(TEXT.enterPassword);
    if (mode === 'sign_up' && !meter.ok) {
      show(msg, note(TEXT.strongerPassword, 'warn', { 'data-stale': 'weak' }));
      return;
    }
    if (mode === 'sign_up' && password.value !== confirm.value) return warn(TEXT.passwordsDiffer);
    try {
      const answer = await runBusy(firstButton, TEXT.sendingCode,
        () => api.requestEmailCode(trimmed(address.value), m.purpose));
      codeStep(answer.challenge);
    } catch (error) {
      show(msg, errorPanel(error));
    }
  }

  const enterPresses = (target, btn) => target.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      btn.click();
    }
  });
  [first, last, address, password, confirm].forEach((f) => f && enterPresses(f, firstButton));

  const firstStep = el('div', {},
    mode === 'sign_up' ? el('div', { class: 'grid2' }, field(TEXT.firstName, first), field(TEXT.lastName, last)) : null,
    field(TEXT.emailAddress, address),
    password ? field(TEXT.password, password) : null,
    confirm ? field(TEXT.confirmPassword, confirm) : null,
    meter ? meter.node : null,
    el('div', { class: 'actions' }, firstButton),
    mode === 'sign_in' && switchMode
      ? small(linkButton(TEXT.forgotPassword, () => switchMode('forgot', trimmed(address.value))))
      : null,
    mode === 'sign_up' ? small(TEXT.nameShown) : null,
    msg);
  body.append(firstStep);
  if (meter) refreshMeter();

  function codeStep(initialChallenge) {
    let challenge = initialChallenge;
    const stepMsg = messageArea();
    const code = input({ inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: 6, placeholder: TEXT.codePlaceholder });
    const newPassword = mode === 'forgot' ? passwordInput() : null;
    const newConfirm = mode === 'forgot' ? passwordInput() : null;
    const newMeter = mode === 'forgot' ? passwordMeter(() => [trimmed(address.value)]) : null;
    if (newMeter) {
      newMeter.describe(newPassword);
      newPassword.addEventListener('input', () => newMeter.update(newPassword.value).then(() => {
        if (newMeter.ok && stepMsg.querySelector('[data-stale="weak"]')) clear(stepMsg);
      }));
    }
    const status = el('span', { class: 'small muted', 'aria-live': 'polite' });
    const finalButton = button(m.final, () => finish(), m.kind);
    enterPresses(code, finalButton);
    const resend = linkButton(TEXT.sendNewCode, async () => {
      status.textContent = '';
      try {
        const answer = await api.requestEmailCode(trimmed(address.value), m.purpose);
        challenge = answer.challenge;
        status.textContent = TEXT.codeSent;
      } catch (error) {
        status.textContent = toUiError(error).message;
      }
    });

    async function finish() {
      clear(stepMsg);
      const warn = (text) => show(stepMsg, note(text, 'warn'));
      const digits = trimmed(code.value);
      if (!/^[0-9]{6}$/.test(digits)) return warn(TEXT.enterCode);
      if (mode === 'forgot') {
        if (!newMeter.ok) {
          show(stepMsg, note(TEXT.strongerPassword, 'warn', { 'data-stale': 'weak' }));
          return;
        }
        if (newPassword.value !== newConfirm.value) return warn(TEXT.passwordsDiffer);
      }
      const form = formOf(challenge, digits);
      try {
        if (mode === 'forgot') {
          const chosen = newPassword.value;
          await runBusy(finalButton, m.busy, () => api.resetPassword(form.email, challenge, digits, chosen));
          newPassword.value = '';
          newConfirm.value = '';
          code.value = '';
          const changed = note(TEXT.passwordChanged, 'ok');
          replaceContent(body, changed,
            switchMode ? el('div', { class: 'actions' },
              button(TEXT.signIn, () => switchMode('sign_in', form.email), 'primary')) : null);
          focusOn(changed);
          return;
        }
        const account = await runBusy(finalButton, m.busy, () => api.emailSignUp(form, mode === 'reset_keys', replace));
        password.value = '';
        if (confirm) confirm.value = '';
        code.value = '';
        await done(account);
      } catch (error) {
        if (toUiError(error).kind === 'account_exists') show(stepMsg, emailExistsBlock(form, error, backToPassword));
        else if (isRefusedPassword(error)) backToPassword(error);
        else show(stepMsg, errorPanel(error));
      }
    }

    function backToPassword(error) {
      step.remove();
      firstStep.classList.remove('hidden');
      show(msg, errorPanel(error));
      password.focus();
      password.select();
    }

    firstStep.classList.add('hidden');
    // The code's field takes the focus: it is described by where the code went.
    const sentTo = el('p', { id: uniqueId('sent') }, TEXT.codeSentTo[0], el('strong', {}, trimmed(address.value)), TEXT.codeSentTo[1]);
    const codeField = field(TEXT.code, code);
    code.setAttribute('aria-describedby', sentTo.id);
    const step = el('div', {},
      sentTo,
      note(TEXT.checkSpam),
      codeField,
      newPassword ? field(TEXT.newPassword, newPassword) : null,
      newConfirm ? field(TEXT.confirmNewPassword, newConfirm) : null,
      newMeter ? newMeter.node : null,
      el('div', { class: 'actions' }, finalButton),
      el('p', { class: 'small' }, resend, ' ', status),
      stepMsg);
    body.append(step);
    code.focus();
  }

  function emailExistsBlock(form, error, refused) {
    const restoreMsg = messageArea();
    const resetMsg = messageArea();
    const recovery = passwordInput({ placeholder: TEXT.recoveryPassword });
    const choose = button(TEXT.chooseBackup, async () => {
      clear(restoreMsg);
      if (recovery.value === '') {
        show(restoreMsg, note(TEXT.enterRecoveryPassword, 'warn'));
        return;
      }
      try {
        const account = await runBusy(choose, TEXT.restoring, () => api.emailRestore(form, recovery.value, replace));
        if (account === null || account === undefined) return;
        recovery.value = '';
        await done(account, { restored: true });
      } catch (failure) {
        recovery.value = '';
        if (isRefusedPassword(failure)) refused(failure);
        else show(restoreMsg, errorPanel(failure));
      }
    }, 'primary');
    const understand = checkbox(TEXT.understandReset);
    const reset = button(TEXT.resetKeys, async () => {
      clear(resetMsg);
      if (!understand.box.checked) {
        show(resetMsg, note(TEXT.tickFirst, 'warn'));
        return;
      }
      try {
        const account = await runBusy(reset, TEXT.resetting, () => api.emailSignUp(form, true, replace));
        await done(account);
      } catch (failure) {
        if (isRefusedPassword(failure)) refused(failure);
        else show(resetMsg, errorPanel(failure));
      }
    }, 'danger');
    return el('div', {},
      errorPanel(error),
      card(TEXT.restoreTitle, field(TEXT.recoveryPassword, recovery), el('div', { class: 'actions' }, choose), restoreMsg),
      card(TEXT.noBackup,
        el('p', {}, TEXT.resetExplained),
        understand.row, el('div', { class: 'actions' }, reset), resetMsg));
  }

  return node;
}

// The backup card's fields and button: checks, then the native save dialog.
export function backupControls(onSaved) {
  const area = messageArea();
  const pass = passwordInput();
  const repeat = passwordInput();
  const save = button(TEXT.saveBackup, async () => {
    clear(area);
    if ([...pass.value].length < 10) {
      show(area, note(TEXT.backupTooShort, 'warn'));
      return;
    }
    if (pass.value !== repeat.value) {
      show(area, note(TEXT.passwordsDiffer, 'warn'));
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
