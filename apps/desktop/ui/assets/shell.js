// The main window's shell: it loads the state, draws the frame, routes to
// the screens under screens/ and runs the background checks. A screen gets
// the shell's context (`ctx`) as an argument; nothing else of the shell's
// state reaches it.
import {
  afterChoosers, api, appendAll, asSentence, badge, baseName, brandLockup, button, card, checkbox, chooserChanged,
  clear, el, errorPanel, isSignedOut, keepTabInPage, listen, messageArea, note, panel, platform, replaceContent,
  runBusy, setPersonalMode, setScreenShown, setServiceUrl, setSignedOutWay, show, small, ticked, toneIcon, toUiError, shownName,
} from './components.js';
import { adminScreen } from './screens/admin.js';
import { confirmPanel } from './screens/admin/parts.js';
import {
  focusOn, forgetEveryTyped, keepForReload, keptForReload, sayWhereTheyAre, trimmed,
} from './screens/common.js';
import { fileTitle } from './screens/file-records.js';
import { fileScreen } from './screens/file.js';
import { historyScreen } from './screens/history.js';
import { nameScreen } from './screens/name.js';
import { openScreen } from './screens/open.js';
import { requestsScreen, wants } from './screens/requests.js';
import { companySendScreen } from './screens/send-company.js';
import { personalSendScreen } from './screens/send-personal.js';
import { settingsScreen } from './screens/settings.js';
import { setupScreen } from './screens/setup.js';
import { welcomeScreen } from './screens/welcome.js';
import {
  followWorks, leaveScreen, placeWorks, shownOpens, stopShownOpens, syncWorks,
} from './screens/work.js';

const TEXT = {
  nav: {
    personal: [['send', 'Send'], ['open', 'Open'], ['history', 'History'], ['requests', 'Requests'], ['settings', 'Settings']],
    company: [['open', 'Open'], ['send', 'Protect & send'], ['admin', 'Admin'], ['settings', 'Settings']],
  },
  requests: 'Requests',
  configUnreadable: (path, error) => `The existing configuration (${path}) couldn't be loaded: ${error}`,
  main: 'Main',
  waiting: (count) => `${count} waiting`,
  newRequest: (who, wants, file) => `New request under Requests: ${who}${wants}${file}.`,
  newRequests: (count) => `${count} new requests under Requests.`,
  dev: 'dev',
  name: 'Quillora',
  updateTo: (version) => `Update to ${version}`,
  updateRefused: 'Update refused',
  notInstalled: (version) => `Version ${version} wasn't installed`,
  nothingInstalled: 'Nothing was installed and this version keeps running.',
  // What failed, in the person's words, by the start of the updater's text.
  updateFailures: [
    ['the download failed', (version) => `The download of version ${version} didn't finish.`],
    ['cannot reach the update server', () => "The update server couldn't be reached."],
    ['the update server answered', () => "The update server's answer couldn't be used."],
    ["cannot read the update server's answer", () => "The update server's answer couldn't be used."],
    ["the update server's answer is malformed", () => "The update server's answer couldn't be used."],
    ['the update is no longer offered', (version) => `Version ${version} is no longer offered.`],
    ['check for updates first', () => 'The update has to be checked for again first.'],
    ['cannot ', (version) => `Version ${version} couldn't be put in place on this computer.`],
  ],
  updateFailed: (version) => `Version ${version} couldn't be installed.`,
  whatFailed: (text) => `What failed: ${text}`,
  install: (version) => `Install ${version} and restart`,
  installing: 'Installing…',
  available: (version) => `Version ${version} is available`,
  signedRelease: "Signed by the TUQ release key built into this app; the download is checked before it's installed.",
  later: 'Later',
  installed: (version) => `Version ${version} is installed`,
  installedText: "It starts the next time Quillora starts. Restart now to use it: what you typed here and haven't finished is lost; you're asked first about an open or a send that is still running.",
  restartNow: 'Restart now',
  restarting: 'Restarting…',
  restartTo: (version) => `Restart to use ${version}`,
  checkAgain: 'Check again',
  checking: 'Checking…',
  stillSuspended: 'Still suspended.',
  signedInAs: (email) => `Signed in as ${email}.`,
  wasSignedInAs: (email) => `This computer was signed in as ${email}.`,
  signInAgainSteps: 'To sign in again, this computer is signed out first. The welcome screen then signs you in with your email or your provider: there you restore your backup or reset your keys, or create a new account.',
  acceptSignOut: "I have a backup, or I accept I can't open files sent to me before",
  signOutAndSignIn: 'Sign out and sign in again',
  signingOut: 'Signing out…',
  stillSignedOut: "The service still doesn't accept this computer's keys.",
  presenceWindows: ["Windows is asking you to confirm it's you (PIN, fingerprint or password). If you don't see it, click ",
    'Windows Security', ' in the taskbar.'],
  presenceLinux: ["Your system is asking you to confirm it's you (your password). If you don't see it, look for its ",
    'authentication dialog', ' behind this window.'],
  // The program loads the page again, naming why, when its web process ended.
  leftoverTitle: "The previous version's files are still here",
  notInstalledAtQuitTitle: "The update wasn't installed",
  restoredTitle: 'This window was reloaded',
  restored: {
    crashed: 'Its page stopped unexpectedly, so it was loaded again. If you were opening or sending a file, check whether it finished.',
    'out-of-memory': 'Its page ran out of memory, so it was loaded again. If you were opening or sending a file, check whether it finished.',
  },
  dismiss: 'Dismiss',
  // Each file handed to the program before it is set up waits for the set-up.
  setUpToOpen: (name) => `Set up this computer to open ${name}`,
  // A file handed over while the person chose another in a chooser waits
  // its turn.
  handedWaits: (name) => `${name} is waiting to be opened`,
  openHanded: (name) => `Open ${name}`,
  // Leaving the Open screen stops the open it shows: asked first, as
  // closing the window is.
  leaveOpenTitle: (name) => `Stop opening ${name}?`,
  leaveOpenText: "Leaving the Open screen stops this open. If it waits for the sender's approval, their answer then opens nothing.",
  stopAndLeave: 'Stop opening and leave',
};

