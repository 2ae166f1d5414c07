// The main window: the shell that loads the state, draws the frame and runs
// the background checks, and every screen of the main window.
import {
  api, asSentence, badge, baseName, brandLockup, brandSymbol, button, card, checkbox, clear, copyText,
  dropZone, el, errorPanel, facts, field, formatSize, formatTime, hiddenText, input, linkButton, listen, messageArea,
  mono, note, panel, platform, presenceMethods, replaceContent, retryButton, revealLabel, runBusy, select,
  setPersonalMode, shellVersion, show, small, spinner, statusPill, toUiError, toneIcon, uniqueId,
} from './components.js';

const MINUTE = 60 * 1000;
const nowSeconds = () => Math.floor(Date.now() / 1000);
const trimmed = (value) => String(value ?? '').trim();
const orNull = (value) => (trimmed(value) === '' ? null : trimmed(value));

// ---------------------------------------------------------------------------
// Shell

const root = document.getElementById('app');

const shell = {
  route: 'open',
  arg: undefined,
  requestsCount: 0,
  offer: null,
  bannerDismissed: false,
  lastUpdateCheck: 0,
  suspended: false,
  nameStatus: 'unknown',
  nameCheckRunning: false,
  requestsItem: null,
};

const ctx = {
  state: null,
  onFiles: null,
  async refreshState() {
    ctx.state = await api.state();
    setPersonalMode(ctx.state.personal);
    return ctx.state;
  },
  go(route, arg) {
    if (shell.route === 'open' && route !== 'open') api.cancelOpen().catch(() => {});
    shell.route = route;
    shell.arg = arg;
    draw();
  },
  redraw() {
    draw();
  },
  pickUpPending,
  refreshRequests: () => runRequestsCount(),
  checkForUpdate: (force = false) => runUpdateCheck(force),
};

const isConfigured = () => Boolean(ctx.state && ctx.state.configured);
const isPersonal = () => isConfigured() && Boolean(ctx.state.personal);

const NAV = {
  personal: [['send', 'Send'], ['open', 'Open'], ['history', 'History'], ['requests', 'Requests'], ['settings', 'Settings']],
  company: [['open', 'Open'], ['send', 'Protect & send'], ['admin', 'Admin'], ['settings', 'Settings']],
};

function draw() {
  clear(root);
  ctx.onFiles = null;
  const state = ctx.state;
  if (shell.suspended && isConfigured()) {
    drawSuspended();
    return;
  }
  if (isPersonal() && shell.nameStatus === 'missing') {
    const column = el('main', { class: 'bare' });
    root.append(column);
    nameScreen(column, () => {
      shell.nameStatus = 'yes';
      shell.route = 'send';
      shell.arg = undefined;
      draw();
    });
    return;
  }
  if (isPersonal() && shell.nameStatus === 'unknown') runNameCheck();
  if (!isConfigured()) {
    shell.nameStatus = 'unknown';
    if (shell.route !== 'setup' && shell.route !== 'welcome') shell.route = 'welcome';
  }

  let column;
  if (!isConfigured()) {
    column = el('main', { class: 'bare' });
    root.append(column);
  } else {
    column = el('main', { class: 'content' });
    root.append(el('div', { class: 'layout' }, sidebar(), column));
  }
  if (shell.offer && !shell.bannerDismissed) column.append(updateBanner());
  if (state.config_error && shell.route === 'setup') {
    column.append(errorPanel({
      kind: 'config',
      message: `The existing configuration (${state.config_path}) couldn't be loaded: ${state.config_error}`,
      deny_reason: null,
      exit_code: 2,
      path: null,
    }));
  }
  const screen = el('div', { class: 'screen' });
  column.append(screen);
  drawRoute(screen);
  focusScreen(screen);
}

// Moves the focus to the new screen's title unless the screen placed it.
function focusScreen(screen) {
  queueMicrotask(() => {
    const active = document.activeElement;
    if (active && active !== document.body && document.contains(active)) return;
    const title = screen.querySelector('h1');
    if (title) {
      title.setAttribute('tabindex', '-1');
      title.focus({ preventScroll: true });
    }
  });
}

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]';

// Moves the focus into a part of a screen that was just drawn again or
// replaced, so that the next Tab goes on from there rather than from the top:
// the node itself when it takes the focus, else its first heading, else the
// node. Nothing happens once the node has left the page.
function focusOn(node) {
  if (!node || !node.isConnected) return;
  const target = node.matches(FOCUSABLE) ? node : node.querySelector('h1, h2, h3') || node;
  if (!target.matches(FOCUSABLE)) target.setAttribute('tabindex', '-1');
  target.focus();
}

// A row of tabs with their panel: the tabs take one Tab stop, the arrow keys,
// Home and End move between them and choose the tab they reach.
function tabList(label, tabs, current, choose) {
  const panelId = uniqueId('tabpanel');
  const row = el('div', { class: 'tabs', role: 'tablist', 'aria-label': label });
  const buttons = tabs.map(([name, text]) => el('button', {
    type: 'button', role: 'tab', id: uniqueId('tab'), class: `tab${current === name ? ' is-current' : ''}`,
    'aria-selected': current === name ? 'true' : 'false', 'aria-controls': panelId,
    tabindex: current === name ? '0' : '-1', 'data-tab': name,
    onclick: () => choose(name),
  }, text));
  row.append(...buttons);
  row.addEventListener('keydown', (event) => {
    const at = buttons.indexOf(document.activeElement);
    if (at < 0) return;
    const moves = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: buttons.length - 1 };
    if (!(event.key in moves)) return;
    event.preventDefault();
    const next = (moves[event.key] + buttons.length) % buttons.length;
    choose(tabs[next][0]);
  });
  const selected = buttons.find((b) => b.dataset.tab === current) || buttons[0];
  const tabPanel = el('div', { role: 'tabpanel', id: panelId, 'aria-labelledby': selected?.id });
  return { row, panel: tabPanel, selected };
}

function drawRoute(screen) {
  const { route, arg } = shell;
  switch (route) {
    case 'welcome': welcomeScreen(screen); break;
    case 'setup': {
      const options = arg && typeof arg === 'object' ? arg : {};
      setupScreen(screen, {
        replace: options.replace ?? Boolean(ctx.state.config_error),
        form: options.form ?? null,
      });
      break;
    }
    case 'open': openScreen(screen, typeof arg === 'string' ? arg : null); break;
    case 'send':
      if (isPersonal()) personalSendScreen(screen, arg && typeof arg === 'object' ? arg : {});
      else orgSendScreen(screen);
      break;
    case 'history': historyScreen(screen, arg === 'received' ? 'received' : 'sent'); break;
    case 'file': fileScreen(screen, String(arg ?? '')); break;
    case 'requests': requestsScreen(screen); break;
    case 'admin': adminScreen(screen); break;
    case 'settings': settingsScreen(screen); break;
    default: welcomeScreen(screen);
  }
}

function sidebar() {
  const items = isPersonal() ? NAV.personal : NAV.company;
  const nav = el('nav', { class: 'nav', 'aria-label': 'Main' });
  for (const [route, label] of items) {
    const item = navItem(route, label);
    if (route === 'requests') shell.requestsItem = item;
    nav.append(item);
  }
  const foot = el('div', { class: 'sidebar-foot' },
    el('div', {}, isPersonal() ? ctx.state.email : ctx.state.org_id),
    ctx.state.dev ? badge('dev', 'warn') : null);
  return el('aside', { class: 'sidebar' },
    brandLockup(),
    el('p', { class: 'sidebar-name' }, 'Quillora'),
    nav,
    shell.offer && shell.bannerDismissed
      ? button(`Update to ${shell.offer.version}`, () => {
        shell.bannerDismissed = false;
        draw();
      })
      : null,
    foot);
}

function navItem(route, label) {
  const current = shell.route === route || (route === 'history' && shell.route === 'file');
  const count = route === 'requests' && shell.requestsCount > 0
    ? el('span', { class: 'nav-count', 'aria-label': `${shell.requestsCount} waiting` }, String(shell.requestsCount))
    : null;
  return el('button', {
    type: 'button',
    class: `nav-item${current ? ' is-current' : ''}`,
    'data-route': route,
    'aria-current': current ? 'page' : null,
    onclick: () => ctx.go(route),
  }, el('span', {}, label), count);
}

// A download that doesn't match the signed release is refused as an update,
// not presented as an untrusted protected file.
function updateErrorPanel(error) {
  const e = toUiError(error);
  if (e.kind === 'rejected' && /update refused/.test(String(e.message))) {
    return panel('stop', 'Update refused', [el('p', {},
      "The download doesn't match the signed release, so nothing was installed and this version keeps running. Try again later.")]);
  }
  return errorPanel(error);
}

function updateBanner() {
  const offer = shell.offer;
  const area = messageArea();
  // Where this copy can't install an update itself, the banner says how it is updated instead.
  const install = offer.install_blocked ? null : button(`Install ${offer.version} and restart`, async () => {
    clear(area);
    try {
      await runBusy(install, 'Installing…', () => api.installUpdate());
    } catch (error) {
      show(area, updateErrorPanel(error));
    }
  }, 'primary');
  return panel('info', `Version ${offer.version} is available`, [
    offer.notes ? el('p', {}, offer.notes) : null,
    offer.install_blocked
      ? el('p', {}, asSentence(offer.install_blocked))
      : small("Signed by the TUQ release key built into this app; the download is checked before it's installed."),
    el('div', { class: 'actions' }, install, button('Later', () => {
      shell.bannerDismissed = true;
      draw();
    })),
    area,
  ], { role: 'status', class: 'update-banner' });
}

function drawSuspended() {
  const column = el('main', { class: 'bare' });
  root.append(column);
  if (shell.offer) column.append(updateBanner());
  const line = small('');
  const again = button('Check again', async () => {
    await runBusy(again, 'Checking…', () => runAccountCheck());
    if (shell.suspended) line.textContent = 'Still suspended.';
  });
  column.append(
    el('div', { class: 'lockup-centre' }, brandLockup()),
    errorPanel({ kind: 'suspended', message: '', deny_reason: null, exit_code: 1, path: null }, [again], { level: 1 }),
    line,
    small(`Signed in as ${ctx.state.email}.`));
}

async function runAccountCheck() {
  if (!isPersonal()) return;
  let suspended = shell.suspended;
  try {
    await api.account();
    suspended = false;
  } catch (error) {
    if (toUiError(error).kind === 'suspended') suspended = true;
  }
  if (suspended !== shell.suspended) {
    shell.suspended = suspended;
    if (!suspended) {
      shell.route = 'send';
      shell.arg = undefined;
    }
    draw();
  }
}

async function runNameCheck() {
  if (shell.nameCheckRunning || shell.nameStatus !== 'unknown') return;
  shell.nameCheckRunning = true;
  try {
    const name = await api.accountName();
    if (trimmed(name?.first_name) !== '' || trimmed(name?.last_name) !== '') {
      shell.nameStatus = 'yes';
    } else {
      shell.nameStatus = 'missing';
      draw();
    }
  } catch {
    // Stays unknown: the next drawing asks again.
  } finally {
    shell.nameCheckRunning = false;
  }
}

async function pickUpPending() {
  if (!isConfigured() || shell.suspended) return;
  let paths = [];
  try {
    paths = (await api.takePending()) || [];
  } catch {
    paths = [];
  }
  if (paths.length) ctx.go('open', paths[paths.length - 1]);
}

async function runRequestsCount() {
  if (!isPersonal()) return;
  let count = shell.requestsCount;
  try {
    count = ((await api.requests()) || []).length;
  } catch (error) {
    if (toUiError(error).kind === 'suspended') runAccountCheck();
    return;
  }
  if (count !== shell.requestsCount) {
    shell.requestsCount = count;
    if (shell.requestsItem && shell.requestsItem.isConnected) {
      const fresh = navItem('requests', 'Requests');
      shell.requestsItem.replaceWith(fresh);
      shell.requestsItem = fresh;
    }
  }
}

async function runUpdateCheck(force) {
  if (!ctx.state || !ctx.state.updates_available) return null;
  shell.lastUpdateCheck = Date.now();
  let offer;
  try {
    offer = await api.checkUpdate();
  } catch (error) {
    if (force) throw error;
    return null;
  }
  if (offer && (!shell.offer || shell.offer.version !== offer.version || (force && shell.bannerDismissed))) {
    shell.offer = offer;
    shell.bannerDismissed = false;
    if (!force) draw();
  }
  return offer || null;
}

// Only a drop counts; ".tuq" files open from anywhere, other files go to
// the screen that takes them.
function onDrop(paths) {
  if (!isConfigured() || shell.suspended || !Array.isArray(paths)) return;
  if (shell.route === 'send' && ctx.onFiles) {
    ctx.onFiles(paths);
    return;
  }
  const protectedFiles = paths.filter((p) => String(p).toLowerCase().endsWith('.tuq'));
  if (protectedFiles.length) ctx.go('open', protectedFiles[0]);
  else if (ctx.onFiles && shell.route !== 'open') ctx.onFiles(paths);
}

function presenceHint() {
  const os = platform();
  let text;
  if (os === 'windows') {
    text = ["Windows is asking you to confirm it's you (PIN, fingerprint or password). If you don't see it, click ",
      el('strong', {}, 'Windows Security'), ' in the taskbar.'];
  } else if (os === 'linux') {
    text = ["Your system is asking you to confirm it's you (your password). If you don't see it, look for its ",
      el('strong', {}, 'authentication dialog'), ' behind this window.'];
  } else {
    return null;
  }
  return el('div', { class: 'presence-hint hidden', role: 'status' }, toneIcon('info'), el('span', {}, text));
}

async function start() {
  // Dropped files would otherwise make the web view try to show them.
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => event.preventDefault());

  await ctx.refreshState();
  shell.route = ctx.state.configured ? (ctx.state.personal ? 'send' : 'open') : 'welcome';
  draw();

  await runAccountCheck();
  let lastFocusCheck = Date.now();
  setInterval(runAccountCheck, MINUTE);
  window.addEventListener('focus', () => {
    if (Date.now() - lastFocusCheck >= 30 * 1000) {
      lastFocusCheck = Date.now();
      runAccountCheck();
    }
  });

  await listen('open-file', () => pickUpPending()).catch(() => {});

  const hint = presenceHint();
  if (hint) {
    document.body.append(hint);
    await listen('presence', ({ payload }) => hint.classList.toggle('hidden', payload !== true)).catch(() => {});
  }

  await pickUpPending();

  runRequestsCount();
  setInterval(runRequestsCount, 20 * 1000);

  runUpdateCheck(false);
  setInterval(() => runUpdateCheck(false), 3 * 60 * MINUTE);
  window.addEventListener('focus', () => {
    if (Date.now() - shell.lastUpdateCheck > 60 * MINUTE) runUpdateCheck(false);
  });

  await listen('drag-drop', ({ payload }) => {
    if (payload && payload.type === 'drop') onDrop(payload.paths);
  }).catch(() => {});
}

// ---------------------------------------------------------------------------
// Welcome screen and personal account entry

const STRENGTH_LABELS = ['Very weak', 'Weak', 'Fair', 'Strong', 'Very strong'];