const MINUTE = 60 * 1000;

const root = document.getElementById('app');

const shell = {
  route: 'open',
  arg: undefined,
  requestsCount: 0,
  offer: null,
  // The version this program installed, which runs from its next start: the
  // native side knows it, so a reloaded page shows it too.
  installed: null,
  // Where the version the install replaced stayed, when it could not be
  // removed: the install's answer, told in the installed version's banner.
  leftBehind: null,
  // Where the version an earlier start's update replaced stayed (undefined
  // until the state says; null once dismissed).
  leftover: undefined,
  // What the last run's "Finish and quit" could not install (undefined until
  // the state says; null once dismissed).
  notInstalled: undefined,
  // The installed version's banner's restart, for the install that goes on to it.
  restart: null,
  bannerDismissed: false,
  bannerSlot: null,
  updateButtonSlot: null,
  lastUpdateCheck: 0,
  suspended: false,
  signedOut: false,
  nameStatus: 'unknown',
  nameCheckRunning: false,
  requestsItem: null,
  // The requests this window has seen waiting (null until the first count:
  // those are not new to the person), those it last announced, and where.
  seenRequests: null,
  announcedRequests: [],
  requestsNews: null,
  restored: restoredReason(),
  // The reload notice is the first thing the reloaded page says: it takes
  // the focus at the first drawing only.
  restoredSaid: false,
  // The files handed to the program before it was set up, in the order they
  // came, each named on the first screen; once it is set up, the last opens
  // and the others wait their turn as files handed over then do. The slot
  // of the first screen that names them.
  waitingFiles: [],
  waitingSlot: null,
  // The files handed over that wait their turn, each offered above the
  // screen until it is opened or put away: handed over while a chooser was
  // open, or with or just after another that took the Open screen, or kept
  // across a reload. The slot above the screen that offers them.
  handedFiles: [],
  handedSlot: null,
  // The file the Open screen shows and has not opened, and whether it was
  // handed over: a handed one waits again after a reload.
  shownFile: null,
  handedShown: null,
  // Handed over with the file that took the Open screen, not said yet.
  unsaidHanded: [],
};

function restoredReason() {
  const reason = new URLSearchParams(window.location.search).get('restored');
  return Object.prototype.hasOwnProperty.call(TEXT.restored, reason) ? reason : null;
}

const isConfigured = () => Boolean(ctx.state && ctx.state.configured);
// The setup or account a state is of: what was typed under one is kept for
// it alone.
const whose = (state) => JSON.stringify([state.configured, state.personal, state.email, state.org_id, state.service_url]);
const isPersonal = () => isConfigured() && Boolean(ctx.state.personal);

// What a screen may know of the shell and ask of it. `onFiles` is the
// drawn screen's taker of dropped or forwarded files; `onLeave` stops what
// only the drawn screen shows, once another drawing replaces it;
// `adminTab` keeps the administration's tab from one drawing of its screen
// to the next.
const ctx = {
  root,
  state: null,
  onFiles: null,
  onLeave: null,
  adminTab: 'overview',
  isPersonal,
  async refreshState() {
    const before = ctx.state;
    ctx.state = await api.state();
    if (before && whose(before) !== whose(ctx.state)) {
      forgetEveryTyped();
      // The requests already waiting are counted as seen at once: the next
      // round of the count would take one sent meanwhile for one of them,
      // and never tell it.
      shell.seenRequests = null;
      runRequestsCount();
    }
    setPersonalMode(ctx.state.personal);
    setServiceUrl(ctx.state.service_url);
    // An update installed before this page was loaded: its banner offers
    // the restart, never the install again.
    if (ctx.state.update_installed && !shell.installed) {
      shell.installed = ctx.state.update_installed;
      if (!shell.offer) shell.offer = { version: shell.installed, notes: '' };
    }
    // Where the version an update replaced stayed: this process's install's
    // goes in its banner; an earlier start's is said once at this start.
    const stayed = ctx.state.update_left_behind ?? null;
    if (shell.installed) shell.leftBehind = stayed ?? shell.leftBehind;
    else if (stayed && shell.leftover === undefined) shell.leftover = stayed;
    // An update the last run was to finish as it quit, and did not install.
    if (ctx.state.update_not_installed && shell.notInstalled === undefined) {
      shell.notInstalled = ctx.state.update_not_installed;
    }
    return ctx.state;
  },
  go(route, arg) {
    if (shell.route === 'open' && route !== 'open') {
      const running = shownOpens();
      if (running.length) {
        askBeforeLeaving(running[0], route, arg);
        return;
      }
    }
    leaveRoute(route, arg);
  },
  // The Open screen's file not opened yet, or null once it opens one or shows none.
  showing(path) {
    shell.shownFile = path;
    if (shell.handedShown && path !== shell.handedShown) keepHandedShown(null);
  },
  redraw() {
    draw();
  },
  pickUpPending,
  sayHanded,
  refreshRequests: () => runRequestsCount(),
  checkForUpdate: (force = false) => runUpdateCheck(force),
};

function leaveRoute(route, arg) {
  if (shell.route === 'open' && route !== 'open') stopShownOpens();
  leaveScreen();
  // The reload notice tells of the screen it was drawn over, and goes once
  // the person has heard it and moved on.
  if (route !== shell.route && shell.restoredSaid) shell.restored = null;
  shell.route = route;
  shell.arg = arg;
  draw();
}

// The open the Open screen shows would stop, and a sender's approval given
// after it would reach nobody: the person is asked first, on that screen.
function askBeforeLeaving(work, route, arg) {
  const screen = root.querySelector('.screen');
  if (!screen) return;
  let area = screen.querySelector(':scope > .leave-question');
  if (!area) {
    area = el('div', { class: 'leave-question' });
    screen.prepend(area);
  }
  confirmPanel(area, TEXT.leaveOpenTitle(shownName(baseName(work.path))), TEXT.leaveOpenText, TEXT.stopAndLeave,
    async () => leaveRoute(route, arg));
}

// The person gives their name before any screen. An update offered, or
// installed behind "Later", is shown above it as above any screen.
function drawNameScreen() {
  const column = el('main', { class: 'bare' });
  root.append(column);
  shell.bannerSlot = el('div', { class: 'banner-slot' });
  shell.updateButtonSlot = null;
  column.append(shell.bannerSlot);
  drawUpdateControls();
  nameScreen(column, ctx, () => {
    shell.nameStatus = 'yes';
    // A file handed over before the set-up still opens after the name.
    if (shell.route !== 'open' || typeof shell.arg !== 'string') {
      shell.route = 'send';
      shell.arg = undefined;
    }
    draw();
  });
}

// A state of the account that takes the whole window instead of a screen;
// false when there is none.
function drawInsteadOfScreen() {
  if (shell.suspended && isConfigured()) drawSuspended();
  else if (shell.signedOut && isPersonal()) drawSignedOut();
  else if (isPersonal() && shell.nameStatus === 'missing') drawNameScreen();
  else return false;
  return true;
}

// The column screens are drawn in: alone before the set-up, beside the
// sidebar after it.
function screenColumn() {
  if (!isConfigured()) {
    const column = el('main', { class: 'bare' });
    root.append(column);
    return column;
  }
  const column = el('main', { class: 'content' });
  root.append(el('div', { class: 'layout' }, sidebar(), column));
  return column;
}

// What stands above every screen: the file waiting for the set-up, the
// update banner and a configuration that can't be read.
function drawAboveScreen(column) {
  const state = ctx.state;
  shell.waitingSlot = null;
  if (!isConfigured()) {
    shell.waitingSlot = el('div', { class: 'waiting-slot' });
    column.append(shell.waitingSlot);
    drawWaitingFiles();
  }
  if (shell.notInstalled) column.append(startNotice(TEXT.notInstalledAtQuitTitle, 'notInstalled', 'quit-notice'));
  if (shell.leftover) column.append(startNotice(TEXT.leftoverTitle, 'leftover', 'leftover-notice'));
  shell.bannerSlot = el('div', { class: 'banner-slot' });
  column.append(shell.bannerSlot);
  drawUpdateControls();
  shell.handedSlot = el('div', { class: 'handed-slot' });
  column.append(shell.handedSlot);
  drawHandedFiles();
  // The opens and sends still running, or ended unseen, that no screen shows.
  const works = el('div', { class: 'work-slot' });
  column.append(works);
  placeWorks(works, isPersonal());
  if (state.config_error && shell.route === 'setup') {
    column.append(errorPanel({
      kind: 'config',
      message: TEXT.configUnreadable(state.config_path, state.config_error),
      deny_reason: null,
      exit_code: 2,
      path: null,
    }));
  }
}

// The screen drawn before lets go of what it alone showed.
function leaveDrawnScreen() {
  const leaving = ctx.onLeave;
  ctx.onLeave = null;
  ctx.onFiles = null;
  if (leaving) leaving();
}