// The password strength meter: only the answer to the newest request
// changes the display.
function passwordMeter(words) {
  const bar = el('div', { class: 'meter-bar' });
  const label = el('div', { class: 'meter-label' });
  const tips = el('div', { class: 'meter-tips' });
  const node = el('div', { class: 'meter', 'aria-live': 'polite' },
    el('div', { class: 'meter-track', 'aria-hidden': 'true' }, bar), label, tips);
  let sequence = 0;
  const meter = {
    node,
    ok: false,
    reset() {
      sequence += 1;
      meter.ok = false;
      bar.style.width = '0%';
      bar.className = 'meter-bar';
      label.textContent = '';
      tips.textContent = 'At least 12 characters. A few unrelated words work well.';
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
      label.textContent = STRENGTH_LABELS[score] + (answer.ok ? ': good to use' : '');
      tips.textContent = (answer.feedback || []).join(' ');
      return answer;
    },
  };
  meter.reset();
  return meter;
}

function passwordInput(attrs = {}) {
  return input({ type: 'password', autocomplete: 'off', ...attrs });
}

function devUserOf(info, field) {
  return info && info.dev ? orNull(field?.value) : null;
}

function welcomeScreen(screen) {
  const providerArea = el('div', { class: 'providers' });
  const msg = messageArea();
  screen.append(
    el('div', { class: 'hero' },
      brandSymbol({ size: 72 }),
      el('h1', {}, 'Quillora'),
      el('p', { class: 'lead' }, 'Send files that only the people you choose can open, and stay in control after you send them.')),
    providerArea,
    msg,
    el('p', { class: 'small muted centred' }, 'Setting up for a company? ',
      linkButton('Company or test server setup', () => ctx.go('setup'))));

  providerArea.append(note('Connecting to the TUQ service…'));
  api.providers().then((info) => drawProviders(info), (error) => show(providerArea, errorPanel(error)));

  function signedIn(account) {
    clear(msg);
    show(providerArea, signedInPanel(account));
    focusOn(providerArea.firstChild);
  }

  function drawProviders(info) {
    const providers = info.providers || [];
    const formArea = el('div', { class: 'email-area' });
    const testUser = info.dev ? input({ placeholder: 'alice' }) : null;
    let restoreCard = null;

    const providerButton = (provider) => {
      const b = el('button', {
        type: 'button',
        class: `btn btn-provider btn-${String(provider.name).toLowerCase()}`,
        onclick: () => providerSignUp(provider, b, false),
      }, `Continue with ${provider.name}`);
      return b;
    };
    const providerButtons = providers.map(providerButton);
    const emailButton = el('button', { type: 'button', class: 'btn btn-provider', onclick: () => showEmailForm('sign_up') },
      'Create account with email');

    async function providerSignUp(provider, btn, reset) {
      const busy = info.dev ? 'Signing in…' : 'Finish signing in in your browser…';
      try {
        const account = await runBusy(btn, busy, () => api.signUp(provider.issuer, reset, devUserOf(info, testUser), false));
        await ctx.refreshState();
        signedIn(account);
      } catch (error) {
        if (toUiError(error).kind === 'account_exists') show(msg, providerExistsBlock(provider, error));
        else show(msg, errorPanel(error));
      }
    }

    function providerExistsBlock(provider, error) {
      const resetMsg = messageArea();
      const understand = checkbox('I understand that files sent to my old keys will no longer open');
      const reset = button('Reset my keys', () => {
        clear(resetMsg);
        if (!understand.box.checked) {
          show(resetMsg, note('Tick the box to confirm first.', 'warn'));
          return;
        }
        providerSignUp(provider, reset, true);
      }, 'danger');
      return el('div', {},
        errorPanel(error),
        providerRestoreCard(provider),
        card('No backup?',
          el('p', {}, "Resetting gives your account new keys. Files people sent you before can't be opened any more, and your other devices are signed out."),
          understand.row, el('div', { class: 'actions' }, reset), resetMsg));
    }

    function providerRestoreCard(provider) {
      const area = messageArea();
      const password = passwordInput({ placeholder: 'Recovery password' });
      const choose = button('Choose backup file…', async () => {
        clear(area);
        if (password.value === '') {
          show(area, note('Enter the recovery password first.', 'warn'));
          return;
        }
        try {
          const account = await runBusy(choose, 'Restoring…',
            () => api.restore(provider.issuer, password.value, devUserOf(info, testUser), false));
          if (account === null || account === undefined) return;
          await ctx.refreshState();
          signedIn(account);
        } catch (error) {
          show(area, errorPanel(error));
        }
      }, 'primary');
      return card('Restore from your backup',
        el('p', {}, `You'll sign in with ${provider.name}, then choose your .tuqbackup file.`),
        field('Recovery password', password),
        el('div', { class: 'actions' }, choose), area);
    }

    function showEmailForm(mode, email = '') {
      clear(msg);
      const form = emailForm({
        mode,
        email,
        replace: false,
        done: async (account) => {
          await ctx.refreshState();
          signedIn(account);
        },
        switchMode: (next, typed) => showEmailForm(next, typed),
      });
      show(formArea, form);
      form.scrollIntoView?.({ block: 'start', behavior: 'smooth' });
    }

    const restoreLine = providers.length
      // The restore card is for the first provider, whichever it is: the link names it.
      ? small('New computer? ', linkButton(`Restore a ${providers[0].name} account from a backup`, () => {
        if (restoreCard && restoreCard.isConnected) return;
        restoreCard = providerRestoreCard(providers[0]);
        msg.append(restoreCard);
      }))
      : null;

    const promise = (text) => el('li', {}, toneIcon('ok'), el('span', {}, text));
    show(providerArea,
      card(null,
        providerButtons,
        providers.length ? el('div', { class: 'divider' }, 'or') : null,
        emailButton,
        el('p', { class: 'small muted centred' }, 'Already have an email account? ',
          linkButton('Sign in with email', () => showEmailForm('sign_in'))),
        testUser ? field('Test account', testUser, 'Development stack: alice, bob or carol') : null,
        el('ul', { class: 'promises' },
          promise('Your keys are made on this device and stay in its keychain.'),
          promise('Files are encrypted and opened only in this app, never in a browser.'),
          promise('Send by email address: the app finds the right keys for you.')),
        restoreLine),
      formArea);
    (testUser || providerButtons[0] || emailButton).focus();
  }
}

const EMAIL_MODES = {
  sign_up: { title: 'Create an account with your email', first: 'Continue', purpose: 'sign_up', final: 'Create account', kind: 'primary', busy: 'Creating your keys…' },
  sign_in: { title: 'Sign in with your email', first: 'Continue', purpose: 'sign_in', final: 'Sign in', kind: 'primary', busy: 'Checking…' },
  forgot: { title: 'Choose a new password', first: 'Email me a code', purpose: 'reset_password', final: 'Set new password', kind: 'primary', busy: 'Checking…' },
  reset_keys: { title: 'Reset your keys', first: 'Continue', purpose: 'sign_in', final: 'Reset my keys', kind: 'danger', busy: 'Checking…' },
};

// The e-mail account form in one of its four modes.
function emailForm({ mode, email = '', replace = false, done, switchMode = null }) {
  const m = EMAIL_MODES[mode];
  const body = el('div', {});
  const node = card(m.title, body);
  const msg = messageArea();

  const first = mode === 'sign_up' ? input({ autocomplete: 'given-name', maxlength: 64 }) : null;
  const last = mode === 'sign_up' ? input({ autocomplete: 'family-name', maxlength: 64 }) : null;
  const address = input({ type: 'email', placeholder: 'you@example.com', autocomplete: 'email' });
  address.value = email;
  const password = mode !== 'forgot' ? passwordInput() : null;
  const confirm = mode === 'sign_up' ? passwordInput() : null;
  const words = () => [trimmed(address.value), trimmed(first?.value), trimmed(last?.value)];
  const meter = mode === 'sign_up' ? passwordMeter(words) : null;
  const refreshMeter = () => meter && meter.update(password.value);
  if (meter) [first, last, address, password].forEach((f) => f.addEventListener('input', refreshMeter));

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
    if (!trimmed(address.value).includes('@')) return warn('Enter your email address.');
    if (mode === 'sign_up' && (trimmed(first.value) === '' || trimmed(last.value) === '')) {
      return warn('Enter your first and last name.');
    }
    if (mode !== 'forgot' && password.value === '') return warn('Enter your password.');
    if (mode === 'sign_up' && !meter.ok) return warn('Choose a stronger password (see the tips under the meter).');
    if (mode === 'sign_up' && password.value !== confirm.value) return warn("The two passwords don't match.");
    try {
      const answer = await runBusy(firstButton, 'Sending the code…',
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
    mode === 'sign_up' ? el('div', { class: 'grid2' }, field('First name', first), field('Last name', last)) : null,
    field('Email address', address),
    password ? field('Password', password) : null,
    confirm ? field('Confirm password', confirm) : null,
    meter ? meter.node : null,
    el('div', { class: 'actions' }, firstButton),
    mode === 'sign_in' && switchMode
      ? small(linkButton('Forgot your password?', () => switchMode('forgot', trimmed(address.value))))
      : null,
    mode === 'sign_up' ? small('Your name is shown to people you send files to, next to your verified email address.') : null,
    msg);
  body.append(firstStep);
  if (meter) refreshMeter();

  function codeStep(initialChallenge) {
    let challenge = initialChallenge;
    const stepMsg = messageArea();
    const code = input({ inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: 6, placeholder: '123456' });
    const newPassword = mode === 'forgot' ? passwordInput() : null;
    const newConfirm = mode === 'forgot' ? passwordInput() : null;
    const newMeter = mode === 'forgot' ? passwordMeter(() => [trimmed(address.value)]) : null;
    if (newMeter) newPassword.addEventListener('input', () => newMeter.update(newPassword.value));
    const status = el('span', { class: 'small muted', 'aria-live': 'polite' });
    const finalButton = button(m.final, () => finish(), m.kind);
    enterPresses(code, finalButton);
    const resend = linkButton('Send a new code', async () => {
      status.textContent = '';
      try {
        const answer = await api.requestEmailCode(trimmed(address.value), m.purpose);
        challenge = answer.challenge;
        status.textContent = 'Sent. Use the newest code.';
      } catch (error) {
        status.textContent = toUiError(error).message;
      }
    });

    async function finish() {
      clear(stepMsg);
      const warn = (text) => show(stepMsg, note(text, 'warn'));
      const digits = trimmed(code.value);
      if (!/^[0-9]{6}$/.test(digits)) return warn('Enter the 6 digits from the email.');
      if (mode === 'forgot') {
        if (!newMeter.ok) return warn('Choose a stronger password (see the tips under the meter).');
        if (newPassword.value !== newConfirm.value) return warn("The two passwords don't match.");
      }
      const form = formOf(challenge, digits);
      try {
        if (mode === 'forgot') {
          const chosen = newPassword.value;
          await runBusy(finalButton, m.busy, () => api.resetPassword(form.email, challenge, digits, chosen));
          newPassword.value = '';
          newConfirm.value = '';
          const changed = note('Your password is changed. Sign in with it now.', 'ok');
          replaceContent(body, changed,
            switchMode ? el('div', { class: 'actions' },
              button('Sign in', () => switchMode('sign_in', form.email), 'primary')) : null);
          focusOn(changed);
          return;
        }
        const account = await runBusy(finalButton, m.busy, () => api.emailSignUp(form, mode === 'reset_keys', replace));
        password.value = '';
        if (confirm) confirm.value = '';
        await done(account);
      } catch (error) {
        if (toUiError(error).kind === 'account_exists') show(stepMsg, emailExistsBlock(form, error));
        else show(stepMsg, errorPanel(error));
      }
    }

    firstStep.classList.add('hidden');
    const step = el('div', {},
      el('p', {}, 'We sent a 6-digit code to ', el('strong', {}, trimmed(address.value)), '. It expires in 10 minutes.'),
      note("Can't find it? Check your Spam or Junk folder. If it's there, open it and choose “Not spam” (or “Report not spam”), so future emails from TUQ reach your inbox."),
      field('Code', code),
      newPassword ? field('New password', newPassword) : null,
      newConfirm ? field('Confirm new password', newConfirm) : null,
      newMeter ? newMeter.node : null,
      el('div', { class: 'actions' }, finalButton),
      el('p', { class: 'small' }, resend, ' ', status),
      stepMsg);
    body.append(step);
    code.focus();
  }

  function emailExistsBlock(form, error) {
    const restoreMsg = messageArea();
    const resetMsg = messageArea();
    const recovery = passwordInput({ placeholder: 'Recovery password' });
    const choose = button('Choose backup file…', async () => {
      clear(restoreMsg);
      if (recovery.value === '') {
        show(restoreMsg, note('Enter the recovery password first.', 'warn'));
        return;
      }
      try {
        const account = await runBusy(choose, 'Restoring…', () => api.emailRestore(form, recovery.value, replace));
        if (account === null || account === undefined) return;
        await done(account);
      } catch (failure) {
        show(restoreMsg, errorPanel(failure));
      }
    }, 'primary');
    const understand = checkbox('I understand that files sent to my old keys will no longer open');
    const reset = button('Reset my keys', async () => {
      clear(resetMsg);
      if (!understand.box.checked) {
        show(resetMsg, note('Tick the box to confirm first.', 'warn'));
        return;
      }
      try {
        const account = await runBusy(reset, 'Resetting…', () => api.emailSignUp(form, true, replace));
        await done(account);
      } catch (failure) {
        show(resetMsg, errorPanel(failure));
      }
    }, 'danger');
    return el('div', {},
      errorPanel(error),
      card('Restore from your backup', field('Recovery password', recovery), el('div', { class: 'actions' }, choose), restoreMsg),
      card('No backup?',
        el('p', {}, "Resetting gives your account new keys. Files people sent you before can't be opened any more, and your other devices are signed out."),
        understand.row, el('div', { class: 'actions' }, reset), resetMsg));
  }

  return node;
}

// The backup card's fields and button: checks, then the native save dialog.
function backupControls(onSaved) {
  const area = messageArea();
  const pass = passwordInput();
  const repeat = passwordInput();
  const save = button('Save backup…', async () => {
    clear(area);
    if ([...pass.value].length < 10) {
      show(area, note('Use at least 10 characters. A few random words work well.', 'warn'));
      return;
    }
    if (pass.value !== repeat.value) {
      show(area, note("The two passwords don't match.", 'warn'));
      return;
    }
    try {
      const answer = await runBusy(save, 'Encrypting…', () => api.saveBackup(pass.value));
      if (answer === null || answer === undefined) return;
      pass.value = '';
      repeat.value = '';
      show(area, note('Backup saved. Keep it somewhere safe, away from this computer.', 'ok'));
      onSaved?.();
    } catch (error) {
      show(area, errorPanel(error));
    }
  }, 'primary');
  return { pass, repeat, save, area };
}

function signedInPanel(account) {
  const later = button('Later', async () => {
    ctx.go('send');
    await ctx.pickUpPending();
  });
  const backup = backupControls(() => {
    later.textContent = 'Continue';
  });
  return el('div', {},
    panel('ok', `Signed in as ${account.email}`, [
      el('p', {}, 'This device\'s keys are ready. People can now send you files by your email address.'),
    ], { role: 'status' }),
    card('Save a backup of your keys',
      el('p', {}, "Your private keys never leave this device, so if you lose it, files sent to you can't be opened. One backup file, locked with a recovery password, lets you restore them on a new computer."),
      el('div', { class: 'grid2' }, field('Recovery password', backup.pass), field('Repeat password', backup.repeat)),
      small("There's no way to recover this password. Nobody else, including TUQ, can open the backup without it."),
      el('div', { class: 'actions' }, backup.save, later),
      backup.area));
}

// Shown by the shell, alone, while a personal account has no name.
function nameScreen(column, onDone) {
  const area = messageArea();
  const first = input({ autocomplete: 'given-name', maxlength: 64 });
  const last = input({ autocomplete: 'family-name', maxlength: 64 });
  const go = button('Continue', async () => {
    clear(area);
    if (trimmed(first.value) === '' || trimmed(last.value) === '') {
      show(area, note('Enter your first and last name.', 'warn'));
      return;
    }
    try {
      await runBusy(go, 'Saving…', () => api.setAccountName(first.value, last.value));
      onDone();
    } catch (error) {
      show(area, errorPanel(error));
    }
  }, 'primary');
  for (const f of [first, last]) {
    f.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        go.click();
      }
    });
  }
  // The screen is shown alone: its card's title is the page's title.
  const nameCard = card(null,
    el('h1', { class: 'card-title' }, "What's your name?"),
    el('p', {}, 'People you send files to see it next to your email address, ', el('strong', {}, ctx.state.email ?? ''), ', so they know the file is from you.'),
    el('div', { class: 'grid2' }, field('First name', first), field('Last name', last)),
    small("Use your real name. It can't be changed later."),
    el('div', { class: 'actions' }, go),
    area);
  column.append(el('div', { class: 'lockup-centre' }, brandLockup()), nameCard);
  first.focus();
}