function draw() {
  leaveDrawnScreen();
  clear(root);
  if (drawInsteadOfScreen()) return;
  if (isPersonal() && shell.nameStatus === 'unknown') runNameCheck();
  if (!isConfigured()) {
    shell.nameStatus = 'unknown';
    if (shell.route !== 'setup' && shell.route !== 'welcome') shell.route = 'welcome';
  }
  if (shell.route !== 'open') {
    shell.shownFile = null;
    keepHandedShown(null);
  }
  keepScreen();
  const column = screenColumn();
  const notice = shell.restored ? restoredNotice() : null;
  if (notice) column.append(notice);
  drawAboveScreen(column);
  const screen = el('div', { class: 'screen' });
  column.append(screen);
  drawRoute(screen);
  if (notice && !shell.restoredSaid) {
    shell.restoredSaid = true;
    // Said with the files that still wait for the set-up or to be opened.
    const waiting = waitingTitles();
    focusOn(notice, waiting.length ? [notice.querySelector('p'), ...waiting] : null);
  } else {
    focusScreen(screen);
  }
}

// The words of each file above the screen that waits for the set-up or its turn.
function waitingTitles() {
  return [
    ...[...(shell.waitingSlot?.children || [])].map((node) => node.lastElementChild),
    ...[...(shell.handedSlot?.children || [])].map((node) => node.querySelector('h3')),
  ];
}

// The screen a page loaded again after its process ended comes back to,
// for the same setup: its file id or tab, never a file chosen on it (that
// one may be chosen again; a handed one waits above the screen).
const KEPT_ARGS = new Set(['history', 'file']);

function keepScreen() {
  if (!isConfigured()) return;
  const arg = KEPT_ARGS.has(shell.route) && typeof shell.arg === 'string' ? shell.arg : null;
  keepForReload('screen', { route: shell.route, arg, whose: whose(ctx.state) });
}

function keptScreen() {
  const kept = keptForReload('screen');
  if (!kept || typeof kept !== 'object' || kept.whose !== whose(ctx.state) || !ROUTES.has(kept.route)) return null;
  if (['welcome', 'setup'].includes(kept.route)) return null;
  return { route: kept.route, arg: typeof kept.arg === 'string' ? kept.arg : undefined };
}

// Moves the focus to the new screen's head, which is said with its title
// and lead, unless the screen placed it; a screen still loading gives it to
// what it shows meanwhile.
function focusScreen(screen) {
  queueMicrotask(() => {
    const active = document.activeElement;
    if (active && active !== document.body && document.contains(active)) return;
    focusOn(screen.querySelector('h1') || screen.querySelector('.note, .panel'));
  });
}

// Each route's screen, by the route's argument.
const ROUTES = new Map(Object.entries({
  welcome: (screen) => welcomeScreen(screen, ctx),
  setup: (screen, arg) => {
    const options = arg && typeof arg === 'object' ? arg : {};
    setupScreen(screen, ctx, {
      replace: options.replace ?? Boolean(ctx.state.config_error),
      form: options.form ?? null,
    });
  },
  open: (screen, arg) => openScreen(screen, ctx, typeof arg === 'string' ? arg : null),
  send: (screen, arg) => {
    if (isPersonal()) personalSendScreen(screen, ctx, arg && typeof arg === 'object' ? arg : {});
    else companySendScreen(screen, ctx);
  },
  history: (screen, arg) => historyScreen(screen, ctx, arg === 'received' ? 'received' : 'sent'),
  file: (screen, arg) => fileScreen(screen, ctx, String(arg ?? '')),
  requests: (screen) => requestsScreen(screen, ctx),
  admin: (screen) => adminScreen(screen, ctx),
  settings: (screen) => settingsScreen(screen, ctx),
}));

function drawRoute(screen) {
  const { route, arg } = shell;
  setScreenShown(ROUTES.has(route) ? route : 'welcome');
  (ROUTES.get(route) ?? ROUTES.get('welcome'))(screen, arg);
}

function sidebar() {
  const items = isPersonal() ? TEXT.nav.personal : TEXT.nav.company;
  const nav = el('nav', { class: 'nav', 'aria-label': TEXT.main });
  for (const [route, label] of items) {
    const item = navItem(route, label);
    if (route === 'requests') shell.requestsItem = item;
    nav.append(item);
  }
  const foot = el('div', { class: 'sidebar-foot' },
    el('div', {}, isPersonal() ? ctx.state.email : ctx.state.org_id),
    ctx.state.dev ? badge(TEXT.dev, 'warn') : null);
  return el('aside', { class: 'sidebar' },
    brandLockup(),
    el('p', { class: 'sidebar-name' }, TEXT.name),
    nav,
    shell.updateButtonSlot = el('div', { class: 'update-button-slot' }),
    foot);
}

function navItem(route, label) {
  const current = shell.route === route || (route === 'history' && shell.route === 'file');
  const count = route === 'requests' && shell.requestsCount > 0
    ? el('span', { class: 'nav-count', 'aria-label': TEXT.waiting(shell.requestsCount) }, String(shell.requestsCount))
    : null;
  return el('button', {
    type: 'button',
    class: `nav-item${current ? ' is-current' : ''}`,
    'data-route': route,
    'aria-current': current ? 'page' : null,
    onclick: () => goFromSidebar(route),
  }, el('span', {}, label), count);
}

// The sidebar's item of a screen already shown with fields draws nothing
// anew: what the person typed there stays, and the screen's head takes the
// focus, as it would on arriving there. A screen without fields (an open's
// result, a list) starts afresh, as from another screen.
function goFromSidebar(route) {
  const screen = root.querySelector('.screen');
  if (shell.route !== route || !screen || !screen.querySelector('input:not([type="hidden"]), textarea, select')) {
    ctx.go(route);
    return;
  }
  const head = screen.querySelector('h1');
  if (head) focusOn(head);
}

// A package, signature or download the program doesn't trust is refused as
// an update, not presented as an untrusted protected file; any other failure
// says in words what failed, with the updater's own text beside it. Either
// way the running version stays as it was, and the panel says so.
function updateErrorPanel(error, version, retry = null) {
  const e = toUiError(error);
  // A network's sign-in page or a proxy answered in the update server's
  // place: the words every other request gets for it, and Try again.
  if (e.kind === 'not_the_service') return errorPanel(error, [], { retry });
  if (e.kind === 'rejected') {
    const reason = e.reason ?? e.message;
    return panel('stop', TEXT.updateRefused, [el('p', {}, `${asSentence(reason)} ${TEXT.nothingInstalled}`)]);
  }
  const text = String(e.message ?? '').replace(/^update failed: /, '');
  const known = TEXT.updateFailures.find(([start]) => text.startsWith(start));
  const words = known ? known[1](version) : TEXT.updateFailed(version);
  return panel('stop', TEXT.notInstalled(version), [
    el('p', {}, `${words} ${TEXT.nothingInstalled}`),
    text ? small(TEXT.whatFailed(text)) : null,
  ], { role: 'alert' });
}

// The banner and the sidebar's update button change in place: the screen
// under them, and whatever the user typed into it, stays as it is. A screen
// without the sidebar (before the set-up) has the button that brings the
// banner back where the banner was, so that an install that finished behind
// "Later" is shown there too.
function drawUpdateControls() {
  const showBanner = Boolean(shell.offer) && !shell.bannerDismissed;
  const buttonSlot = shell.updateButtonSlot?.isConnected ? shell.updateButtonSlot : shell.bannerSlot;
  if (shell.bannerSlot) {
    clear(shell.bannerSlot);
    if (showBanner) shell.bannerSlot.append(shell.installed ? installedBanner() : updateBanner());
  }
  if (shell.updateButtonSlot) clear(shell.updateButtonSlot);
  if (buttonSlot && shell.offer && shell.bannerDismissed) {
    const label = shell.installed ? TEXT.restartTo(shell.installed) : TEXT.updateTo(shell.offer.version);
    buttonSlot.append(button(label, () => {
      shell.bannerDismissed = false;
      drawUpdateControls();
      focusBanner();
    }, 'secondary', { class: 'update-button' }));
  }
}

function focusBanner() {
  const banner = shell.bannerSlot && shell.bannerSlot.querySelector('.update-banner');
  if (banner) focusOn(banner);
}

function dismissBanner() {
  shell.bannerDismissed = true;
  drawUpdateControls();
  const again = document.querySelector('.update-button');
  if (again) again.focus();
}

// Installing only installs; the button said it restarts, so the restart (a
// command of its own) is asked for next, unless "Later" was chosen while the install ran: then the
// installed version waits for "Restart now", and the screen and what was
// typed into it stay. The native side holds the restart back as it holds
// back closing the window: it asks first while an open or a send runs.
// Where the user keeps them running, the installed version's banner offers
// "Restart now".
function updateBanner() {
  const offer = shell.offer;
  const area = messageArea();
  // Where this copy can't install an update itself, the banner says how it is updated instead.
  const run = async () => {
    clear(area);
    let leftBehind = null;
    try {
      leftBehind = await runBusy(install, TEXT.installing, () => api.installUpdate());
    } catch (error) {
      show(area, updateErrorPanel(error, offer.version, run));
      return;
    }
    shell.installed = offer.version;
    shell.leftBehind = typeof leftBehind === 'string' ? leftBehind : null;
    const wasShown = !shell.bannerDismissed;
    drawUpdateControls();
    if (!wasShown) return;
    focusBanner();
    // Where the old version stayed is read before the restart: "Restart now" then.
    if (shell.restart && !shell.leftBehind) shell.restart();
  };
  const install = offer.install_blocked ? null : button(TEXT.install(offer.version), run, 'primary');
  return panel('info', TEXT.available(offer.version), [
    offer.notes ? el('p', {}, offer.notes) : null,
    offer.install_blocked
      ? el('p', {}, asSentence(offer.install_blocked))
      : small(TEXT.signedRelease),
    el('div', { class: 'actions' }, install, button(TEXT.later, dismissBanner)),
    area,
  ], { role: 'status', class: 'update-banner' });
}

function installedBanner() {
  const area = messageArea();
  const restartNow = async () => {
    clear(area);
    try {
      await runBusy(restart, TEXT.restarting, () => api.restartForUpdate());
    } catch (error) {
      show(area, updateErrorPanel(error, shell.installed));
    }
  };
  const restart = button(TEXT.restartNow, restartNow, 'primary');
  shell.restart = restartNow;
  return panel('ok', TEXT.installed(shell.installed), [
    el('p', {}, TEXT.installedText),
    shell.leftBehind ? el('p', {}, asSentence(shell.leftBehind)) : null,
    el('div', { class: 'actions' }, restart, button(TEXT.later, dismissBanner)),
    area,
  ], { role: 'status', class: 'update-banner' });
}