// ---------------------------------------------------------------------------
// Company setup and organisation registration

const WIZARD_STEPS = ['Details', 'Prove your domain', 'Sign in', 'Keys'];

function wizardSteps(active) {
  return el('ol', { class: 'wizard', 'aria-label': 'Registration steps' },
    WIZARD_STEPS.map((label, i) => el('li', {
      class: i < active ? 'is-done' : i === active ? 'is-active' : '',
      'aria-current': i === active ? 'step' : null,
    }, label, i < active ? hiddenText(': done') : null)));
}

function screenHead(title, lead) {
  return el('div', { class: 'head' }, el('h1', {}, title), lead ? el('p', { class: 'lead' }, lead) : null);
}

const noAutofill = { spellcheck: 'false', autocomplete: 'off' };

function setupScreen(screen, { replace, form }) {
  if (ctx.state.prefs && ctx.state.prefs.pending_org) {
    proofPage(screen, ctx.state.prefs.pending_org, replace);
    return;
  }
  const msg = messageArea();
  const serviceUrl = input({ type: 'url', placeholder: 'https://tuq.example.com:8443', ...noAutofill });
  const registryKey = input({ class: 'mono', placeholder: '64 hex characters', ...noAutofill });
  const orgId = input({ placeholder: 'e.g. example-corp', ...noAutofill });
  const clientId = input({ placeholder: 'e.g. tuq-desktop', ...noAutofill });
  const dev = checkbox('Development mode (local test stack only: allows http and test users)');
  let outputDir = null;
  const fill = (f) => {
    serviceUrl.value = f.service_url ?? '';
    registryKey.value = f.registry_key ?? '';
    orgId.value = f.org_id ?? '';
    clientId.value = f.idp_client_id ?? '';
    dev.box.checked = Boolean(f.dev);
    outputDir = f.default_output_dir ?? null;
  };
  if (form) fill(form);
  const formNow = () => ({
    service_url: trimmed(serviceUrl.value),
    registry_key: trimmed(registryKey.value),
    org_id: trimmed(orgId.value),
    idp_client_id: trimmed(clientId.value),
    dev: dev.box.checked,
    default_output_dir: outputDir,
  });

  const verify = button('Verify', async () => {
    clear(msg);
    const f = formNow();
    if (!f.service_url || !f.registry_key || !f.org_id || !f.idp_client_id) {
      show(msg, note('Fill in all four fields.', 'warn'));
      return;
    }
    let summary;
    try {
      summary = await runBusy(verify, 'Verifying…', () => api.setupVerify(f));
    } catch (error) {
      const e = toUiError(error);
      show(msg, errorPanel(e.kind === 'other' || e.kind === 'rejected'
        ? { ...e, kind: 'config', message: `Couldn't verify with this registry key fingerprint: ${e.message}` }
        : e));
      return;
    }
    const save = button('Save and continue', async () => {
      try {
        await runBusy(save, 'Saving…', () => api.setupSave(formNow(), replace));
        await ctx.refreshState();
        ctx.go('open');
        await ctx.pickUpPending();
      } catch (error) {
        show(msg, errorPanel(error));
      }
    }, 'primary');
    show(msg, panel('ok', 'Verified with the registry key', [
      facts([
        ['Service', `${summary.service_id} (${summary.service_url})`],
        ['Your organization', `${summary.org_display_name} (${summary.org_id})`],
        ['Company sign-in', summary.idp_issuer],
        ['Can receive files', summary.can_receive ? 'Yes' : 'No (no key agent yet; you can still send)'],
      ]),
      el('div', { class: 'actions' }, save),
    ], { role: 'status' }));
    save.focus();
  }, 'primary');

  const importButton = button('Import config file…', async () => {
    let path;
    try {
      path = await api.pick('config');
    } catch {
      return;
    }
    if (!path) return;
    try {
      fill(await api.readConfigFile(path));
      show(msg, note('Details imported. Verify them before saving.'));
    } catch (error) {
      show(msg, errorPanel(error));
    }
  });

  screen.append(
    screenHead(replace ? 'Change setup' : 'Set up Quillora',
      "Your administrator gives you these details. The registry key fingerprint is how the app knows it's talking to the real TUQ service, so copy it exactly."),
    el('section', { class: 'panel panel-info' }, el('div', { class: 'panel-head' }, toneIcon('info'),
      el('p', { class: 'panel-line' }, 'Setting up TUQ for a new organization? ',
        linkButton('Register a new organization…', () => {
          clear(screen);
          if (ctx.state.prefs && ctx.state.prefs.pending_org) proofPage(screen, ctx.state.prefs.pending_org, replace);
          else registerPage(screen, replace);
        })))),
    card(null,
      field('TUQ service URL', serviceUrl),
      field('Registry key fingerprint', registryKey, 'Published by your TUQ service. Every organization\'s keys are checked against the key it identifies.'),
      field('Your organization ID', orgId),
      field('Sign-in client ID', clientId, "The TUQ app's client ID at your company login."),
      dev.row,
      el('div', { class: 'actions' }, verify, importButton,
        replace ? linkButton('Cancel', () => ctx.go('settings')) : null)),
    msg);
}

// "Example Labs, Inc." -> "example-labs-inc"
function suggestOrgId(name) {
  return String(name).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 63);
}

function registerPage(screen, replace) {
  clear(screen);
  const msg = messageArea();
  const serviceUrl = input({ type: 'url', placeholder: 'https://tuq.example.com:8443', ...noAutofill });
  const registryKey = input({ class: 'mono', placeholder: '64 hex characters', ...noAutofill });
  const name = input({ placeholder: 'e.g. Example Labs', ...noAutofill });
  const orgId = input({ placeholder: 'e.g. example-labs', ...noAutofill });
  const domain = input({ placeholder: 'example.com', ...noAutofill });
  const agentUrl = input({ type: 'url', placeholder: 'https://agent.example.com (optional)', ...noAutofill });
  const issuer = input({ type: 'url', ...noAutofill });
  const clientId = input({ placeholder: 'e.g. tuq-desktop', ...noAutofill });
  const dev = checkbox('Development mode (local test stack only)');
  let idTyped = false;
  orgId.addEventListener('input', () => {
    idTyped = true;
  });
  name.addEventListener('input', () => {
    if (!idTyped) orgId.value = suggestOrgId(name.value);
  });

  const register = button('Register', async () => {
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
      show(msg, note('Fill in every field (the key agent is optional).', 'warn'));
      return;
    }
    try {
      const pending = await runBusy(register, 'Registering…', () => api.onboardRegister(req));
      await ctx.refreshState();
      proofPage(screen, pending, replace);
    } catch (error) {
      show(msg, errorPanel(error));
    }
  }, 'primary');

  screen.append(
    wizardSteps(0),
    screenHead('Register a new organization',
      "You'll prove that your organization controls its domain and its company sign-in. The person who signs in at the end becomes its first administrator."),
    card('TUQ service',
      field('TUQ service URL', serviceUrl),
      field('Registry key fingerprint', registryKey, "Published by the TUQ service. The app checks the service's post-quantum registry key against it before sending anything.")),
    card('Your organization',
      field('Name', name),
      field('Organization ID', orgId, 'Lowercase letters, digits and dashes. Others use it to send you files.'),
      field('Domain', domain, "You'll add a DNS record to it."),
      field('Key agent URL', agentUrl, 'Needed to receive files. You can add it later.')),
    card('Company sign-in',
      field('Sign-in issuer URL', issuer, 'Your identity provider (Entra ID, Okta, Google…).'),
      field('Client ID', clientId, 'The TUQ app registered at your identity provider.'),
      dev.row),
    el('div', { class: 'actions' }, register, linkButton('Back', () => ctx.go('setup', { replace }))),
    msg);
  name.focus();
}

function copyButton(text) {
  const b = button('Copy', async () => {
    const done = await copyText(text);
    b.textContent = done ? 'Copied' : 'Select and copy';
    if (done) setTimeout(() => { b.textContent = 'Copy'; }, 1500);
  }, 'secondary', { class: 'btn-small' });
  return b;
}

function proofPage(screen, pending, replace) {
  clear(screen);
  const req = pending.request || {};
  const msg = messageArea();
  const testUser = req.dev ? input({ placeholder: "first administrator's test user" }) : null;
  const verify = button('Verify and sign in', async () => {
    clear(msg);
    try {
      await runBusy(verify, 'Waiting for sign-in…', () => api.onboardComplete(req.dev ? orNull(testUser.value) : null, replace));
      await ctx.refreshState();
      keysPage(screen, req);
    } catch (error) {
      const e = toUiError(error);
      show(msg, errorPanel(e.kind === 'invalid' && String(e.message).includes('DNS')
        ? { ...e, message: "The DNS record wasn't found yet. DNS changes can take a while; try again in a few minutes." }
        : e));
    }
  }, 'primary');
  screen.append(
    wizardSteps(1),
    screenHead(`Prove ${req.domain} is yours`,
      'Ask whoever manages your domain to add this TXT record, then verify. You can close the app and come back; this step is remembered.'),
    card('DNS record', facts([
      ['Type', 'TXT'],
      ['Name', el('span', { class: 'row' }, mono(pending.txt_name), copyButton(pending.txt_name))],
      ['Value', el('span', { class: 'row' }, mono(pending.txt_value), copyButton(pending.txt_value))],
    ])),
    card('Then sign in',
      el('p', {}, `Your browser opens ${req.idp_issuer}. Sign in as the person who will administer ${req.display_name} in TUQ.`),
      testUser ? field('Test user', testUser) : null,
      el('div', { class: 'actions' }, verify, linkButton('Start over', async () => {
        try {
          await api.onboardCancel();
        } catch {
          // Starting over works the same either way.
        }
        await ctx.refreshState();
        registerPage(screen, replace);
      }))),
    msg);
  if (!screen.contains(document.activeElement)) focusOn(screen.querySelector('h1'));
}

function keysPage(screen, req) {
  clear(screen);
  const msg = messageArea();
  const create = button("Create this computer's signing key", async () => {
    clear(msg);
    try {
      const key = await runBusy(create, 'Creating…', () => api.createSigningKey());
      await ctx.refreshState();
      const id = String(typeof key === 'string' ? key : key?.key_id ?? '');
      show(msg, note(`Signing key ${id.slice(0, 12)}… created in this computer's keychain and registered.`, 'ok'));
      create.disabled = true;
    } catch (error) {
      show(msg, errorPanel(error));
    }
  }, 'primary');
  screen.append(
    wizardSteps(3),
    screenHead(`Welcome, ${req.org_id} is verified`, "You're its first administrator. One last step lets you send files."),
    card('Signing key',
      el('p', {}, "Files you send are signed with a post-quantum key (Ed25519 + ML-DSA-87 + SLH-DSA) kept in this computer's keychain. It never leaves this device."),
      el('div', { class: 'actions' }, create), msg),
    card('Receiving files',
      el('p', {}, 'To receive files, your IT team runs the TUQ key agent (see the key agent guide), then you add its URL and encryption key on the Admin page.'),
      el('p', { class: 'muted' }, toneIcon('info'), ' You can do this later.')),
    el('div', { class: 'actions' }, button('Done', () => ctx.go('admin'), 'primary')));
  if (!screen.contains(document.activeElement)) focusOn(screen.querySelector('h1'));
}

// ---------------------------------------------------------------------------
// Open screen

const PERSONAL_TIMELINE = [
  ['verifying', 'Checking the file'],
  ['signature_valid', "Sender's signature verified"],
  ['connecting', 'Connecting to the TUQ service'],
  ['checking_authorization', "Checking the sender's rules"],
  ['access_approved', 'Access approved'],
  ['decrypting', 'Decrypting on this device'],
];
const COMPANY_TIMELINE = [
  ['verifying', 'Checking the file'],
  ['signature_valid', "Sender's signature verified"],
  ['connecting', 'Connecting to the TUQ service'],
  ['authenticating', 'Signing you in', 'Finish signing in in your browser, then come back here.'],
  ['checking_authorization', "Checking you're allowed to open it"],
  ['access_approved', 'Access approved'],
  ['decrypting', 'Decrypting on this device'],
];
const RETRY_KINDS = new Set(['unavailable', 'login', 'other', 'cancelled']);

function fileHead(path) {
  return el('div', { class: 'file-head' },
    el('div', { class: 'file-badge', 'aria-hidden': 'true' }, 'TUQ'),
    el('div', { class: 'file-head-text' }, el('h1', {}, baseName(path)), el('div', { class: 'small mono muted' }, path)));
}

function protectionFact(info) {
  if (info.post_quantum) {
    return el('span', {}, badge(info.suite_id === 4 ? 'Maximum (TUQ-2)' : 'post-quantum', 'ok'), ' ', info.protection);
  }
  return el('span', {}, badge('classical', 'warn'), ' ', info.protection);
}