// What an earlier run's update left to say, until dismissed.
function startNotice(title, key, kind) {
  return panel('warn', title, [
    el('p', {}, asSentence(shell[key])),
    el('div', { class: 'actions' }, button(TEXT.dismiss, () => {
      shell[key] = null;
      draw();
    })),
  ], { role: 'status', class: kind });
}

function restoredNotice() {
  return panel('warn', TEXT.restoredTitle, [
    el('p', {}, TEXT.restored[shell.restored]),
    el('div', { class: 'actions' }, button(TEXT.dismiss, () => {
      shell.restored = null;
      draw();
    })),
  ], { role: 'alert', class: 'restored-notice' });
}

function drawSuspended() {
  const column = el('main', { class: 'bare' });
  root.append(column);
  shell.bannerSlot = el('div', { class: 'banner-slot' });
  shell.updateButtonSlot = null;
  column.append(shell.bannerSlot);
  if (shell.offer) {
    shell.bannerDismissed = false;
    drawUpdateControls();
  }
  const line = el('p', { class: 'small muted', role: 'status' });
  const again = button(TEXT.checkAgain, async () => {
    await runBusy(again, TEXT.checking, () => runAccountCheck());
    if (shell.suspended && line.isConnected) {
      line.textContent = TEXT.stillSuspended;
      focusOn(line);
    }
  });
  const suspension = errorPanel({ kind: 'suspended', message: '', deny_reason: null, exit_code: 1, path: null }, [again], { level: 1 });
  appendAll(column,
    el('div', { class: 'lockup-centre' }, brandLockup()),
    suspension,
    line,
    ctx.state.email ? small(TEXT.signedInAs(ctx.state.email)) : null);
  focusOn(suspension);
}

// A computer whose keys the service no longer accepts gets one way back:
// signed out here, it is a new computer for the welcome screen's sign-in.
function drawSignedOut() {
  const column = el('main', { class: 'bare' });
  root.append(column);
  shell.bannerSlot = el('div', { class: 'banner-slot' });
  shell.updateButtonSlot = null;
  column.append(shell.bannerSlot);
  if (shell.offer) {
    shell.bannerDismissed = false;
    drawUpdateControls();
  }
  const msg = messageArea();
  const accept = checkbox(TEXT.acceptSignOut);
  const signOut = button(TEXT.signOutAndSignIn, async () => {
    clear(msg);
    if (!ticked(accept, msg)) return;
    try {
      await runBusy(signOut, TEXT.signingOut, () => api.signOut());
      await ctx.refreshState();
    } catch (error) {
      show(msg, errorPanel(error, [], { wayBack: false }));
      return;
    }
    shell.signedOut = false;
    ctx.go('welcome');
  }, 'danger');
  const checked = messageArea();
  const again = button(TEXT.checkAgain, async () => {
    clear(checked);
    const failure = await runBusy(again, TEXT.checking, () => runAccountCheck());
    if (!shell.signedOut || !again.isConnected) return;
    show(checked, failure && !isSignedOut(failure)
      ? errorPanel(failure, [], { wayBack: false })
      : note(TEXT.stillSignedOut, 'warn'));
  });
  const signedOut = errorPanel({ kind: 'signed_out', message: '', deny_reason: null, exit_code: 2, path: null }, [again],
    { level: 1, wayBack: false });
  appendAll(column,
    el('div', { class: 'lockup-centre' }, brandLockup()),
    signedOut,
    checked,
    card(null, el('p', {}, TEXT.signInAgainSteps), accept.row, el('div', { class: 'actions' }, signOut), msg),
    ctx.state.email ? small(TEXT.wasSignedInAs(ctx.state.email)) : null);
  focusOn(signedOut);
}