function openScreen(screen, initialPath) {
  const personal = isPersonal();
  const dev = Boolean(ctx.state.dev);
  const view = { path: null, info: null, senderName: null };
  ctx.onFiles = (paths) => {
    if (paths.length) check(paths[0]);
  };

  const anotherButton = () => button('Open another file', () => startPage());

  function startPage() {
    clear(screen);
    view.path = null;
    const choose = button('Choose file…', async () => {
      let path;
      try {
        path = await api.pick('artifact');
      } catch {
        return;
      }
      if (path) check(path);
    }, 'primary');
    screen.append(
      screenHead('Open a secure file', personal
        ? 'Double-click any .tuq file sent to you, drop it here, or choose it. Every open is checked with the sender\'s rules.'
        : "Double-click any .tuq file, drop it here, or choose it. The file is checked before you're asked to sign in."),
      dropZone('Drop a .tuq file here',
        `Files you open are saved to ${ctx.state.output_dir ?? 'your TUQ folder'}`, [choose]));
  }

  function errorPage(error) {
    clear(screen);
    const buttons = [];
    if (toUiError(error).kind === 'unavailable') buttons.push(retryButton(() => check(view.path)));
    buttons.push(anotherButton());
    const shown = errorPanel(error, buttons);
    screen.append(fileHead(view.path), shown);
    focusOn(shown);
  }

  async function check(path) {
    view.path = path;
    clear(screen);
    screen.append(fileHead(path), note('Checking the file against the registry…'));
    if (!screen.contains(document.activeElement)) focusOn(screen.querySelector('h1'));
    let info;
    try {
      info = await api.status(path);
    } catch (error) {
      if (view.path === path) errorPage(error);
      return;
    }
    if (view.path !== path) return;
    view.info = info;
    if (!info.for_you) {
      errorPage({
        kind: 'not_recipient',
        message: `this artifact is addressed to ${info.recipient_org}, not to your organization (${info.my_org})`,
        deny_reason: null, exit_code: 1, path: null,
      });
    } else if (info.expired) {
      errorPage({ kind: 'expired', message: 'artifact expired', deny_reason: null, exit_code: 1, path: null });
    } else {
      confirmPage();
    }
  }

  function confirmPage() {
    const info = view.info;
    clear(screen);
    if (info.view_only && !personal) {
      errorPage({
        kind: 'invalid', message: 'view-only files can only be shown to a personal account in the app',
        deny_reason: null, exit_code: 2, path: null,
      });
      return;
    }
    const cancel = button('Cancel', () => startPage());
    screen.append(fileHead(view.path));
    if (!personal) {
      const testUser = dev ? input({ placeholder: 'alice' }) : null;
      const go = button('Open securely', () => run(null, testUser ? orNull(testUser.value) : null, false), 'primary');
      if (testUser) {
        testUser.addEventListener('keydown', (event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            go.click();
          }
        });
      }
      screen.append(card(null,
        facts([
          ['From', el('span', {}, info.sender_org, badge('signature verified', 'ok'))],
          ['To', `${info.recipient_org} (your organization)`],
          ['Sent', formatTime(info.created_at)],
          ['Expires', formatTime(info.expires_at)],
          ['Policy', info.policy],
          ['Protection', protectionFact(info)],
        ]),
        el('p', { class: 'muted' }, dev
          ? 'Development mode: sign in as a test user of your organization.'
          : 'Next, your browser opens your company sign-in. The file is decrypted only if your organization allows it.'),
        testUser ? field('Test user', testUser, 'Dev stack users: alice (allowed), bob (not allowed)') : null,
        el('div', { class: 'actions' }, go, cancel)));
      (testUser || go).focus();
      return;
    }
    view.senderName = info.sender_name;
    const others = Math.max(0, (info.recipients || []).length - 1);
    const to = others === 0 ? 'You' : `You and ${others} ${others === 1 ? 'other' : 'others'}`;
    const go = button(info.view_only ? 'View securely' : 'Open securely', () => run(null, null, Boolean(info.view_only)), 'primary');
    let viewNote = null;
    if (info.view_only && !ctx.state.view_supported) {
      viewNote = note("This computer can't show view-only files: it can't block screenshots. Open the file on a Mac or a Windows computer.", 'stop');
      go.disabled = true;
    } else if (info.view_only) {
      viewNote = note("It opens in a separate window that screenshots and screen recordings can't capture. Every page carries your email and the time. You can't save, copy or print it unless the sender allows a copy.");
    }
    screen.append(card(null,
      facts([
        ['From', el('span', {}, info.sender_name, badge('signature verified', 'ok'))],
        ['To', to],
        ['Sent', formatTime(info.created_at)],
        ['Expires', formatTime(info.expires_at)],
        info.view_only ? ['Kind', el('span', {}, badge('View only', 'warn'), " shown in this app, can't be saved")] : null,
        ['Protection', protectionFact(info)],
      ]),
      viewNote,
      el('p', { class: 'muted' }, "The TUQ service checks the sender's rules first. If they asked to approve each open, they'll get a request now. It's decrypted only on this device"
        + (info.view_only ? ', in memory, and nothing is written to disk.' : '.')),
      el('div', { class: 'actions' }, go, cancel)));
    go.focus();
  }

  async function run(outputDir, testUser, viewOnly) {
    const path = view.path;
    const info = view.info;
    clear(screen);
    const steps = (personal ? PERSONAL_TIMELINE : COMPANY_TIMELINE).map(([step, label, hint]) => ({ step, label, hint }));
    if (viewOnly) steps[steps.length - 1].label = 'Decrypting in memory on this device';
    const items = steps.map((s) => {
      const text = el('span', { class: 'step-label' }, s.label);
      const hintNode = el('span', { class: 'step-hint' }, s.hint && !dev ? s.hint : '');
      const markNode = el('span', { class: 'step-mark', 'aria-hidden': 'true' });
      const stateNode = hiddenText('');
      const li = el('li', { class: 'is-pending' }, markNode, el('span', {}, text, stateNode, hintNode));
      return { ...s, li, text, hintNode, markNode, stateNode, state: '' };
    });
    // Each step says its state in words and shape as well as colour; the
    // announcer below says which step is running, once per change, and how
    // the run ended when a step failed.
    const STEP_STATES = {
      'is-pending': ['', ': not started'], 'is-active': ['', ': in progress'],
      'is-done': ['✓', ': done'], 'is-failed': ['✕', ': failed'],
    };
    const announcer = el('p', { class: 'visually-hidden', 'aria-live': 'polite' });
    let current = -1;
    const mark = (index, failed = false) => {
      items.forEach((item, i) => {
        const state = failed && i === index ? 'is-failed'
          : i < index ? 'is-done' : i === index ? 'is-active' : 'is-pending';
        if (state === item.state) return;
        item.state = state;
        item.li.className = state;
        item.markNode.textContent = STEP_STATES[state][0];
        item.stateNode.textContent = STEP_STATES[state][1];
      });
      const shown = items[index];
      if (shown && failed) announcer.textContent = `${shown.text.textContent}: failed`;
      else if (shown) announcer.textContent = shown.text.textContent;
    };
    const timeline = el('ol', { class: 'timeline', 'aria-label': 'Progress' }, items.map((i) => i.li));
    mark(-1);
    const buttons = el('div', { class: 'actions' });
    const results = el('div', {});
    screen.append(fileHead(path), timeline, announcer, buttons, results);
    if (!screen.contains(document.activeElement)) focusOn(screen.querySelector('h1'));

    const onProgress = ({ payload }) => {
      if (!payload || view.path !== path) return;
      const name = payload.step === 'awaiting_approval' ? 'checking_authorization' : payload.step;
      const index = items.findIndex((item) => item.step === name);
      if (index < 0) return;
      current = index;
      mark(index);
      if (payload.step === 'signature_valid' && payload.sender) {
        items[1].text.textContent = `Sender's signature verified (${payload.sender})`;
      }
      if (payload.step === 'awaiting_approval') {
        items[index].text.textContent = `Waiting for ${payload.sender || 'the sender'} to approve`;
        items[index].hintNode.textContent = "They've been notified in the app and by email. You can wait here, or cancel and open the file again later.";
        announcer.textContent = items[index].text.textContent;
        replaceContent(buttons, button('Stop waiting', () => api.cancelOpen().catch(() => {})));
      } else {
        const hadFocus = buttons.contains(document.activeElement);
        clear(buttons);
        if (hadFocus) focusOn(screen.querySelector('h1'));
      }
    };
    let unlisten = null;
    try {
      unlisten = await listen('open-progress', onProgress);
    } catch {
      unlisten = null;
    }
    try {
      const result = viewOnly ? await api.viewOpen(path) : await api.open(path, outputDir, testUser);
      clear(buttons);
      mark(items.length);
      announcer.textContent = '';
      results.append(viewOnly ? viewPanel(info, testUser) : openedPanel(result));
      focusOn(results.firstChild);
    } catch (error) {
      clear(buttons);
      mark(current < 0 ? 0 : current, true);
      const e = toUiError(error);
      const actions = [];
      if (e.kind === 'output_exists') {
        const other = button('Choose another folder…', async () => {
          let folder;
          try {
            folder = await api.pick('output_dir');
          } catch {
            return;
          }
          if (folder) run(folder, testUser, viewOnly);
        }, 'primary');
        actions.push(other);
      } else if (RETRY_KINDS.has(e.kind)) {
        actions.push(retryButton(() => confirmPage()));
      }
      actions.push(anotherButton());
      results.append(errorPanel(e, actions));
      focusOn(results.firstChild);
    } finally {
      if (unlisten) Promise.resolve().then(unlisten).catch(() => {});
    }
  }

  function openedPanel(item) {
    const area = messageArea();
    const attempt = (action) => async () => {
      clear(area);
      try {
        await action();
      } catch (error) {
        show(area, errorPanel(error));
      }
    };
    const from = personal ? view.senderName : item.sender_org;
    const reveal = button(revealLabel(), attempt(() => api.reveal(item.path)), item.can_open ? 'secondary' : 'primary');
    return panel('ok', item.is_folder ? 'Folder opened' : 'File opened', [
      facts([
        [item.is_folder ? 'Folder' : 'File', item.name],
        ['Size', formatSize(item.size)],
        ['From', from],
        item.classification ? ['Classification', item.classification] : null,
        item.description ? ['Note', item.description] : null,
        ['Saved to', mono(item.path)],
      ]),
      !item.can_open && !item.is_folder
        ? el('p', { class: 'muted' }, `This kind of file isn't opened automatically. Use ${revealLabel()} and open it yourself if you trust it.`)
        : null,
      el('div', { class: 'actions' },
        item.can_open ? button('Open', attempt(() => api.openDocument(item.path)), 'primary') : null,
        reveal,
        anotherButton()),
      area,
    ], { role: 'status' });
  }

  function viewPanel(info, testUser) {
    return panel('ok', 'Open in a protected window', [
      el('p', {}, 'The file is shown in its own window, in memory only. Closing that window ends the view; opening it again asks the service again.'),
      info && info.expires_at !== null && info.expires_at !== undefined
        ? small(`The sender's expiry: ${formatTime(info.expires_at)}.`) : null,
      el('div', { class: 'actions' }, button('View again', () => run(null, testUser, true)), anotherButton()),
    ], { role: 'status' });
  }

  if (initialPath) check(initialPath);
  else startPage();
}

// ---------------------------------------------------------------------------
// Send screens

const PERSONAL_EXPIRY = [['Never', null], ['1 day', 86400], ['7 days', 604800], ['30 days', 2592000]];
const ORG_EXPIRY = [['1 day', 86400], ['7 days', 604800], ['30 days', 2592000], ['90 days', 7776000], ['Never', null]];
const CLASSIFICATIONS = ['', 'TLP:CLEAR', 'TLP:GREEN', 'TLP:AMBER', 'TLP:AMBER+STRICT', 'TLP:RED'];

const expirySelect = (choices, defaultIndex) => select(choices.map(([label], i) => [i, label]), defaultIndex);
const expiryFrom = (choices, selectNode) => {
  const seconds = choices[Number(selectNode.value)]?.[1] ?? null;
  return seconds === null ? null : nowSeconds() + seconds;
};
const yesNo = (flag) => (flag ? 'Yes' : 'No');

function inputPicker(onChosen) {
  const chosen = el('div', {});
  const pickWith = (kind) => async () => {
    let path;
    try {
      path = await api.pick(kind);
    } catch {
      return;
    }
    if (path) onChosen(path);
  };
  const buttons = [button('Choose file…', pickWith('send_file'), 'primary'), button('Choose folder…', pickWith('send_folder'))];
  const showChosen = (path) => replaceContent(chosen, note(`Selected: ${baseName(path)}`, 'ok'), el('div', { class: 'small mono muted' }, path));
  return { chosen, buttons, showChosen };
}