// Answers the check's failure, if any.
async function runAccountCheck() {
  if (!isPersonal()) return null;
  let { suspended, signedOut } = shell;
  let failure = null;
  try {
    await api.account();
    suspended = false;
    signedOut = false;
  } catch (error) {
    failure = toUiError(error);
    if (failure.kind === 'suspended') suspended = true;
    else if (isSignedOut(failure)) signedOut = true;
  }
  if (suspended !== shell.suspended || signedOut !== shell.signedOut) {
    const wasShut = shell.suspended || shell.signedOut;
    shell.suspended = suspended;
    shell.signedOut = signedOut;
    if (wasShut && !suspended && !signedOut) {
      shell.route = 'send';
      shell.arg = undefined;
    }
    draw();
  }
  return failure;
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

// The parts that name and describe an outcome that has the focus.
function outcomeParts(outcome) {
  const ids = [outcome.getAttribute('aria-labelledby'), ...(outcome.getAttribute('aria-describedby') || '').split(' ')];
  return ids.filter(Boolean).map((id) => document.getElementById(id)).filter(Boolean);
}

// Brings `slot` to one node for each of `paths`: a node already there stays
// as it is, so that a focus in it stays too, and one for a path not drawn
// yet is made by `make` and put after them. Answers the nodes of `fresh`.
function drawFileSlot(slot, paths, make, fresh) {
  const drawn = new Map([...slot.children].map((node) => [node.dataset.path, node]));
  for (const [path, node] of drawn) {
    if (!paths.includes(path)) node.remove();
  }
  for (const path of paths) {
    if (!drawn.has(path)) slot.append(make(path));
  }
  return [...slot.children].filter((node) => fresh.includes(node.dataset.path));
}

// Names each file that waits for the set-up on the first screen, in the
// order they came. Those handed over while that screen is shown (`fresh`)
// are said together unless the person is typing. A problem they take the
// focus from (the service could not be reached, as the window started with
// the files) is said again with them, not cut short.
function drawWaitingFiles(fresh = []) {
  const slot = shell.waitingSlot;
  if (!slot || !slot.isConnected) return;
  const said = drawFileSlot(slot, shell.waitingFiles, waitingNote, fresh);
  const active = document.activeElement;
  if (!said.length || (active && active !== document.body && active.matches('input, textarea, select'))) return;
  const problem = active?.matches('[role="alert"][aria-labelledby][tabindex="-1"]') ? active : null;
  // Named anew each time: a file handed over again is said without what
  // came with it the last time.
  focusOn(said[0], [...said.slice(1).map((node) => node.lastElementChild), ...(problem ? outcomeParts(problem) : [])]);
}

// A file waiting for the set-up, named.
function waitingNote(path) {
  const named = note(TEXT.setUpToOpen(shownName(baseName(path))), 'info', { class: 'waiting-file' });
  named.dataset.path = path;
  return named;
}

// Kept for a page loaded again before the set-up ends, as the files handed
// over after it are.
function keepWaiting(paths) {
  shell.waitingFiles = paths;
  keepForReload('waiting', paths.length ? paths : null);
}

// Before the set-up every file handed over is kept, and named, until the
// computer is set up; one handed over again keeps its place. After it the
// last file handed over (or, first, waiting for the set-up) opens, and the
// others wait their turn.
async function pickUpPending() {
  if (shell.suspended) return;
  let taken = [];
  try {
    taken = (await api.takePending()) || [];
  } catch {
    taken = [];
  }
  if (!isConfigured()) {
    if (taken.length) {
      keepWaiting(pathsOnce([...shell.waitingFiles, ...taken]));
      drawWaitingFiles(taken);
    }
    return;
  }
  const paths = [...shell.waitingFiles, ...taken];
  keepWaiting([]);
  const path = paths.length ? paths[paths.length - 1] : null;
  // A choice the person is making in a chooser is theirs: the file handed
  // over meanwhile waits for its answer, and then for its turn above the
  // screen the chosen file took.
  if (paths.length && await afterChoosers()) {
    handOver(paths);
    await syncWorks();
    return;
  }
  // The last file goes to the open screen; what ran there goes on above it.
  // The files handed over with it, and one the screen showed and had not
  // opened, wait their turn, said once the file's check is shown.
  if (paths.length) {
    const shown = shell.route === 'open' ? shell.shownFile : null;
    handOver([shown, ...paths.slice(0, -1)].filter((p) => p && p !== path), { later: true });
  }
  // A file handed over again while it waited takes the screen and waits no more.
  if (path && shell.handedFiles.includes(path)) keepHanded(shell.handedFiles.filter((p) => p !== path));
  if (path) ctx.go('open', path);
  if (paths.length) {
    keepHandedShown(path);
    await syncWorks();
  }
}

function keepHandedShown(path) {
  shell.handedShown = path;
  keepForReload('handed-shown', path);
}

function keepHanded(paths) {
  shell.handedFiles = paths;
  keepForReload('handed', paths.length ? paths : null);
}

// Files that wait their turn, in the order they came; one already waiting
// keeps its place. They are said where the person is, or, `later`, by the
// Open screen once it has drawn the file that took it (`ctx.sayHanded`).
function handOver(paths, { later = false } = {}) {
  const fresh = paths.filter((p, at) => !shell.handedFiles.includes(p) && paths.indexOf(p) === at);
  if (!fresh.length) return;
  keepHanded([...shell.handedFiles, ...fresh]);
  if (later) {
    shell.unsaidHanded.push(...fresh);
    drawHandedFiles();
  } else {
    drawHandedFiles(fresh);
  }
}

function sayHanded() {
  const fresh = shell.unsaidHanded.filter((p) => shell.handedFiles.includes(p));
  shell.unsaidHanded = [];
  if (fresh.length) drawHandedFiles(fresh);
}

// The paths of `list`, each once, in the order they first came; anything but
// a path (what a page's storage held may be anything) left out.
function pathsOnce(list) {
  return list.filter((p, at) => typeof p === 'string' && p !== '' && list.indexOf(p) === at);
}

// What a page loaded again takes over: the files that waited, and the
// handed file its Open screen showed, which waits now.
function takeOverHanded() {
  const kept = keptForReload('handed', []);
  const shown = keptForReload('handed-shown');
  keepHandedShown(null);
  keepHanded(pathsOnce([...(Array.isArray(kept) ? kept : []), shown]));
}

// What a page loaded again takes over of the files that waited for the
// set-up: named again before it ends, handed over once it has.
function takeOverWaiting() {
  const kept = keptForReload('waiting', []);
  keepWaiting(pathsOnce(Array.isArray(kept) ? kept : []));
}

// The files that wait their turn, each offered above the screen until it is
// opened or put away. Those just handed over (`fresh`) are said where the
// person is, together; the panels already there stay as they are, with a
// focus in them.
function drawHandedFiles(fresh = []) {
  const slot = shell.handedSlot;
  if (!slot || !slot.isConnected) return;
  const said = drawFileSlot(slot, shell.handedFiles, handedPanel, fresh);
  if (said.length) sayWhereTheyAre(said[0], said.length > 1 ? handedParts(said) : null);
}

// The first panel's path, then the other panels' titles.
function handedParts(panels) {
  const [first, ...others] = panels;
  return [first.querySelector('p'), ...others.map((node) => node.querySelector('h3'))];
}

function handedPanel(path) {
  const putAway = () => keepHanded(shell.handedFiles.filter((p) => p !== path));
  const shown = panel('info', TEXT.handedWaits(shownName(baseName(path))), [
    el('p', { class: 'small mono muted' }, shownName(path)),
    el('div', { class: 'actions' },
      button(TEXT.openHanded(shownName(baseName(path))), () => {
        putAway();
        ctx.go('open', path);
        if (shell.route === 'open') keepHandedShown(path);
      }, 'primary'),
      button(TEXT.dismiss, () => {
        putAway();
        drawHandedFiles();
        focusOn(document.querySelector('.screen h1'));
      })),
  ], { role: 'status', class: 'handed-file' });
  shown.dataset.path = path;
  return shown;
}

async function runRequestsCount() {
  if (!isPersonal()) return;
  let requests;
  try {
    requests = (await api.requests()) || [];
  } catch (error) {
    if (toUiError(error).kind === 'suspended' || isSignedOut(error)) runAccountCheck();
    return;
  }
  announceNewRequests(requests);
  const count = requests.length;
  if (count !== shell.requestsCount) {
    shell.requestsCount = count;
    if (shell.requestsItem && shell.requestsItem.isConnected) {
      const fresh = navItem('requests', TEXT.requests);
      shell.requestsItem.replaceWith(fresh);
      shell.requestsItem = fresh;
    }
  }
}

// A request that came in while the window is open is shown and said once,
// whatever screen is shown; the sidebar's count alone would change unheard.
// The words go once the requests they tell of are no longer all waiting.
function announceNewRequests(requests) {
  const ids = requests.map((r) => String(r.request_id));
  const fresh = shell.seenRequests ? requests.filter((r) => !shell.seenRequests.has(String(r.request_id))) : [];
  shell.seenRequests = new Set([...(shell.seenRequests || []), ...ids]);
  const news = shell.requestsNews;
  if (!news) return;
  if (fresh.length) {
    const [r] = fresh;
    const words = fresh.length === 1
      ? TEXT.newRequest(r.requester_email ?? r.requester, wants(r), fileTitle(r))
      : TEXT.newRequests(fresh.length);
    shell.announcedRequests = fresh.map((n) => String(n.request_id));
    // A new node, so that the same words for another request are said
    // again; said where the person is, whatever screen they are on.
    replaceContent(news, note(words, 'info'));
    sayWhereTheyAre(news.firstChild);
  } else if (shell.announcedRequests.some((id) => !ids.includes(id))) {
    shell.announcedRequests = [];
    clear(news);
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
  // After an install, the installed version's banner stays until the restart.
  if (shell.installed) return offer || null;
  if (offer && (!shell.offer || shell.offer.version !== offer.version || (force && shell.bannerDismissed))) {
    shell.offer = offer;
    shell.bannerDismissed = false;
    drawUpdateControls();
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
  let words;
  if (os === 'windows') words = TEXT.presenceWindows;
  else if (os === 'linux') words = TEXT.presenceLinux;
  else return null;
  const text = [words[0], el('strong', {}, words[1]), words[2]];
  return el('div', { class: 'presence-hint hidden', role: 'status' }, toneIcon('info'), el('span', {}, text));
}

// A registration waiting for its domain proof is resumed where it stopped;
// the welcome screen would talk to the personal service instead.
function firstUnconfiguredRoute() {
  return ctx.state.prefs?.pending_org ? 'setup' : 'welcome';
}

async function start() {
  keepTabInPage();
  setSignedOutWay(() => {
    shell.signedOut = true;
    draw();
  });
  // Dropped files would otherwise make the web view try to show them.
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => event.preventDefault());
  // Heard before any screen can open a chooser.
  await listen('chooser', ({ payload }) => chooserChanged(payload)).catch(() => {});

  await ctx.refreshState();
  shell.route = ctx.state.configured ? (ctx.state.personal ? 'send' : 'open') : firstUnconfiguredRoute();
  const before = shell.restored && isConfigured() ? keptScreen() : null;
  if (before) {
    shell.route = before.route;
    shell.arg = before.arg;
  }
  takeOverWaiting();
  if (isConfigured()) takeOverHanded();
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

  // What the page loaded before this one left running is still shown.
  await followWorks();
  await listen('open-file', () => pickUpPending()).catch(() => {});

  const hint = presenceHint();
  if (hint) {
    document.body.append(hint);
    await listen('presence', ({ payload }) => hint.classList.toggle('hidden', payload !== true)).catch(() => {});
  }

  await pickUpPending();

  shell.requestsNews = el('div', { class: 'requests-news' });
  document.body.append(shell.requestsNews);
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

start();