function personalSendScreen(screen, arg) {
  let chosenPath = null;
  let viewCheckSeq = 0;
  let viewOk = false;
  const entries = [];

  // Card 1: the file.
  const picker = inputPicker((path) => choose(path));
  function choose(path) {
    chosenPath = path;
    picker.showChosen(path);
    runViewCheck(path);
  }
  ctx.onFiles = (paths) => {
    if (paths.length) choose(paths[0]);
  };

  // Card 2: the recipients.
  const banner = el('div', {});
  const chips = el('div', { class: 'chips' });
  // A text input: an e-mail input would drop the blanks and line breaks that separate pasted addresses.
  const emailInput = input({ inputmode: 'email', placeholder: 'name@example.com', autocomplete: 'off' });
  chips.append(emailInput);

  function drawChip(entry) {
    const icon = entry.problem ? toneIcon('stop') : entry.contact ? toneIcon('ok') : spinner();
    const status = entry.problem || (entry.contact ? 'Verified account' : 'Checking…');
    // What the colour and icon show is said in words too.
    const chip = el('span', {
      class: `chip${entry.problem ? ' is-bad' : ''}`,
      title: status,
    }, icon, el('span', {}, entry.email), hiddenText(` (${status})`),
    el('button', {
      type: 'button', class: 'chip-remove', 'aria-label': `Remove ${entry.email}`,
      onclick: () => removeEntry(entry),
    }, '×'));
    if (entry.chip) entry.chip.replaceWith(chip);
    else chips.insertBefore(chip, emailInput);
    entry.chip = chip;
  }
  function removeEntry(entry) {
    const i = entries.indexOf(entry);
    if (i >= 0) entries.splice(i, 1);
    entry.chip?.remove();
    emailInput.focus();
  }
  async function lookupEntry(entry) {
    try {
      entry.contact = await api.lookup(entry.email);
    } catch (error) {
      const e = toUiError(error);
      if (e.kind === 'suspended') {
        entry.problem = "Couldn't check: your own account is suspended";
        if (!banner.firstChild) banner.append(errorPanel(e));
      } else if (e.kind === 'invalid') entry.problem = e.message;
      else if (e.kind === 'config') entry.problem = 'Not an email address';
      else entry.problem = "Couldn't check right now";
    }
    if (entries.includes(entry)) drawChip(entry);
  }
  function addAddresses(text) {
    for (const part of String(text).split(/[\s,;]+/)) {
      if (!part) continue;
      if (entries.some((e) => e.email.toLowerCase() === part.toLowerCase())) continue;
      const entry = { email: part, contact: null, problem: null, chip: null };
      entries.push(entry);
      drawChip(entry);
      lookupEntry(entry);
    }
  }
  const addTyped = () => {
    const text = emailInput.value;
    emailInput.value = '';
    addAddresses(text);
  };
  emailInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ',' || event.key === ' ') {
      event.preventDefault();
      addTyped();
    } else if (event.key === 'Backspace' && emailInput.value === '' && entries.length) {
      removeEntry(entries[entries.length - 1]);
    }
  });
  emailInput.addEventListener('input', () => {
    if (/[\s,;]/.test(emailInput.value)) addTyped();
  });
  emailInput.addEventListener('blur', () => addTyped());

  // Card 3: the rules.
  const approval = checkbox('Ask me before each open', {
    checked: true, hint: 'You get a request in this app and by email, and approve it here. Check it\'s really them first.',
  });
  const oneTime = checkbox('One-time', {
    checked: true, hint: "Each person can open it once. The same .tuq file won't open again for them.",
  });
  const viewOnly = checkbox('View only', { hint: 'Choose a file first.', disabled: true });
  const viewHint = viewOnly.row.querySelector('.check-hint');
  const share = checkbox('Let them ask to keep a copy', {
    hint: "They can ask in the viewer; you decide under Requests. If you allow it, they can save the file, and that can't be taken back.",
  });
  share.row.classList.add('sub', 'hidden');
  const warning = el('div', {});
  const expiry = expirySelect(PERSONAL_EXPIRY, 0);
  function syncRules() {
    const on = viewOnly.box.checked;
    share.box.disabled = !on;
    share.row.classList.toggle('hidden', !on);
    if (!on) share.box.checked = false;
    replaceContent(warning, on && oneTime.box.checked && share.box.checked
      ? note("With one-time on, someone who has viewed the file once can't save a copy afterwards, even if you allow it. Turn one-time off if they should be able to ask later.", 'warn')
      : null);
  }
  [viewOnly, oneTime, share].forEach((c) => c.box.addEventListener('change', syncRules));

  async function runViewCheck(path) {
    const mine = ++viewCheckSeq;
    viewOk = false;
    viewHint.textContent = 'Checking…';
    viewOnly.box.checked = false;
    viewOnly.box.disabled = true;
    syncRules();
    let text;
    let ok = false;
    try {
      const answer = await api.viewCheck(path);
      ok = Boolean(answer.ok);
      text = ok
        ? (answer.office
          ? "They view it in this app but can't save, copy or print it. It's turned into a PDF on this computer for viewing; if you let them keep a copy, they get your original."
          : "They view it in this app but can't save, copy or print it.")
        : (answer.reason || "This file can't be sent view-only.");
    } catch {
      text = "This file can't be checked right now.";
    }
    if (mine !== viewCheckSeq) return;
    viewOk = ok;
    viewOnly.box.disabled = !ok;
    viewHint.textContent = text;
    syncRules();
  }

  const msg = messageArea();
  const sendButton = button('Encrypt and send', async () => {
    addTyped();
    clear(msg);
    const missing = [];
    if (!chosenPath) missing.push('choose a file or folder');
    if (!entries.length) missing.push('add at least one email address');
    if (entries.some((e) => e.problem)) missing.push('remove the addresses marked in red');
    if (missing.length) {
      const bad = entries.filter((e) => e.problem);
      show(msg, note(`To continue, ${missing.join(', ')}.`, 'warn'),
        bad.length ? el('ul', { class: 'small' }, bad.map((e) => el('li', {}, `${e.email}: ${e.problem}`))) : null);
      return;
    }
    const req = {
      input: chosenPath,
      to: entries.map((e) => e.email),
      require_approval: approval.box.checked,
      one_time: oneTime.box.checked,
      expires_at: expiryFrom(PERSONAL_EXPIRY, expiry),
      view_only: viewOnly.box.checked && viewOk,
      allow_share_requests: viewOnly.box.checked && share.box.checked,
    };
    const send = async (attempt) => {
      try {
        const result = await runBusy(sendButton, 'Encrypting…', () => api.sendPersonal(attempt));
        personalResult(result);
      } catch (error) {
        show(msg, sendErrorPanel(error, attempt.input, (output) => send({ ...attempt, output })));
      }
    };
    await send(req);
  }, 'primary');

  function personalResult(result) {
    clear(screen);
    const name = baseName(result.path);
    const emails = (result.recipients || []).map((r) => r.email).join(', ');
    const rules = result.rules || {};
    const area = messageArea();
    const done = panel('ok', 'Encrypted and ready to share', [
      facts([
        ['File', name],
        ['For', emails],
        ['Ask me before each open', yesNo(rules.require_approval)],
        ['One-time', yesNo(rules.one_time)],
        rules.view_only ? ['View only', rules.allow_share_requests ? 'Yes, they can ask to keep a copy' : 'Yes'] : null,
        ['Stops opening', result.expires_at === null || result.expires_at === undefined ? 'Never (you can revoke it)' : formatTime(result.expires_at)],
        ['Protection', result.protection],
      ]),
      el('p', {}, `Now share ${name} any way you like: email, chat, a USB stick. It's useless to anyone but ${emails}, and you can change the rules or revoke it from History.`),
      el('div', { class: 'actions' },
        button(revealLabel(), async () => {
          clear(area);
          try {
            await api.reveal(result.path);
          } catch (error) {
            show(area, errorPanel(error));
          }
        }, 'primary'),
        button('See it in History', () => ctx.go('file', result.artifact_id)),
        button('Send another', () => ctx.go('send'))),
      area,
    ], { role: 'status', level: 1 });
    screen.append(done);
    focusOn(done);
  }

  screen.append(
    screenHead('Send securely', 'Encrypt a file or folder for specific people. Only they can open it, and only while you allow it.'),
    card('What do you want to send?',
      dropZone('Drop a file or folder here', "It's encrypted on this computer before it goes anywhere.", picker.buttons),
      picker.chosen),
    card('Who can open it?', banner,
      field('Email addresses', chips, 'Press Enter after each one. They need a TUQ account; the app checks each address and finds their keys.')),
    card('Your controls', approval.row, oneTime.row, viewOnly.row, share.row, warning,
      small("View only stops saving, copying, printing and screenshots inside the TUQ app. It can't stop someone photographing their screen, and it needs a Mac or Windows computer to view."),
      field('Stops opening after', expiry, 'You can also revoke it or bring the date forward later, from History.')),
    el('div', { class: 'actions' }, sendButton),
    msg);
  if (Array.isArray(arg.to) && arg.to.length) addAddresses(arg.to.join(' '));
  syncRules();
}

// A send whose protected file already exists would otherwise end there: the
// panel offers another folder, and the same send runs again with the file, under
// the name it was refused with, in that folder.
function sendErrorPanel(error, input, again) {
  const e = toUiError(error);
  if (e.kind !== 'output_exists') return errorPanel(e);
  const other = button('Choose another folder…', async () => {
    let folder;
    try {
      folder = await api.pick('output_dir');
    } catch {
      return;
    }
    if (!folder) return;
    const name = e.path ? baseName(e.path) : `${baseName(input)}.tuq`;
    again(/[\\/]$/.test(folder) ? folder + name : `${folder}/${name}`);
  }, 'primary');
  return errorPanel(e, [other]);
}

function keyRefLabel(ref) {
  if (!ref) return 'No key chosen';
  if (String(ref).startsWith('keychain:')) {
    const parts = String(ref).split('/');
    return `This computer's keychain key (${parts[parts.length - 1].slice(0, 12)}…)`;
  }
  return String(ref);
}

function orgSendScreen(screen) {
  const prefs = ctx.state.prefs || {};
  let chosenPath = null;
  let verified = null;
  let keyRef = prefs.signing_key || null;

  const picker = inputPicker((path) => {
    chosenPath = path;
    picker.showChosen(path);
  });
  ctx.onFiles = (paths) => {
    if (paths.length) {
      chosenPath = paths[0];
      picker.showChosen(paths[0]);
    }
  };

  const orgField = input({ placeholder: 'e.g. example-corp' });
  const result = el('div', { 'aria-live': 'polite' });
  const checkButton = button('Check', () => checkRecipient());
  async function checkRecipient() {
    const id = trimmed(orgField.value);
    verified = null;
    clear(result);
    if (!id) return;
    try {
      const info = await runBusy(checkButton, 'Checking…', () => api.recipient(id));
      if (trimmed(orgField.value) !== id) return;
      if (info.can_receive) {
        verified = info;
        show(result, el('p', { class: 'note note-ok' }, toneIcon('ok'),
          el('span', {}, el('strong', {}, info.display_name), ` · ${info.domain} · verified by the registry`)));
      } else {
        show(result, note(`${info.display_name} is registered but can't receive files yet (no key agent).`, 'warn'));
      }
    } catch (error) {
      show(result, note(toUiError(error).kind === 'unavailable'
        ? "Can't reach the TUQ service. Try again."
        : `No verified organization "${id}".`, 'stop'));
    }
  }
  orgField.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      checkRecipient();
    }
  });
  orgField.addEventListener('change', () => checkRecipient());
  const recent = (prefs.recent_recipients || []).length
    ? el('div', { class: 'row small' }, 'Recent:', prefs.recent_recipients.map((id) => el('button', {
      type: 'button', class: 'chip chip-button', onclick: () => {
        orgField.value = id;
        checkRecipient();
      },
    }, id)))
    : null;

  const policy = input({ placeholder: 'e.g. incident-response' });
  policy.value = prefs.last_policy || '';
  const expiry = expirySelect(ORG_EXPIRY, 1);
  const classification = select(CLASSIFICATIONS.map((c, i) => [i, c || 'None']), 0);
  const description = el('textarea', { placeholder: 'Optional note shown to the recipient after opening', maxlength: 500 });
  const keyShown = el('span', { class: 'mono' }, keyRefLabel(keyRef));
  const keyButton = button('Choose…', async () => {
    let path;
    try {
      path = await api.pick('signing_key');
    } catch {
      return;
    }
    if (path) {
      keyRef = path;
      keyShown.textContent = keyRefLabel(keyRef);
    }
  });
  const register = checkbox('Record this file with the TUQ service (needs administrator sign-in on the Admin page)');

  const msg = messageArea();
  const protect = button('Protect file', async () => {
    clear(msg);
    const missing = [];
    if (!chosenPath) missing.push('choose a file or folder');
    if (!verified) missing.push('choose a verified recipient organization');
    if (!trimmed(policy.value)) missing.push('enter the recipient policy');
    if (!keyRef) missing.push('choose your signing key');
    if (missing.length) {
      show(msg, note(`To continue, ${missing.join(', ')}.`, 'warn'));
      return;
    }
    const recipient = verified;
    const req = {
      input: chosenPath,
      recipient: recipient.org_id,
      policy: trimmed(policy.value),
      expires_at: expiryFrom(ORG_EXPIRY, expiry),
      classification: CLASSIFICATIONS[Number(classification.value)] || null,
      description: orNull(description.value),
      signing_key: keyRef,
      register: register.box.checked,
    };
    const send = async (attempt) => {
      try {
        const sent = await runBusy(protect, 'Protecting…', async () => {
          const answer = await api.send(attempt);
          await ctx.refreshState();
          return answer;
        });
        orgResult(sent, recipient);
      } catch (error) {
        show(msg, sendErrorPanel(error, attempt.input, (output) => send({ ...attempt, output })));
      }
    };
    await send(req);
  }, 'primary');

  function orgResult(sent, recipient) {
    clear(screen);
    ctx.onFiles = null;
    const name = baseName(sent.path);
    const area = messageArea();
    const done = panel('ok', 'Protected and ready to send', [
      facts([
        ['File', name],
        ['For', `${recipient.display_name} (${sent.recipient_org})`],
        ['Policy', sent.policy],
        ['Expires', formatTime(sent.expires_at)],
        ['Protection', sent.protection],
        ['Recorded with service', yesNo(sent.registered)],
        ['Artifact ID', mono(sent.artifact_id)],
      ]),
      el('p', {}, `Send ${name} any way you like: email, chat or a file share. Only people at ${recipient.display_name} whom their policy allows can open it, after signing in.`),
      el('div', { class: 'actions' },
        button(revealLabel(), async () => {
          clear(area);
          try {
            await api.reveal(sent.path);
          } catch (error) {
            show(area, errorPanel(error));
          }
        }, 'primary'),
        button('Protect another', () => ctx.go('send'))),
      area,
    ], { role: 'status', level: 1 });
    screen.append(done);
    focusOn(done);
  }

  screen.append(
    screenHead('Protect & send', 'Encrypt a file or folder so only the organization you choose can open it.'),
    card('1. What do you want to protect?',
      dropZone('Drop a file or folder here', 'Folders are packed into one file and unpacked again for the recipient.', picker.buttons),
      picker.chosen),
    card('2. Which organization receives it?',
      field('Organization ID', el('div', { class: 'row' }, orgField, checkButton), 'Ask the recipient for their TUQ organization ID.'),
      recent, result),
    card('3. Options',
      field('Recipient policy', policy, "The recipient organization's policy that decides who may open it."),
      el('div', { class: 'grid2' }, field('Expires after', expiry), field('Classification', classification)),
      field('Note', description),
      field("Your organization's signing key", el('div', { class: 'row' }, keyShown, keyButton),
        'Your keychain key (created on the Admin page), or a .sign.key file. Only a reference is remembered, never the key.'),
      register.row),
    el('div', { class: 'actions' }, protect),
    msg);
}

// ---------------------------------------------------------------------------
// History, file controls and requests

const STATE_LABELS = {
  not_opened: 'Not opened', requested: 'Waiting for you', approved: 'Approved',
  opened: 'Opened', declined: 'Declined', revoked: 'Revoked',
};
const stateLabel = (state, received = false) =>
  (received && state === 'requested' ? 'Waiting for sender' : STATE_LABELS[state] ?? String(state));
const fileTitle = (entry) => entry.file_name ?? `File ${String(entry.artifact_id).slice(0, 8)}…`;
const viewOnlyBadge = () => badge('View only', 'warn', { title: 'Can be viewed in the app, not saved' });
const isSet = (value) => value !== null && value !== undefined;
const endOf = (file) => {
  const ends = [file.signed_expires_at, file.rules?.expires_at].filter(isSet);
  return ends.length ? Math.min(...ends) : null;
};
const isExpired = (file) => {
  const end = endOf(file);
  return end !== null && end <= nowSeconds();
};
const personName = (r) => r.email ?? r.account;

function sentSummary(file) {
  const recipients = file.recipients || [];
  if (isSet(file.revoked_at)) return ['revoked', 'Revoked'];
  if (isExpired(file)) return ['expired', 'Expired'];
  const waiting = recipients.filter((r) => r.state === 'requested').length;
  if (waiting) return ['requested', `${waiting} waiting for you`];
  const opened = recipients.filter((r) => r.state === 'opened').length;
  if (opened) return ['opened', `Opened by ${opened} of ${recipients.length}`];
  return ['not_opened', 'Not opened yet'];
}

function historyScreen(screen, tab) {
  const list = el('div', { class: 'list' });
  const tabs = tabList('History', [['sent', 'Sent'], ['received', 'Received']], tab, (name) => {
    const keyboard = tabs.row.contains(document.activeElement);
    ctx.go('history', name);
    // The new drawing's tab keeps the focus the old one had.
    if (keyboard) root.querySelector(`[role="tab"][data-tab="${name}"]`)?.focus();
  });
  tabs.panel.append(list);
  screen.append(
    screenHead('History', "Who you've exchanged files with, and what happened to each one."),
    tabs.row,
    tabs.panel);
  list.append(note('Loading…'));
  api.history().then((history) => {
    clear(list);
    if (tab === 'sent') {
      const sent = history.sent || [];
      if (!sent.length) list.append(note('Nothing sent yet. Files you send appear here, and you can change their rules or revoke them.'));
      for (const file of sent) {
        const [state, label] = sentSummary(file);
        const to = (file.recipients || []).map(personName).join(', ');
        list.append(el('button', { type: 'button', class: 'list-row', onclick: () => ctx.go('file', file.artifact_id) },
          el('div', { class: 'list-main' },
            el('div', { class: 'list-title' }, fileTitle(file), file.rules?.view_only ? viewOnlyBadge() : null),
            el('div', { class: 'small muted' }, `To ${to} · ${formatTime(file.created_at)}`)),
          statusPill(state, label),
          el('span', { class: 'chevron', 'aria-hidden': 'true' }, '›')));
      }
    } else {
      const received = history.received || [];
      if (!received.length) list.append(note('Nothing received yet. Files people send to your email address appear here once you open them or ask to.'));
      for (const file of received) {
        const opened = isSet(file.opened_at) ? ` · opened ${formatTime(file.opened_at)}` : '';
        list.append(el('div', { class: 'list-row is-static' },
          el('div', { class: 'list-main' },
            el('div', { class: 'list-title' }, fileTitle(file), file.view_only ? viewOnlyBadge() : null),
            el('div', { class: 'small muted' }, `From ${file.sender_email ?? file.sender} · sent ${formatTime(file.created_at)}${opened}`)),
          statusPill(file.state, stateLabel(file.state, true))));
      }
    }
  }, (error) => show(list, errorPanel(error)));
}

const STOP_SOONER = [['Now', 0], ['In 1 hour', 3600], ['In 1 day', 86400], ['In 7 days', 604800]];

function fileScreen(screen, artifactId) {
  const content = el('div', {});
  const msg = messageArea();
  screen.append(el('p', {}, linkButton('‹ History', () => ctx.go('history'))), content, msg);
  content.append(note('Loading…'));
  api.file(artifactId).then(drawFile, (error) => show(content, errorPanel(error)));

  // `focusKey` names the control that made the change: the new drawing gives
  // the focus back to its counterpart.
  async function change(update, btn = null, focusKey = null) {
    clear(msg);
    const key = focusKey ?? btn?.dataset.focus ?? null;
    try {
      const answer = btn
        ? await runBusy(btn, 'Saving…', () => api.updateFile(artifactId, update))
        : await api.updateFile(artifactId, update);
      drawFile(answer, key);
    } catch (error) {
      show(msg, errorPanel(error));
      return false;
    }
    return true;
  }

  function drawFile(file, focusKey = null) {
    const firstDrawing = !content.querySelector('h1');
    clear(content);
    const rules = file.rules || {};
    const revoked = isSet(file.revoked_at);
    const expired = isExpired(file);
    const closed = revoked || expired;
    const head = el('div', { class: 'file-head' },
      el('div', { class: 'file-badge', 'aria-hidden': 'true' }, 'TUQ'),
      el('div', {},
        el('h1', {}, fileTitle(file), rules.view_only ? viewOnlyBadge() : null),
        el('div', { class: 'small muted' }, `Sent ${formatTime(file.created_at)}`
          + (revoked ? ` · revoked ${formatTime(file.revoked_at)}` : expired ? ' · expired' : ''))));

    const people = (file.recipients || []).map((r) => {
      // A service may leave a time out: the state still tells what happened.
      const line = isSet(r.opened_at) ? `Opened ${formatTime(r.opened_at)}`
        : isSet(r.requested_at) ? `Asked ${formatTime(r.requested_at)}`
          : r.state === 'opened' ? 'Opened'
            : ['requested', 'approved', 'declined'].includes(r.state) ? 'Asked' : "Hasn't tried to open it";
      const revokeOne = !closed && r.state !== 'revoked'
        ? button('Revoke', (event) => change({ revoke_recipients: [r.account] }, event.currentTarget, 'people'), 'secondary',
          { 'aria-label': `Revoke ${personName(r)}`, 'data-focus': `revoke:${r.account}` })
        : null;
      return el('div', { class: 'list-row is-static' },
        el('div', { class: 'list-main' }, el('div', { class: 'list-title' }, personName(r)), el('div', { class: 'small muted' }, line)),
        statusPill(r.state, stateLabel(r.state)), revokeOne);
    });
    const emails = (file.recipients || []).map((r) => r.email).filter(Boolean);

    const toggle = (label, hint, key) => {
      const c = checkbox(label, { checked: Boolean(rules[key]), hint, disabled: closed });
      c.box.dataset.focus = key;
      c.box.addEventListener('change', async () => {
        const wanted = c.box.checked;
        c.box.disabled = true;
        const ok = await change({ [key]: wanted }, null, key);
        if (!ok) {
          c.box.checked = !wanted;
          c.box.disabled = closed;
          c.box.focus();
        }
      });
      return c.row;
    };

    const controls = [];
    if (closed) {
      controls.push(note(revoked ? 'This file is revoked: nobody can open it any more.' : 'This file has expired: nobody can open it any more.'));
    }
    controls.push(
      toggle('Ask me before each open', 'Requests appear under Requests and by email.', 'require_approval'),
      toggle('One-time', 'Each person can open it once.', 'one_time'));
    if (file.signed_view_only) {
      controls.push(el('p', {}, `View only: ${rules.view_only ? 'on' : 'off'}`
        + (rules.view_only ? " People view it in the app and can't save, copy or print it." : ' Everyone who opens it can save it.')));
      if (!closed && rules.view_only) {
        const tick = checkbox("Let everyone who opens it save it. This can't be taken back for copies they save.");
        const area = messageArea();
        const off = button('Turn off view-only', () => {
          clear(area);
          if (!tick.box.checked) {
            show(area, note('Tick the box to confirm first.', 'warn'));
            return;
          }
          change({ view_only: false }, off, 'view_only');
        }, 'danger');
        controls.push(tick.row, el('div', { class: 'actions' }, off), area);
      } else if (!closed) {
        const on = button('Turn view-only back on', () => change({ view_only: true }, on, 'view_only'), 'secondary',
          { 'data-focus': 'view_only' });
        controls.push(el('div', { class: 'actions' }, on));
      }
      const sub = checkbox('Let them ask to keep a copy', {
        checked: Boolean(rules.allow_share_requests),
        hint: "Requests appear under Requests. Approving lets that person save the file, and that can't be taken back.",
        disabled: closed || !rules.view_only,
      });
      sub.box.dataset.focus = 'allow_share_requests';
      sub.box.addEventListener('change', async () => {
        const wanted = sub.box.checked;
        sub.box.disabled = true;
        if (!await change({ allow_share_requests: wanted }, null, 'allow_share_requests')) {
          sub.box.checked = !wanted;
          sub.box.disabled = false;
          sub.box.focus();
        }
      });
      sub.row.classList.add('sub');
      controls.push(sub.row);
    }
    const end = endOf(file);
    controls.push(facts([['Stops opening', formatTime(end)]]));
    if (!closed) {
      const choices = STOP_SOONER.filter(([, secs]) => end === null || nowSeconds() + secs < end);
      if (choices.length) {
        const choice = select(choices.map(([label, secs]) => [secs, label]), choices[0][1]);
        choice.dataset.focus = 'expires';
        const set = button('Set', () => change({ expires_at: nowSeconds() + Number(choice.value) }, set, 'expires'));
        controls.push(field('Stop opening sooner', el('div', { class: 'row' }, choice, set)));
      }
    }

    let revokeCard = null;
    if (!closed) {
      const tick = checkbox('Revoke this file for everyone');
      const area = messageArea();
      const all = button('Revoke for everyone', () => {
        clear(area);
        if (!tick.box.checked) {
          show(area, note('Tick the box to confirm first.', 'warn'));
          return;
        }
        change({ revoke: true }, all, 'closed');
      }, 'danger');
      revokeCard = card('Revoke',
        el('p', {}, "Nobody can open this file again, including people who haven't opened it yet. Copies already decrypted stay on their computers."),
        tick.row, el('div', { class: 'actions' }, all), area);
    }

    content.append(
      head,
      card('People', el('div', { class: 'list' }, people),
        el('div', { class: 'actions' }, button('Send a new copy…', () => ctx.go('send', { to: emails }))),
        small("People can't be added to a file after it's sent: their keys are sealed into it. Send a new copy instead.")),
      card('Controls', controls),
      revokeCard,
      el('p', { class: 'small mono muted' }, `File ID ${file.artifact_id}`));
    if (focusKey === 'people' || focusKey === 'closed') {
      // The control is gone with what it changed: its card or the file's state note.
      focusOn(focusKey === 'people' ? content.querySelectorAll('.card')[0] : controls[0]);
    } else if (focusKey) {
      focusOn(content.querySelector(`[data-focus="${focusKey}"]`) || content.querySelector('h1'));
    } else if (firstDrawing && !screen.contains(document.activeElement)) {
      focusOn(content.querySelector('h1'));
    }
  }
}

function requestsScreen(screen) {
  const list = el('div', { class: 'stack' });
  screen.append(screenHead('Requests', 'People waiting for your approval to open a file you sent.'), list);

  // `focusAt` (after an answer) gives the focus to the request now at that
  // place in the list, or to the list's note when none is left.
  async function load(focusAt = null) {
    replaceContent(list, note('Loading…'));
    let requests;
    try {
      requests = (await api.requests()) || [];
    } catch (error) {
      show(list, errorPanel(error));
      return;
    }
    ctx.refreshRequests();
    clear(list);
    if (!requests.length) {
      list.append(note('No requests waiting. When someone opens a file that needs your approval, it shows up here and you get an email.'));
    }
    requests.forEach((r, i) => list.append(requestCard(r, i)));
    if (focusAt !== null) {
      const cards = list.querySelectorAll('.card');
      const next = cards[Math.min(focusAt, cards.length - 1)];
      focusOn(next ? next.querySelector('input') : list.firstChild);
    }
  }

  function requestCard(r, index) {
    const who = r.requester_email ?? r.requester;
    const share = r.kind === 'share';
    const area = messageArea();
    const tick = checkbox(`I checked with ${who} (by phone, in person or another channel) that it's really them.`);
    const approve = button('Approve', async () => {
      clear(area);
      if (!tick.box.checked) {
        show(area, note("Tick the box to confirm you checked it's them.", 'warn'));
        return;
      }
      try {
        await runBusy(approve, 'Approving…', () => api.approve(r.request_id));
        await load(index);
      } catch (error) {
        show(area, errorPanel(error));
      }
    }, 'primary', { 'aria-label': `Approve ${who}` });
    const decline = button('Decline', async () => {
      clear(area);
      try {
        await runBusy(decline, 'Declining…', () => api.decline(r.request_id));
        await load(index);
      } catch (error) {
        show(area, errorPanel(error));
      }
    }, 'secondary', { 'aria-label': `Decline ${who}` });
    return card(null,
      el('p', {}, el('strong', {}, who), share ? ' wants to keep a copy of ' : ' wants to open ', el('strong', {}, fileTitle(r))),
      small(`Asked ${formatTime(r.requested_at)} · the request lapses ${formatTime(r.expires_at)}`),
      share ? small("It's a view-only file. If you approve, they can save it as a normal file, which can then be copied and shared. You can't take that back.") : null,
      tick.row,
      el('div', { class: 'actions' }, approve, decline, linkButton('See the file', () => ctx.go('file', r.artifact_id))),
      area);
  }

  load();
}

// ---------------------------------------------------------------------------
// Administration

const ADMIN_TABS = [['overview', 'Organization'], ['keys', 'Keys'], ['policies', 'Policies'],
  ['admins', 'Administrators'], ['audit', 'Audit trail'], ['revoke', 'Revoke a file']];
const KEY_KINDS = {
  'ed25519-mldsa87-slhdsa': 'Signing (maximum, TUQ-2)',
  'mlkem1024-p384': 'Encryption (maximum, TUQ-2)',
  'ed25519-mldsa65': 'Signing (post-quantum, older files)',
  xwing: 'Encryption (post-quantum, older files)',
  ed25519: 'Signing (classical, older files)',
  x25519: 'Encryption (classical, older files)',
};
const AUDIT_EVENTS = ['decryption_authorized', 'authorization_failure', 'authentication_failure', 'artifact_revoked',
  'revoked_artifact_access', 'key_changed', 'policy_changed', 'admin_added', 'admin_removed', 'org_changed',
  'signature_failure', 'replay_detected', 'suspicious_repeated_attempts'];
const AUDIT_PAGE = 200;
const DAY = 86400;
let adminTab = 'overview';

const eventText = (event) => String(event ?? '').replaceAll('_', ' ');
const dash = (list) => (list && list.length ? list.join(', ') : '–');
const splitList = (text) => String(text).split(',').map((s) => s.trim()).filter((s) => s !== '');

// A warn panel that asks before a destructive action. It starts on Cancel,
// keeps Tab within itself, Escape cancels it, and the focus goes back to the
// control that asked (or, when an action redrew the tab, to the chosen tab).
function confirmPanel(area, title, text, label, action) {
  const opener = document.activeElement;
  const back = () => {
    if (opener && opener !== document.body && opener.isConnected) opener.focus();
    else document.querySelector('[role="tab"][aria-selected="true"]')?.focus();
  };
  const danger = button(label, async () => {
    try {
      await runBusy(danger, 'Working…', action);
    } catch (error) {
      show(area, errorPanel(error));
      focusOn(area.firstChild);
      return;
    }
    if (!dialog.isConnected || !dialog.contains(document.activeElement)) back();
  }, 'danger');
  const cancel = button('Cancel', () => {
    clear(area);
    back();
  });
  const textNode = el('p', { id: uniqueId('text') }, text);
  const dialog = panel('warn', title, [textNode, el('div', { class: 'actions' }, danger, cancel)], {
    role: 'alertdialog', 'aria-describedby': textNode.id,
  });
  dialog.setAttribute('aria-labelledby', dialog.querySelector('h3').id);
  dialog.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      cancel.click();
    } else if (event.key === 'Tab') {
      const stops = [danger, cancel].filter((b) => !b.disabled);
      if (!stops.length) return;
      const at = stops.indexOf(document.activeElement);
      event.preventDefault();
      const next = at < 0 ? 0 : (at + (event.shiftKey ? -1 : 1) + stops.length) % stops.length;
      stops[next].focus();
    }
  });
  show(area, dialog);
  cancel.focus();
}

// A table; an empty header says "Actions" to assistive technology.
function table(headers, rows) {
  return el('div', { class: 'table-wrap' }, el('table', { class: 'table' },
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', { scope: 'col' }, h === '' ? hiddenText('Actions') : h)))),
    el('tbody', {}, rows)));
}

function adminScreen(screen) {
  const dev = Boolean(ctx.state.dev);
  const signInArea = el('div', {});
  let tabRow = el('div', {});
  let tabContent = el('div', {});
  let claims = null;
  screen.append(
    screenHead('Administration', `For ${ctx.state.org_id || 'your organization'}'s TUQ administrators. Everything here is checked by the TUQ service.`),
    card(null, signInArea), tabRow, tabContent);

  async function drawSignIn() {
    claims = null;
    replaceContent(signInArea, note('Loading…'));
    try {
      claims = await api.whoami();
    } catch (error) {
      show(signInArea, errorPanel(error));
      return;
    }
    if (claims) {
      show(signInArea, el('p', { class: 'note note-ok' }, toneIcon('ok'),
        el('span', {}, ` Signed in as ${claims.email || claims.sub} · session ends ${formatTime(claims.expires_at)} `,
          linkButton('Sign out', async () => {
            try {
              await api.logout();
            } catch {
              // Signed out either way as far as this page goes.
            }
            await refreshAll();
            focusOn(signInArea.querySelector('button'));
          }))));
      return;
    }
    const testUser = dev ? input({ placeholder: 'example-admin' }) : null;
    const area = el('div', {});
    const signIn = button('Sign in', async () => {
      clear(area);
      try {
        await runBusy(signIn, 'Signing in…', () => api.login(dev ? orNull(testUser.value) : null));
        await refreshAll();
        focusOn(signInArea.firstChild);
      } catch (error) {
        show(area, errorPanel(error));
      }
    }, 'primary');
    show(signInArea,
      el('p', {}, "Administrators sign in with their company login. The session is short-lived and can't be used to open files."),
      testUser ? field('Test user', testUser, 'Dev stack admins: example-admin, acme-admin') : null,
      el('div', { class: 'actions' }, signIn), area);
  }

  async function refreshAll() {
    await drawSignIn();
    drawTab();
  }

  // The tab row and its panel are drawn again for each tab; the chosen tab
  // keeps the focus when a tab had it.
  function drawTabs() {
    const hadFocus = tabRow.contains(document.activeElement);
    const tabs = tabList('Administration', ADMIN_TABS, adminTab, (name) => {
      adminTab = name;
      drawTab();
    });
    tabRow.replaceWith(tabs.row);
    tabRow = tabs.row;
    tabContent.replaceWith(tabs.panel);
    tabContent = tabs.panel;
    if (hadFocus) tabs.selected?.focus();
  }

  function drawTab() {
    drawTabs();
    // Each drawing fills a pane of its own: an answer that arrives after the
    // user has moved on to another tab lands in a pane no longer shown.
    const pane = el('div', {});
    replaceContent(tabContent, pane);
    if (!claims) {
      pane.append(note('Sign in as an administrator to manage your organization.'));
      return;
    }
    const tabs = { overview: overviewTab, keys: keysTab, policies: policiesTab, admins: adminsTab, audit: auditTab, revoke: revokeTab };
    (tabs[adminTab] || overviewTab)(pane);
  }

  async function withOverview(into, drawer) {
    replaceContent(into, note('Loading…'));
    let status;
    try {
      status = await api.adminOverview();
    } catch (error) {
      show(into, errorPanel(error));
      return;
    }
    clear(into);
    drawer(into, status);
  }

  function overviewTab(into) {
    withOverview(into, (area, status) => {
      const org = status.org;
      const name = input({});
      name.value = org.display_name ?? '';
      const agentUrl = input({ type: 'url', placeholder: 'https://agent.example.com' });
      agentUrl.value = org.key_agent_url ?? '';
      const msg = messageArea();
      const save = button('Save changes', async () => {
        clear(msg);
        const newName = trimmed(name.value);
        const newUrl = trimmed(agentUrl.value);
        const form = {
          display_name: newName === org.display_name ? null : newName,
          key_agent_url: newUrl !== '' && newUrl !== (org.key_agent_url ?? '') ? newUrl : null,
          remove_key_agent: newUrl === '' && Boolean(org.key_agent_url),
        };
        try {
          await runBusy(save, 'Saving…', () => api.updateOrg(form));
          drawTab();
        } catch (error) {
          show(msg, errorPanel(error));
        }
      }, 'primary');
      const agent = status.agent;
      let agentNote;
      if (!agent) agentNote = note('No key agent: your organization can send files but not receive them.');
      else if (agent.reachable) agentNote = note(`Reachable at ${agent.url}; it holds ${(agent.key_ids || []).length} key(s).`, 'ok');
      else agentNote = note(`Not reachable at ${agent.url}: ${agent.error || 'no answer'}. Files sent to you can't be opened until it's back.`, 'stop');
      area.append(
        card('Organization',
          facts([
            ['ID', mono(org.org_id)],
            ['Domain', `${org.domain} (verified ${formatTime(org.verified_at)})`],
            ['Company sign-in', org.idp_issuer],
            ['Client ID', org.idp_client_id],
          ]),
          field('Display name', name),
          field('Key agent URL', agentUrl, 'Where your key agent runs. Leave empty if your organization only sends.'),
          el('div', { class: 'actions' }, save), msg),
        card('Key agent', agentNote));
    });
  }

  function keysTab(into) {
    withOverview(into, (area, status) => {
      const org = status.org;
      const agentKeys = new Set(status.agent?.key_ids || []);
      const confirmArea = el('div', {});
      const rows = (org.keys || []).map((key) => {
        const encryption = !String(key.kind).startsWith('ed25519');
        const actions = [];
        if (key.status === 'active') {
          actions.push(button('Retire', () => confirmPanel(confirmArea, 'Retire this key?',
            'It stops being used for new files but still works for existing ones.', 'Retire', async () => {
              await api.setKeyStatus(key.key_id, 'retired');
              drawTab();
            }), 'secondary', { 'aria-label': `Retire key ${String(key.key_id).slice(0, 16)}` }));
        }
        if (key.status !== 'revoked') {
          actions.push(button('Revoke', () => confirmPanel(confirmArea, 'Revoke this key?',
            "Use this if the key may be compromised. Files that depend on it are refused from now on. This can't be undone.", 'Revoke', async () => {
              await api.setKeyStatus(key.key_id, 'revoked');
              drawTab();
            }), 'secondary', { 'aria-label': `Revoke key ${String(key.key_id).slice(0, 16)}` }));
        }
        return el('tr', {},
          el('td', {}, KEY_KINDS[key.kind] ?? key.kind),
          el('td', {}, mono(`${String(key.key_id).slice(0, 16)}…`, 'small')),
          el('td', {}, statusPill(key.status, key.status),
            key.key_id === status.this_computer_key ? badge('this computer', 'ok') : null,
            encryption && key.status !== 'revoked'
              ? (agentKeys.has(key.key_id) ? badge('on key agent', 'ok') : badge('not on key agent', 'warn')) : null),
          el('td', {}, formatTime(key.created_at)),
          el('td', {}, el('div', { class: 'row' }, actions)));
      });

      const signMsg = messageArea();
      let signNote;
      if (status.this_computer_key) signNote = note(`This computer signs with ${String(status.this_computer_key).slice(0, 12)}… from its keychain.`, 'ok');
      else if (status.signing_key_problem) signNote = note(`This computer's signing key can't be used: ${status.signing_key_problem}`, 'warn');
      else signNote = note("This computer has no signing key yet.");
      const create = button('Create a new signing key', async () => {
        clear(signMsg);
        try {
          await runBusy(create, 'Creating…', () => api.createSigningKey());
          await ctx.refreshState();
          drawTab();
        } catch (error) {
          show(signMsg, errorPanel(error));
        }
      }, 'primary');
      const registerOther = button("Register another sender's key…", async () => {
        clear(signMsg);
        try {
          const answer = await api.registerSigningPublic();
          if (answer !== null && answer !== undefined) drawTab();
        } catch (error) {
          show(signMsg, errorPanel(error));
        }
      });

      const encMsg = messageArea();
      const pending = status.pending_encryption_key;
      let encCard;
      if (!pending) {
        const make = button('Create a new encryption key…', async () => {
          clear(encMsg);
          try {
            const answer = await api.exportEncryptionKey();
            if (answer === null || answer === undefined) return;
            await ctx.refreshState();
            drawTab();
          } catch (error) {
            show(encMsg, errorPanel(error));
          }
        });
        encCard = card('Encryption key (receiving)',
          el('p', {}, 'Rotate the encryption key your key agent uses to receive files. Older keys stay on the agent for files already sent.'),
          el('div', { class: 'actions' }, make), encMsg);
      } else {
        const activate = button('Activate', async () => {
          clear(encMsg);
          try {
            await runBusy(activate, 'Checking the key agent…', () => api.activateEncryptionKey());
            await ctx.refreshState();
            drawTab();
          } catch (error) {
            show(encMsg, errorPanel(error));
          }
        }, 'primary');
        encCard = card('Encryption key (receiving)',
          el('p', {}, `New key ${String(pending.key_id).slice(0, 12)}… was written to:`),
          el('p', { class: 'small mono' }, pending.secret_file),
          el('ol', { class: 'steps' },
            el('li', {}, "Copy this file to the key agent server (owner-only, e.g. chmod 600) and add it to the agent's kem_keys."),
            el('li', {}, 'Restart the key agent.'),
            el('li', {}, 'Activate it here. The app checks that the agent has it first.'),
            el('li', {}, 'Delete the copy on this computer.')),
          el('div', { class: 'actions' }, activate,
            button(revealLabel(), () => api.reveal(pending.secret_file).catch(() => {})),
            linkButton('Discard', async () => {
              try {
                await api.discardPendingEncryptionKey();
              } catch {
                // Nothing to undo.
              }
              await ctx.refreshState();
              drawTab();
            })),
          encMsg);
      }

      area.append(
        card('Registered keys', table(['Kind', 'Key ID', 'Status', 'Added', ''], rows), confirmArea),
        card('Signing keys (sending)', signNote,
          el('p', { class: 'muted' }, "Each sender's computer has its own key. Senders who don't administer TUQ create a key file with the tuq tool and send you the .sign.pub file to register."),
          el('div', { class: 'actions' }, create, registerOther), signMsg),
        encCard);
    });
  }

  function policiesTab(into) {
    replaceContent(into, note('Loading…'));
    api.policies().then((policies) => {
      clear(into);
      const names = Object.keys(policies || {}).sort();
      const confirmArea = el('div', {});
      const editorArea = el('div', {});
      const entries = names.map((name) => {
        const p = policies[name] || {};
        const windowText = isSet(p.not_before) || isSet(p.not_after)
          ? `${formatTime(p.not_before)} – ${formatTime(p.not_after)}` : 'Always';
        return el('div', { class: 'policy' },
          el('div', { class: 'row' }, mono(name, 'bold'),
            linkButton('Edit', () => openEditor(name, p), { 'aria-label': `Edit ${name}` }),
            linkButton('Delete', () => confirmPanel(confirmArea, `Delete policy ${name}?`,
              "Files sent under this policy can't be opened by anyone until it exists again.", 'Delete', async () => {
                await api.deletePolicy(name);
                drawTab();
              }), { 'aria-label': `Delete ${name}` })),
          facts([
            ['Allowed groups', dash(p.allow_groups)],
            ['Allowed users', dash(p.allow_users)],
            ['Required sign-in strength', p.require_acr && p.require_acr.length ? p.require_acr.join(', ') : 'Any'],
            ['Maximum age', isSet(p.max_age_secs) ? `${Math.round(p.max_age_secs / DAY)} days` : '–'],
            ['Access window', windowText],
          ]));
      });

      function openEditor(name, existing) {
        const msg = messageArea();
        const nameField = input({ placeholder: 'e.g. incident-response' });
        nameField.value = name ?? '';
        if (name !== null) nameField.readOnly = true;
        const days = input({ type: 'number', min: 1, placeholder: 'days' });
        days.value = existing && isSet(existing.max_age_secs) ? String(Math.round(existing.max_age_secs / DAY)) : '';
        const groups = input({ placeholder: 'e.g. incident-response, legal' });
        groups.value = (existing?.allow_groups || []).join(', ');
        const users = input({ placeholder: 'user IDs, comma-separated' });
        users.value = (existing?.allow_users || []).join(', ');
        const acr = input({ placeholder: 'e.g. phr (phishing-resistant MFA)' });
        acr.value = (existing?.require_acr || []).join(', ');
        const save = button('Save policy', async () => {
          clear(msg);
          const policyName = trimmed(nameField.value);
          if (!policyName) {
            show(msg, note('Give the policy a name.', 'warn'));
            return;
          }
          const dayCount = Number(days.value);
          const policy = {
            allow_groups: splitList(groups.value),
            allow_users: splitList(users.value),
            require_acr: splitList(acr.value),
            max_age_secs: trimmed(days.value) !== '' && dayCount > 0 ? Math.round(dayCount * DAY) : null,
            not_before: existing?.not_before ?? null,
            not_after: existing?.not_after ?? null,
          };
          try {
            await runBusy(save, 'Saving…', () => api.setPolicy(policyName, policy));
            drawTab();
          } catch (error) {
            show(msg, errorPanel(error));
          }
        }, 'primary');
        const editor = card(name === null ? 'New policy' : `Edit ${name}`,
          el('p', {}, "Someone may open a file if they're in an allowed group or listed as a user, and every other condition holds."),
          field('Name', nameField),
          field('Maximum file age (days)', days, "Optional. Can only shorten the sender's expiry."),
          field('Allowed groups', groups, "From your company sign-in's groups claim."),
          field('Allowed users', users),
          field('Required sign-in strength', acr, 'Optional acr values, e.g. multi-factor.'),
          el('div', { class: 'actions' }, save, linkButton('Cancel', () => clear(editorArea))),
          msg);
        show(editorArea, editor);
        editor.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
        nameField.focus({ preventScroll: true });
      }

      into.append(
        card('Policies',
          names.length ? entries : note('No policies yet. Senders name a policy when they send you a file; without it, nobody can open the file.'),
          confirmArea,
          el('div', { class: 'actions' }, button('New policy…', () => openEditor(null, null), 'primary'))),
        editorArea);
    }, (error) => show(into, errorPanel(error)));
  }

  function adminsTab(into) {
    withOverview(into, (area, status) => {
      const admins = status.org.admins || [];
      const confirmArea = el('div', {});
      const rows = admins.map((a) => el('tr', {},
        el('td', {}, mono(a.subject), claims && a.subject === claims.sub ? ' (you)' : ''),
        el('td', {}, formatTime(a.added_at)),
        el('td', {}, admins.length > 1
          ? linkButton('Remove', () => confirmPanel(confirmArea, `Remove ${a.subject}?`,
            'They can no longer manage your organization in TUQ.', 'Remove', async () => {
              await api.removeAdmin(a.subject);
              drawTab();
            }), { 'aria-label': `Remove ${a.subject}` })
          : el('span', { class: 'small muted' }, 'last administrator'))));
      const subject = input({ placeholder: 'their user ID at your company sign-in' });
      const msg = messageArea();
      const add = button('Add administrator', async () => {
        clear(msg);
        try {
          await runBusy(add, 'Adding…', () => api.addAdmin(trimmed(subject.value)));
          drawTab();
        } catch (error) {
          show(msg, errorPanel(error));
        }
      }, 'primary');
      area.append(card('Administrators',
        table(['User ID', 'Added', ''], rows), confirmArea,
        field('Add an administrator', el('div', { class: 'row' }, subject, add)),
        msg,
        small('Use the user ID (sub) your company sign-in gives them; they can see it on their own Admin page after signing in.')));
    });
  }

  function auditTab(into) {
    const filter = select([['', 'All events'], ...AUDIT_EVENTS.map((e) => [e, eventText(e)])], '');
    const exportMsg = messageArea();
    const chainArea = el('div', { 'aria-live': 'polite' });
    const body = el('tbody', {});
    const older = button('Load older', () => loadPage(true));
    let beforeSeq = null;
    let chainValid = true;

    async function loadPage(fromButton) {
      const action = () => api.auditPage(AUDIT_PAGE, beforeSeq, filter.value === '' ? null : filter.value);
      let page;
      try {
        page = fromButton ? await runBusy(older, 'Loading…', action) : await action();
      } catch (error) {
        show(chainArea, errorPanel(error));
        return;
      }
      const entries = page.entries || [];
      chainValid = chainValid && Boolean(page.chain_valid);
      show(chainArea, chainValid
        ? note('Tamper-evident hash chain verified for the records shown.', 'ok')
        : note('The hash chain did NOT verify. Contact TUQ support.', 'stop'));
      for (const entry of entries) {
        body.append(el('tr', {},
          el('td', {}, String(entry.seq)),
          el('td', {}, formatTime(entry.at)),
          el('td', {}, eventText(entry.event)),
          el('td', {}, entry.subject || '–'),
          el('td', {}, entry.artifact_id ? mono(`${String(entry.artifact_id).slice(0, 12)}…`) : '–'),
          el('td', {}, entry.reason || '')));
      }
      if (entries.length) beforeSeq = entries[entries.length - 1].seq;
      older.classList.toggle('hidden', entries.length < AUDIT_PAGE);
    }
    filter.addEventListener('change', () => {
      beforeSeq = null;
      chainValid = true;
      clear(body);
      loadPage(false);
    });
    const exportButton = button('Export CSV…', async () => {
      clear(exportMsg);
      try {
        const answer = await runBusy(exportButton, 'Exporting…', () => api.exportAudit(filter.value === '' ? null : filter.value));
        if (answer === null || answer === undefined) return;
        const [path, count] = Array.isArray(answer) ? answer : [answer.path, answer.count ?? answer.records];
        show(exportMsg, el('p', { class: 'note note-ok' }, toneIcon('ok'),
          el('span', {}, `Saved ${count} records. `, linkButton(revealLabel(), () => api.reveal(path).catch(() => {})))));
      } catch (error) {
        show(exportMsg, errorPanel(error));
      }
    });
    into.append(card('Audit trail',
      el('div', { class: 'row' }, field('Show', filter), exportButton),
      exportMsg, chainArea,
      el('div', { class: 'table-wrap' }, el('table', { class: 'table' },
        el('thead', {}, el('tr', {}, ['#', 'When', 'Event', 'Who', 'File', 'Details'].map((h) => el('th', { scope: 'col' }, h)))),
        body)),
      older));
    loadPage(false);
  }

  function revokeTab(into) {
    const target = input({ class: 'mono', placeholder: 'Artifact ID (32 hex characters)' });
    const msg = messageArea();
    const choose = button('Choose .tuq…', async () => {
      let path;
      try {
        path = await api.pick('artifact');
      } catch {
        return;
      }
      if (path) target.value = path;
    });
    const revoke = button('Revoke…', () => {
      clear(msg);
      const text = trimmed(target.value);
      if (!text) {
        show(msg, note('Enter an artifact ID or choose a .tuq file.', 'warn'));
        return;
      }
      confirmPanel(msg, 'Revoke this file?', 'No one will be able to open it from now on.', 'Revoke', async () => {
        const answer = await api.revoke(text);
        show(msg, note(`Revoked ${answer}.`, 'ok'));
      });
    }, 'danger');
    into.append(card('Revoke a file',
      el('p', {}, "Nobody can open a revoked file from then on. Revoking can't recall copies that were already opened."),
      field('File to revoke', el('div', { class: 'row' }, target, choose)),
      el('div', { class: 'actions' }, revoke), msg));
  }

  drawTabs();
  refreshAll();
}

// ---------------------------------------------------------------------------
// Settings

const RELOCK_CHOICES = [5, 15, 30, 60, 240];
const relockLabel = (minutes) => (minutes < 60
  ? `${minutes} minutes`
  : `${minutes / 60} hour${minutes / 60 > 1 ? 's' : ''}`);

function aboutCard(text, extra = null) {
  const line = el('p', {}, `Quillora. ${text}`);
  shellVersion().then((version) => {
    line.textContent = `Quillora ${version}. ${text}`;
  }, () => {});
  return card('About', line, extra);
}

function presenceCard() {
  const prefs = ctx.state.prefs || {};
  const msg = messageArea();
  const ask = checkbox("Ask me to confirm it's me", { checked: prefs.ask_presence !== false });
  const current = RELOCK_CHOICES.includes(prefs.relock_minutes) ? prefs.relock_minutes : 15;
  const relock = select(RELOCK_CHOICES.map((m) => [m, relockLabel(m)]), current);
  const save = button('Save', async () => {
    clear(msg);
    try {
      await runBusy(save, 'Saving…', () => api.setPresence(ask.box.checked, Number(relock.value)));
      await ctx.refreshState();
      show(msg, note('Saved.', 'ok'));
    } catch (error) {
      show(msg, errorPanel(error));
    }
  }, 'primary');
  const lock = button('Lock now', async () => {
    clear(msg);
    try {
      await api.lockNow();
      show(msg, note('Locked. The next send or open asks you to confirm.', 'ok'));
    } catch (error) {
      show(msg, errorPanel(error));
    }
  });
  return card("Confirm it's you",
    el('p', {}, `Before sending or opening files, approving someone, saving a backup or changing keys, the app asks for ${presenceMethods()}. It stops someone using your unlocked computer.`),
    ctx.state.dev ? note("Not asked on a development service, so test windows don't keep prompting.") : null,
    ask.row,
    field('Ask again after', relock, 'of not using the app. Approving someone, backups and key changes always ask.'),
    el('div', { class: 'actions' }, save, lock),
    msg);
}

function updatesCard(screen) {
  const prefs = ctx.state.prefs || {};
  const msg = messageArea();
  const auto = checkbox('Check for updates automatically', { checked: prefs.check_updates !== false });
  auto.box.addEventListener('change', async () => {
    try {
      await api.setCheckUpdates(auto.box.checked);
      await ctx.refreshState();
    } catch (error) {
      show(msg, errorPanel(error));
    }
  });
  const now = button('Check now', async () => {
    clear(msg);
    let offer;
    try {
      offer = await runBusy(now, 'Checking…', () => ctx.checkForUpdate(true));
    } catch (error) {
      const e = toUiError(error);
      show(msg, note(e.kind === 'unavailable'
        ? "Couldn't reach the update server. Check your internet connection and try again."
        : `Couldn't check for updates: ${e.message}`, 'warn'));
      return;
    }
    if (offer) {
      ctx.redraw();
      const area = root.querySelector('.settings-updates .msg');
      if (area) show(area, note(`Version ${offer.version} is available: see the banner above.`));
    } else {
      show(msg, note('You have the latest version.', 'ok'));
    }
  });
  const node = card('Updates',
    el('p', {}, "Updates are installed only if they're signed with the TUQ release key built into this app, and the download matches the signed release exactly."),
    auto.row, el('div', { class: 'actions' }, now), msg);
  node.classList.add('settings-updates');
  return node;
}

function outputCard() {
  const msg = messageArea();
  const change = button('Change folder…', async () => {
    clear(msg);
    try {
      const answer = await api.setOutputDir();
      if (answer === null || answer === undefined) return;
      await ctx.refreshState();
      ctx.redraw();
    } catch (error) {
      show(msg, errorPanel(error));
    }
  });
  return card('Opened files',
    facts([['Saved to', ctx.state.output_dir ?? '–']]),
    el('p', {}, 'Opened files are private to your user account and never replace an existing file.'),
    el('div', { class: 'actions' }, change), msg);
}

function settingsScreen(screen) {
  if (isPersonal()) personalSettings(screen);
  else companySettings(screen);
}

function companySettings(screen) {
  const state = ctx.state;
  const keyMsg = messageArea();
  const move = button('Move a key file into the keychain…', async () => {
    clear(keyMsg);
    try {
      const answer = await api.importSigningKey();
      if (answer === null || answer === undefined) return;
      await ctx.refreshState();
      ctx.redraw();
    } catch (error) {
      show(keyMsg, errorPanel(error));
    }
  });
  const changeSetup = button('Change setup…', async () => {
    try {
      const form = await api.readConfigFile(state.config_path);
      ctx.go('setup', { replace: true, form });
    } catch {
      ctx.go('setup', { replace: true });
    }
  });
  screen.append(
    screenHead('Settings'),
    card('Setup',
      facts([
        ['Organization', state.org_id || '–'],
        ['TUQ service', state.service_url || '–'],
        ['Company sign-in', state.idp_issuer || '–'],
        ['Configuration file', mono(state.config_path, 'small')],
      ]),
      state.dev ? note('Development mode is on: http and test users are allowed. Never use this with real data.', 'warn') : null,
      el('div', { class: 'actions' }, changeSetup)),
    outputCard(),
    card('Signing key',
      facts([['Used for sending', state.prefs?.signing_key ? mono(state.prefs.signing_key, 'small') : 'None yet']]),
      el('p', {}, "Keys kept in this computer's keychain can't be copied off it as a file. You can move an existing .sign.key file into the keychain; delete the file afterwards."),
      el('div', { class: 'actions' }, move), keyMsg),
    state.presence_available ? presenceCard() : null,
    state.updates_available ? updatesCard(screen) : null,
    aboutCard('All checks, sign-in binding and decryption run in the TUQ client library on this device; this window only shows the results.',
      small('The tuq command-line tool uses the same setup and sign-in session.')));
}

function personalSettings(screen) {
  const state = ctx.state;
  const emailAccount = state.idp_issuer === 'tuq:email';
  const accountBody = el('div', {}, note('Checking your account with the service…'));
  const keysBody = el('div', {});
  let account = null;

  function drawAccount(info) {
    account = info;
    replaceContent(accountBody,
      facts([
        ['Email', info.email],
        ['Signed in with', info.provider],
        ['Account ID', mono(info.account, 'small')],
        ['Since', formatTime(info.created_at)],
      ]),
      state.dev ? note('Development service: test accounts only. Never use this with real data.', 'warn') : null);
    const copy = button('Copy public key', async () => {
      if (await copyText(info.kem_public)) {
        copy.textContent = 'Copied';
        setTimeout(() => { copy.textContent = 'Copy public key'; }, 1500);
      }
    });
    replaceContent(keysBody,
      facts([['Signing key', mono(info.signing_key_id, 'small')], ['Encryption key', mono(info.kem_key_id, 'small')]]),
      el('p', {}, "Both private keys are in this computer's keychain and are never shown, even to you. People don't need your public key: they find it from your email address in the signed directory."),
      el('div', { class: 'actions' }, copy));
  }
  api.account().then(drawAccount, (error) => show(accountBody, errorPanel(error)));

  const backup = backupControls();
  const resetDone = el('div', {});
  async function afterReset(info) {
    await ctx.refreshState();
    drawAccount(info);
    show(resetDone, note('New keys are ready. Save a new backup: the old one no longer matches.', 'ok'));
  }

  let passwordCard = null;
  if (emailAccount && state.email) {
    const msg = messageArea();
    const current = passwordInput();
    const next = passwordInput();
    const again = passwordInput();
    const meter = passwordMeter(() => [state.email]);
    next.addEventListener('input', () => meter.update(next.value));
    const change = button('Change password', async () => {
      clear(msg);
      if (!meter.ok) {
        show(msg, note('Choose a stronger password (see the tips under the meter).', 'warn'));
        return;
      }
      if (next.value !== again.value) {
        show(msg, note("The two new passwords don't match.", 'warn'));
        return;
      }
      try {
        await runBusy(change, 'Saving…', () => api.changePassword(current.value, next.value));
        current.value = '';
        next.value = '';
        again.value = '';
        meter.reset();
        show(msg, note('Password changed.', 'ok'));
      } catch (error) {
        show(msg, errorPanel(error));
      }
    }, 'primary');
    passwordCard = card('Password',
      el('p', {}, "Your password and an emailed code are needed to sign in on a new computer. It doesn't unlock your files: your keys stay on this device."),
      field('Current password', current), field('New password', next), field('Confirm new password', again), meter.node,
      el('div', { class: 'actions' }, change), msg);
  }

  const lostText = 'Lost a computer? Resetting gives your account new keys and signs out your other computers. Files sent to your old keys can no longer be opened.';
  let resetNode;
  if (emailAccount) {
    resetNode = el('div', {},
      small(lostText),
      emailForm({ mode: 'reset_keys', email: state.email ?? '', replace: true, done: afterReset }),
      resetDone);
  } else {
    const msg = messageArea();
    const testUser = state.dev ? input({ placeholder: 'alice' }) : null;
    const understand = checkbox('I understand that files sent to my old keys will no longer open');
    const reset = button('Reset my keys…', async () => {
      clear(msg);
      if (!understand.box.checked) {
        show(msg, note('Tick the box to confirm first.', 'warn'));
        return;
      }
      try {
        const issuer = account?.issuer ?? state.idp_issuer;
        const info = await runBusy(reset, state.dev ? 'Resetting…' : 'Finish signing in in your browser…',
          () => api.signUp(issuer, true, state.dev ? orNull(testUser.value) : null, true));
        await afterReset(info);
      } catch (error) {
        show(msg, errorPanel(error));
      }
    }, 'danger');
    resetNode = card('Lost a computer?',
      el('p', {}, 'Resetting gives your account new keys and signs out your other computers. Files sent to your old keys can no longer be opened.'),
      testUser ? field('Test account', testUser) : null,
      understand.row, el('div', { class: 'actions' }, reset), msg, resetDone);
  }

  const outMsg = messageArea();
  const accept = checkbox("I have a backup, or I accept I can't open files sent to me before");
  const signOut = button('Sign out of this computer', async () => {
    clear(outMsg);
    if (!accept.box.checked) {
      show(outMsg, note('Tick the box to confirm first.', 'warn'));
      return;
    }
    try {
      await api.signOut();
      await ctx.refreshState();
      ctx.go('welcome');
    } catch (error) {
      show(outMsg, errorPanel(error));
    }
  }, 'danger');

  screen.append(
    screenHead('Settings'),
    card('Account', accountBody),
    card('Your keys', keysBody),
    card('Backup',
      el('p', {}, 'One backup file, locked with a recovery password, restores your keys on a new computer. Without it, a lost computer means files sent to you can\'t be opened.'),
      el('div', { class: 'grid2' }, field('Recovery password', backup.pass), field('Repeat password', backup.repeat)),
      small("There's no way to recover this password."),
      el('div', { class: 'actions' }, backup.save), backup.area),
    outputCard(),
    passwordCard,
    resetNode,
    card('Sign out',
      el('p', {}, 'Removes your keys and settings from this computer. You can sign in again later with your backup.'),
      accept.row, el('div', { class: 'actions' }, signOut), outMsg),
    state.presence_available ? presenceCard() : null,
    state.updates_available ? updatesCard(screen) : null,
    aboutCard('All checks, key handling and decryption run in the TUQ client library on this device; this window only shows the results.'));
}


start();
