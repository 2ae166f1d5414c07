// Shared by both pages: the command API over the native bridge, the
// normalisation and presentation of its errors, and the small building blocks
// every screen is made of. Screens build their elements here and never insert
// text as markup, so whatever the service, a file or the user supplies is
// shown as plain text.

const bridge = () => window.__TUQ_BRIDGE__;

// The deployment's support address, the same one the native suspension
// message carries.
export const SUPPORT_EMAIL = 'help@quillora.com';

// A thrown value that is a `UiError` passes unchanged; anything else (such
// as the shell's refusal text) becomes one of kind "other".
export function toUiError(value) {
  if (value !== null && typeof value === 'object' && 'kind' in value && 'message' in value) {
    return value;
  }
  return { kind: 'other', message: String(value), deny_reason: null, exit_code: 2, path: null };
}

// What must finish before the program ends is counted on the native side,
// which asks before a restart or a close stops it: the page keeps no list.
export async function callNativeCommand(name, args) {
  try {
    return await bridge().invoke(name, args);
  } catch (error) {
    throw toUiError(error);
  }
}

const call = callNativeCommand;

// The native choosers open now, whichever command showed them, and whether
// the last of them was answered with a choice: the shell tells both
// ("chooser"), and a file handed to the window meanwhile waits for the
// choice (shell.js).
const choosers = { open: 0, waiting: [], lastChosen: false };

// A chooser opened (`open`) or answered (`chosen` or not).
export function chooserChanged(payload) {
  if (!payload || typeof payload !== 'object') return;
  if (payload.open === true) {
    choosers.open += 1;
    return;
  }
  if (choosers.open === 0) return;
  choosers.open -= 1;
  choosers.lastChosen = payload.chosen === true;
  if (choosers.open === 0) choosers.waiting.splice(0).forEach((resume) => resume());
}

// Resolves once no chooser is open, to whether one was open and its
// answer was a choice.
export function afterChoosers() {
  if (choosers.open === 0) return Promise.resolve(false);
  return new Promise((resolve) => {
    choosers.waiting.push(() => resolve(choosers.lastChosen));
  });
}

// Subscribes to a native event; resolves to a function that unsubscribes.
export function listen(event, callback) {
  return bridge().listen(event, callback);
}

export const api = Object.freeze({
  state: () => call('state', {}),
  takePending: () => call('take_pending', {}),
  setupVerify: (form) => call('setup_verify', { form }),
  setupSave: (form, replace) => call('setup_save', { form, replace }),
  readConfigFile: (path) => call('read_config_file', { path }),
  status: (path) => call('status', { path }),
  open: (path, artifactId, outputDir, devUser, work) => call('open', { path, artifactId, outputDir, devUser, work }),
  recipient: (org) => call('recipient', { org }),
  send: (req, work) => call('send', { req, work }),
  login: (devUser, work = null) => call('login', { devUser, work }),
  logout: () => call('logout', {}),
  whoami: () => call('whoami', {}),
  revoke: (target) => call('revoke', { target }),
  audit: (limit) => call('audit', { limit }),
  policies: () => call('policies', {}),
  onboardRegister: (req) => call('onboard_register', { req }),
  onboardComplete: (devUser, replace, work = null) => call('onboard_complete', { devUser, replace, work }),
  onboardCancel: () => call('onboard_cancel', {}),
  adminOverview: () => call('admin_overview', {}),
  updateOrg: (form) => call('update_org', { form }),
  addAdmin: (subject) => call('add_admin', { subject }),
  removeAdmin: (subject) => call('remove_admin', { subject }),
  setPolicy: (name, policy) => call('set_policy', { name, policy }),
  deletePolicy: (name) => call('delete_policy', { name }),
  auditPage: (limit, beforeSeq, event) => call('audit_page', { limit, beforeSeq, event }),
  exportAudit: (event) => call('export_audit', { event }),
  createSigningKey: () => call('create_signing_key', {}),
  importSigningKey: () => call('import_signing_key', {}),
  registerSigningPublic: () => call('register_signing_public', {}),
  exportEncryptionKey: () => call('export_encryption_key', {}),
  activateEncryptionKey: () => call('activate_encryption_key', {}),
  discardPendingEncryptionKey: () => call('discard_pending_encryption_key', {}),
  setKeyStatus: (keyId, status) => call('set_key_status', { keyId, status }),
  providers: () => call('providers', {}),
  signUp: (issuer, reset, devUser, replace, work = null) => call('sign_up', { issuer, reset, devUser, replace, work }),
  restore: (issuer, password, devUser, replace, work = null) =>
    call('restore', { issuer, password, devUser, replace, work }),
  checkUpdate: () => call('check_update', {}),
  setCheckUpdates: (on) => call('set_check_updates', { on }),
  installUpdate: () => call('install_update', {}),
  restartForUpdate: () => call('restart_for_update', {}),
  setPresence: (on, relockMinutes) => call('set_presence', { on, relockMinutes }),
  lockNow: () => call('lock_now', {}),
  requestEmailCode: (email, purpose) => call('request_email_code', { email, purpose }),
  emailSignUp: (form, reset, replace) => call('email_sign_up', { form, reset, replace }),
  emailRestore: (form, recoveryPassword, replace) =>
    call('email_restore', { form, recoveryPassword, replace }),
  resetPassword: (email, challenge, code, newPassword) =>
    call('reset_password', { email, challenge, code, newPassword }),
  changePassword: (current, next) => call('change_password', { current, new: next }),
  passwordStrength: (password, inputs) => call('password_strength', { password, inputs }),
  saveBackup: (password) => call('save_backup', { password }),
  account: () => call('account', {}),
  accountName: () => call('account_name', {}),
  setAccountName: (first, last) => call('set_account_name', { first, last }),
  lookup: (email) => call('lookup', { email }),
  sendPersonal: (req, work) => call('send_personal', { req, work }),
  requests: () => call('requests', {}),
  approve: (requestId) => call('approve', { requestId }),
  decline: (requestId) => call('decline', { requestId }),
  history: () => call('history', {}),
  file: (artifactId) => call('file', { artifactId }),
  updateFile: (artifactId, update) => call('update_file', { artifactId, update }),
  cancelOpen: (work) => call('cancel_open', { work }),
  runningWork: () => call('running_work', {}),
  workShown: (work) => call('work_shown', { work }),
  viewCheck: (path, work) => call('view_check', { path, work }),
  inputCheck: (path) => call('input_check', { path }),
  viewOpen: (path, artifactId, work) => call('view_open', { path, artifactId, work }),
  viewInfo: (id) => call('view_info', { id }),
  viewPage: (id, page, width) => call('view_page', { id, page, width }),
  viewShare: (id, ask) => call('view_share', { id, ask }),
  viewSave: (id) => call('view_save', { id }),
  viewClose: () => call('view_close', {}),
  setOutputDir: () => call('set_output_dir', {}),
  signOut: () => call('sign_out', {}),
  pick: (kind) => call('pick', { kind }),
  reveal: (path) => call('reveal', { path }),
  openDocument: (path) => call('open_document', { path }),
});

// The program's version as the shell reports it.
export const shellVersion = () => call('plugin:app|version', {});

// ---------------------------------------------------------------------------
// Platform wording

// The platform the web view reports, for the texts that name a platform's
// own facility.
export function platform() {
  const agent = navigator.userAgent;
  if (agent.includes('Mac')) return 'mac';
  if (agent.includes('Windows')) return 'windows';
  return 'linux';
}

// The label of every button that shows a file in its folder.
export function revealLabel() {
  const agent = navigator.userAgent;
  if (agent.includes('Mac')) return 'Show in Finder';
  if (agent.includes('Windows')) return 'Show in Explorer';
  return 'Show in folder';
}

// How this computer asks the user to confirm it is them, inside a sentence.
// Linux asks through the desktop's authentication dialog.
export function presenceMethods() {
  return platform() === 'linux'
    ? "your password in the system's authentication dialog"
    : "Touch ID, your computer's password or Windows Hello";
}

// ---------------------------------------------------------------------------
// Element building

let idCounter = 0;
export const uniqueId = (prefix) => `${prefix}-${++idCounter}`;

// Builds an element; texts become text nodes, never markup.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  setAttributes(node, attrs);
  append(node, children);
  return node;
}

function setAttributes(node, attrs) {
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name.startsWith('on') && typeof value === 'function') {
      node.addEventListener(name.slice(2), value);
    } else node.setAttribute(name, value === true ? '' : String(value));
  }
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value !== undefined && value !== null && value !== false) node.setAttribute(name, String(value));
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

export function clear(node) {
  while (node.firstChild) node.firstChild.remove();
  return node;
}

export function replaceContent(node, ...children) {
  clear(node);
  append(node, children);
  return node;
}

// Adds children as `el` does: an absent child is skipped, where the DOM's own
// append would write "null" into the page.
export function appendAll(node, ...children) {
  append(node, children);
  return node;
}

// ---------------------------------------------------------------------------
// Brand marks

const INK = 'M7 4 H19 L32 17 L45 4 H57 L32 29 Z';
const SIGNAL = 'M7 60 H19 L32 47 L45 60 H57 L32 35 Z';

export function brandSymbol({ label = null, size = null } = {}) {
  const node = svg('svg', {
    class: 'brand-symbol',
    viewBox: '0 0 64 64',
    width: size,
    height: size,
    role: label ? 'img' : null,
    'aria-label': label,
    'aria-hidden': label ? null : 'true',
    focusable: 'false',
  },
  svg('path', { class: 'brand-ink', d: INK }),
  svg('path', { class: 'brand-signal', d: SIGNAL }));
  return node;
}

// The symbol and the short name "TUQ" as outlined letters.
export function brandLockup() {
  const scale = 82.5 / 64;
  return svg('svg', {
    class: 'brand-lockup', viewBox: '0 0 366.6 82.5', role: 'img', 'aria-label': 'TUQ', focusable: 'false',
  },
  svg('g', { transform: `scale(${scale})` },
    svg('path', { class: 'brand-ink', d: INK }),
    svg('path', { class: 'brand-signal', d: SIGNAL })),
  svg('path', {
    class: 'brand-letters',
    'fill-rule': 'evenodd',
    d: 'M105 11 H175 V25 H147 V71 H133 V25 H105 Z '
      + 'M195 11 H209 V36 A21 21 0 0 0 251 36 V11 H265 V36 A35 35 0 0 1 195 36 Z '
      + 'M352 41 A30 30 0 1 1 292 41 A30 30 0 1 1 352 41 Z M338 41 A16 16 0 1 0 306 41 A16 16 0 1 0 338 41 Z '
      + 'M328 56 L340 48 L362 72 L350 79 Z',
  }));
}

// ---------------------------------------------------------------------------
// Building blocks

const TONE_GLYPH = { ok: '✓', warn: '!', stop: '✕', info: 'i' };

export function toneIcon(tone) {
  return el('span', { class: `tone-icon tone-${tone}`, 'aria-hidden': 'true' }, TONE_GLYPH[tone] || 'i');
}

export function spinner() {
  return el('span', { class: 'spinner', 'aria-hidden': 'true' });
}

// A coloured block with a head of icon and title, level 3 unless the block
// is what the screen shows alone (level 1). A block with the role of an
// alert or a status is an outcome (see `asOutcome`).
export function panel(tone, title, children = [], attrs = {}) {
  const { level = 3, ...rest } = attrs;
  const heading = el(`h${level}`, { id: uniqueId('title') }, title);
  const node = el('section', {
    ...rest, class: `panel panel-${tone}${rest.class ? ` ${rest.class}` : ''}`,
  },
  el('div', { class: 'panel-head' }, toneIcon(tone), heading),
  children);
  if (rest.role === 'alert' || rest.role === 'status') asOutcome(node);
  return node;
}

// ---------------------------------------------------------------------------
// Outcomes
//
// What the system web view's screen reader (WebKitGTK 2.50 with Orca 43)
// is told, measured on its accessibility bus: an element that takes the
// focus, with its name and description. Nothing else reaches it: a live
// region raises no event, an inserted alert is passed over, and a change of
// the focused element's name, description or validity is never said (the
// reader also keeps what it read of an element until that element is new).
// And while the focus is on something that is not a field, the reader takes
// letters as its own navigation keys. So every outcome (a result, an error,
// a message, the step an open has reached) follows one rule, `say`:
// - an outcome about a field (a lookup's result, a field's error) describes
//   that field, which is marked invalid while the outcome is a problem; a
//   problem to mend there brings the focus to the field, unless the person
//   is typing in another;
// - any other outcome is a block named by its title and described by its
//   text, which takes the focus, unless the person is in a text field: then
//   it describes that field instead, and the focus stays where they type;
// - a field whose description changed is given to the reader as a new
//   element, which keeps the focus and the caret when it had them and is
//   then said again, with the outcome.

const CONTROLS = 'button, input, select, textarea, a[href], summary, [tabindex]:not([tabindex="-1"])';
const OUTCOME_ROLES = ['alert', 'status', 'region', 'alertdialog'];

const idOf = (node) => {
  if (!node.id) node.id = uniqueId('part');
  return node.id;
};

// A note's title is its text; another block's is its first heading. A note
// whose text ends in a control (Sign out, Show in folder) keeps its words in
// a span of their own, the title, so that the control's label is not said as
// part of them: the control is met on its own.
function titleOf(node) {
  if (node.classList.contains('note')) {
    const text = node.lastElementChild;
    return text?.querySelector(':scope > .note-words') || text || node;
  }
  return node.querySelector('h1, h2, h3');
}

// The block's parts that hold text but no control, apart from its title. An
// icon hidden from assistive technology is no part: a description names it
// all the same, and its glyph would be read out.
function describingParts(node, title) {
  return [...node.children].filter((child) => (!title || !child.contains(title))
    && !child.classList.contains('hidden') && child.getAttribute('aria-hidden') !== 'true'
    && child.textContent.trim() !== ''
    && !child.matches(CONTROLS) && !child.querySelector(CONTROLS));
}

function roleOf(node) {
  const role = node.getAttribute('role');
  if (OUTCOME_ROLES.includes(role)) return role;
  if (/\b(note|panel)-(warn|stop)\b/.test(node.className)) return 'alert';
  if (/\b(note|panel)-(ok|info)\b/.test(node.className)) return 'status';
  return 'region';
}

// The elements the web view gives the screen reader as objects of their own;
// text in anything else is read as part of the block around it.
const OWN_OBJECTS = `${CONTROLS}, address, article, aside, blockquote, details, div, dl, fieldset, figure, footer, `
  + 'form, h1, h2, h3, h4, h5, h6, header, hr, li, ol, p, pre, section, table, ul';

const holdsObjects = (node) => [...node.querySelectorAll(OWN_OBJECTS)]
  .some((part) => !part.closest('[aria-hidden="true"]'));

// The reader says a status that takes the focus as a window's status bar:
// its name, then every object in it that is on screen, one by one, then its
// description, which holds the same words again: a result of a title, facts
// and buttons would be heard part by part and then whole, and news told from
// it would come after all of it. Such a block is a region, which it says as
// its name and description alone; a status whose words are its own text (a
// note, a step) is said once as it is.
const presentedRole = (role, node) => (role === 'status' && holdsObjects(node) ? 'region' : role);

// Makes `node` an outcome: in the role `role` (else one that its tone or
// its own role gives), named by its title (`title`, else its first heading,
// a note's text or, with neither, its own text), described by `parts` (else
// its parts that hold text but no control), and able to take the focus
// without becoming a Tab stop.
export function asOutcome(node, { role = null, title = null, parts = null } = {}) {
  const name = title || titleOf(node) || node;
  node.setAttribute('role', presentedRole(role || roleOf(node), node));
  node.setAttribute('aria-labelledby', idOf(name));
  const description = asSentences((parts ?? describingParts(node, name))
    .filter((part) => part && part !== name && part.textContent.trim() !== ''));
  if (description.length) node.setAttribute('aria-describedby', description.map(idOf).join(' '));
  else node.removeAttribute('aria-describedby');
  node.setAttribute('tabindex', '-1');
  return node;
}

// How a scroll the page makes itself moves: at once when the person asked
// the system for less motion.
export const scrollBehavior = () => (window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ? 'auto' : 'smooth');

// Gives the focus to `node` and brings it into view: whole where it fits,
// else from its top, so that a tall block shows its title rather than its
// end (the web view would scroll only as far as it must, or not at all).
export function focusInView(node) {
  node.focus({ preventScroll: true });
  if (typeof node.scrollIntoView !== 'function') return;
  const tall = node.getBoundingClientRect().height > window.innerHeight * 0.8;
  node.scrollIntoView({ block: tall ? 'start' : 'nearest', inline: 'nearest' });
}

const TEXT_ENTRY = 'textarea, input:not([type]), input[type="text"], input[type="email"], input[type="url"], '
  + 'input[type="password"], input[type="number"], input[type="search"], input[type="tel"]';

// Moving a node back into its own place makes the web view give the screen
// reader a new element for it; the events of losing and taking the focus on
// the way are not the person's, and reach no handler.
const QUIET_EVENTS = ['blur', 'focusout', 'focus', 'focusin'];
const hushed = (event) => event.stopImmediatePropagation();

// A control held down (a mouse button, or Space, which activates a button
// as it is let go) loses its press when it is moved before the release: the
// web view then sends it no click. What comes meanwhile waits for the
// release, and for the click that follows it.
const heldDown = new Set();
const renewAfterRelease = new Set();
function release(event) {
  heldDown.delete(event.type.startsWith('key') ? event.code : 'pointer');
  if (event.type === 'blur') heldDown.clear();
  if (heldDown.size || !renewAfterRelease.size) return;
  setTimeout(() => {
    if (heldDown.size) return;
    const waiting = [...renewAfterRelease];
    renewAfterRelease.clear();
    waiting.forEach(renew);
  }, 0);
}
document.addEventListener('mousedown', () => heldDown.add('pointer'), true);
document.addEventListener('keydown', (event) => { if (event.code === 'Space') heldDown.add(event.code); }, true);
['mouseup', 'pointercancel', 'dragend', 'keyup'].forEach((type) => document.addEventListener(type, release, true));
window.addEventListener('blur', release);

export function renew(control) {
  if (!control?.isConnected || !control.parentNode) return;
  if (heldDown.size) {
    renewAfterRelease.add(control);
    return;
  }
  const focused = document.activeElement === control;
  const caret = focused && typeof control.selectionStart === 'number'
    ? [control.selectionStart, control.selectionEnd, control.selectionDirection] : null;
  QUIET_EVENTS.forEach((type) => control.addEventListener(type, hushed, true));
  try {
    control.parentNode.insertBefore(control, control.nextSibling);
    if (focused) control.focus({ preventScroll: true });
    if (caret) control.setSelectionRange(...caret);
  } finally {
    QUIET_EVENTS.forEach((type) => control.removeEventListener(type, hushed, true));
  }
}

// A control's label that tells an outcome ("Copied"): the control is given
// to the screen reader anew, which says its new name where the person is.
export function relabel(control, text) {
  control.textContent = text;
  renew(control);
}

// Describes `control` by `nodes`, those of them that are there, in order.
export function describeBy(control, ...nodes) {
  const ids = asSentences(nodes.filter(Boolean)).map(idOf);
  if (ids.length) control.setAttribute('aria-describedby', ids.join(' '));
  return control;
}

// The description a control had of its own (its hint), kept apart from the
// outcomes tied to it.
const ownDescription = new WeakMap();
const isProblem = (outcome) => outcome.getAttribute('role') === 'alert'
  || /\b(note|panel)-(warn|stop)\b/.test(outcome.className);

// A title read before the text under it, as a sentence of its own: a
// description runs its parts together, and "Can't reach the TUQ service The
// TUQ service didn't respond" is read as one. A title that doesn't end as a
// sentence is read from a copy that does, kept beside it and hidden, so that
// neither the page nor the reader's walk through it shows it twice.
function titleSentence(title) {
  const text = title.textContent.trim();
  if (/[.!?:…]$/.test(text)) return title;
  let copy = title.previousElementSibling;
  if (!copy?.hasAttribute('data-title-sentence')) {
    copy = el('span', { class: 'visually-hidden', 'aria-hidden': 'true', 'data-title-sentence': '' });
    title.before(copy);
  }
  copy.textContent = `${text}.`;
  return copy;
}

// What of an outcome describes a control: a block's title and its parts
// (`parts`, else those that hold text), since the web view reads nothing of
// an alert or status as a whole; any other element itself. A control inside
// a region or status that the focus enters from elsewhere (the next step of
// a result, which held the focus only as it was shown) hears the block's
// name as it enters it, so the title is left out.
function describers(outcome, parts, control) {
  if (!outcome.matches('.note, .panel, [role]')) return [outcome];
  const title = titleOf(outcome);
  const active = document.activeElement;
  const entered = outcome.contains(control) && (active === outcome || !outcome.contains(active))
    && ['region', 'status'].includes(outcome.getAttribute('role'));
  return asSentences([entered ? null : title, ...(parts ?? describingParts(outcome, title))]
    .filter((part) => part && part.textContent.trim() !== ''));
}

// A part of a description that ends as a sentence when read, so that the
// next part does not run into it ("Selected: report.pdf /home/ada/report.pdf"
// was read as one): a note's text and a part of text alone are read from a
// copy that ends so, as a title is, since their words may name them. A part
// of more (facts) is left as it is: an element added at its end is read as
// a word apart. So is words kept hidden for the reader alone (a step's
// state), which change after the description is made.
function partSentence(part) {
  if (part.classList.contains('note')) return titleSentence(titleOf(part));
  if (!part.children.length && !part.hidden && !part.matches('li, dt, dd, td, th')) return titleSentence(part);
  return part;
}

const TITLES = '.panel-head > *, .note > *, .note-words, h1, h2, h3';

// A description's parts, each but the last read as a sentence of its own:
// the web view joins them with spaces alone. A title read before the text
// under it keeps its words, the sentence end read from a copy.
function asSentences(parts) {
  return parts.map((part, at) => {
    if (at === parts.length - 1) return part;
    return part.matches(TITLES) ? titleSentence(part) : partSentence(part);
  });
}

// What a control was before an outcome told where the person is described
// it (see `tellThere`), to be again once they leave it.
const toldThere = new WeakMap();

// Describes `control` by its own hint and by `outcome` (an earlier outcome
// tied to it goes; `parts` as `asOutcome` takes them), marked invalid while
// `invalid` says so, and gives it to the screen reader afresh; `alone`
// leaves its own description out. Null as `outcome` unties the last one.
export function tie(control, outcome, {
  invalid = outcome ? isProblem(outcome) : false, parts = null, alone = false,
} = {}) {
  toldThere.delete(control);
  if (!ownDescription.has(control)) ownDescription.set(control, control.getAttribute('aria-describedby'));
  const own = alone ? [] : (ownDescription.get(control) || '').split(' ')
    .map((id) => (id ? document.getElementById(id) : null)).filter(Boolean);
  const ids = asSentences([...own, ...(outcome ? describers(outcome, parts, control) : [])]).map(idOf);
  if (ids.length) control.setAttribute('aria-describedby', ids.join(' '));
  else control.removeAttribute('aria-describedby');
  if (invalid) control.setAttribute('aria-invalid', 'true');
  else control.removeAttribute('aria-invalid');
  renew(control);
}

// Tells of `outcome`, which is not about `control`, from that control, where
// the person is: it describes the control until they leave it, and coming
// back there later they hear the control as it was. A block that holds the
// focus (a result, a screen's head) is described by the outcome alone, so
// that the outcome is not said after all of the block read again.
export function tellThere(control, outcome, { invalid = false, parts = null } = {}) {
  const was = toldThere.get(control) ?? {
    description: control.getAttribute('aria-describedby'), invalid: control.getAttribute('aria-invalid'),
  };
  tie(control, outcome, { invalid, parts, alone: control.matches('[tabindex="-1"][aria-labelledby]') });
  const told = control.getAttribute('aria-describedby');
  toldThere.set(control, was);
  control.addEventListener('blur', () => {
    // A later outcome tied to the control is its own, and stays.
    if (toldThere.get(control) !== was || control.getAttribute('aria-describedby') !== told) return;
    toldThere.delete(control);
    for (const [name, value] of [['aria-describedby', was.description], ['aria-invalid', was.invalid]]) {
      if (value === null) control.removeAttribute(name);
      else control.setAttribute(name, value);
    }
  }, { once: true });
}

// Tells the person of `outcome` by the rule above: `field` names the field
// it is about, `invalid` whether that field is wrong (by default: the
// outcome is a problem). An outcome that takes the focus is named by its
// title and described by `parts` (see `asOutcome`).
export function say(outcome, { field = null, invalid, parts = null } = {}) {
  if (!outcome?.isConnected) return;
  const active = document.activeElement;
  const typing = Boolean(active?.matches(TEXT_ENTRY));
  if (field) {
    tie(field, outcome, invalid === undefined ? { parts } : { invalid, parts });
    if (!typing && isProblem(outcome)) field.focus();
  } else if (typing) tellThere(active, outcome, { parts });
  else {
    if (parts || !outcome.matches('[aria-labelledby][tabindex="-1"]')) asOutcome(outcome, { parts });
    focusInView(outcome);
  }
}

// What a message area shows is said. Elsewhere (what a screen loads) only
// an error is: where the person has not moved on to a control, it takes the
// focus; where a control has it (a tab, the button that opened the screen),
// it is told from that control, since the screen reader says nothing of an
// alert that arrives while another control has the focus.
function mayBeSaid(area, role) {
  if (area.classList.contains('msg')) return true;
  const active = document.activeElement;
  const idle = !active || active === document.body || !active.matches(CONTROLS);
  return idle && role === 'alert';
}

function sayShown(area, outcome) {
  const role = roleOf(outcome.node);
  if (mayBeSaid(area, role)) say(outcome.node, { parts: outcome.parts });
  else if (role === 'alert') tellThere(document.activeElement, outcome.node, { parts: outcome.parts });
}

const OUTCOME_PANEL = '.panel[role="alert"], .panel[role="status"], .panel[role="region"]';

// What `show` put into an area that is an outcome: the first shown note or
// alert or status panel, or such a panel inside the first shown block; a
// shown note is described by what was shown after it.
function shownOutcome(area) {
  const shown = [...area.children];
  const first = shown[0];
  if (!first) return null;
  if (first.classList.contains('note')) return { node: first, parts: shown.slice(1) };
  const outcome = first.matches(OUTCOME_PANEL) ? first : first.querySelector(OUTCOME_PANEL);
  return outcome ? { node: outcome, parts: null } : null;
}

// Text for assistive technology only, beside what is shown by colour or shape.
export const hiddenText = (text) => el('span', { class: 'visually-hidden' }, text);

export function note(text, tone = 'info', attrs = {}) {
  return el('p', { ...attrs, class: `note note-${tone}${attrs.class ? ` ${attrs.class}` : ''}` },
    toneIcon(tone), el('span', {}, text));
}

export function facts(pairs) {
  const list = el('dl', { class: 'facts' });
  for (const pair of pairs) {
    if (!pair) continue;
    list.append(el('dt', {}, pair[0]), el('dd', {}, pair[1]));
  }
  return list;
}

export function button(label, onclick, kind = 'secondary', attrs = {}) {
  return el('button', {
    type: 'button', ...attrs, class: `btn btn-${kind}${attrs.class ? ` ${attrs.class}` : ''}`, onclick,
  }, label);
}

export const linkButton = (label, onclick, attrs = {}) => button(label, onclick, 'link', attrs);

// A field: its caption, the control and an optional hint. The caption is
// the label of the control's own input (a control row may also hold buttons,
// which are not part of its name) and the hint describes it; a control
// without an input is a named group.
export function field(label, control, hint = null, attrs = {}) {
  const hintNode = hint ? el('span', { class: 'field-hint', id: uniqueId('hint') }, hint) : null;
  const target = control.matches?.('input, select, textarea')
    ? control
    : control.querySelector?.('input, select, textarea');
  const cls = `field${attrs.class ? ` ${attrs.class}` : ''}`;
  if (!target) {
    const caption = el('span', { class: 'field-label', id: uniqueId('label') }, label);
    if (hintNode) control.setAttribute?.('aria-describedby', hintNode.id);
    return el('div', { ...attrs, class: cls, role: 'group', 'aria-labelledby': caption.id }, caption, control, hintNode);
  }
  if (!target.id) target.id = uniqueId('field');
  if (hintNode) target.setAttribute('aria-describedby', hintNode.id);
  const caption = el('label', { class: 'field-label', id: uniqueId('label'), for: target.id }, label);
  return el('div', { ...attrs, class: cls }, caption, control, hintNode);
}

export function input(attrs = {}) {
  return el('input', { type: 'text', spellcheck: 'false', autocomplete: 'off', ...attrs });
}

// A checkbox with its label and an optional hint line.
export function checkbox(label, { checked = false, hint = null, disabled = false, onchange = null } = {}) {
  const box = el('input', { type: 'checkbox', onchange });
  box.checked = checked;
  box.disabled = disabled;
  const hintNode = hint ? el('span', { class: 'check-hint', id: uniqueId('hint') }, hint) : null;
  if (hintNode) box.setAttribute('aria-describedby', hintNode.id);
  // The box is named by its label alone; the hint is its description.
  const labelNode = el('span', { class: 'check-label', id: uniqueId('label') }, label);
  box.setAttribute('aria-labelledby', labelNode.id);
  const row = el('label', { class: 'check' }, box, el('span', { class: 'check-text' }, labelNode, hintNode));
  return { box, row };
}

// A choice among a few named values (`choices`, [value, label] pairs;
// `selected`, the value chosen at first), as a text field with the choices
// as its suggestions: the system web view's screen reader takes the letters
// typed at a choice list reached by Tab as its own keys, where it lets a
// field have them. The field holds a choice's name; a beginning of one is
// completed on Enter or on leaving the field, and a text that names none
// gives the last choice back. `chosenOf` reads the value chosen.
const choiceLists = new Map();
const choicesOf = new WeakMap();

// One list of suggestions for each set of names, kept at the end of the page
// (a field names its list by id, and a screen drawn again draws new fields).
export function suggestionsFor(labels) {
  const key = JSON.stringify(labels);
  let list = choiceLists.get(key);
  if (!list?.isConnected) {
    list = el('datalist', { id: uniqueId('choices') }, labels.map((label) => el('option', { value: label })));
    document.body.append(list);
    choiceLists.set(key, list);
  }
  return list;
}

// The choice (a [value, label] pair) whose name `text` is, or failing that
// (`prefix`) whose name it begins; null for an empty text or one naming none.
export function namedChoice(choices, text, prefix) {
  const typed = String(text).trim().toLowerCase();
  if (!typed) return null;
  return choices.find(([, label]) => label.toLowerCase() === typed)
    ?? (prefix ? choices.find(([, label]) => label.toLowerCase().startsWith(typed)) : null) ?? null;
}

export function choiceField(choices, selected) {
  const labels = choices.map(([, label]) => String(label));
  const control = input({ list: suggestionsFor(labels).id });
  const state = { choices, last: choices.find(([value]) => String(value) === String(selected)) ?? choices[0] };
  control.value = state.last[1];
  choicesOf.set(control, state);
  const commit = () => {
    state.last = namedChoice(choices, control.value, true) ?? state.last;
    if (control.value !== state.last[1]) control.value = state.last[1];
  };
  control.addEventListener('change', commit);
  control.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    const before = control.value;
    commit();
    // The name completed is said where it was typed.
    if (control.value !== before) renew(control);
  });
  // The name the field holds is chosen whole, so that what is typed replaces it.
  control.addEventListener('focus', () => control.select());
  return control;
}

// The value a `choiceField` names: its text's choice, else the last one chosen.
export function chosenOf(control) {
  const state = choicesOf.get(control);
  return (namedChoice(state.choices, control.value, true) ?? state.last)[0];
}

// A `choiceField` drawn anew takes the choice the one before it held, where it
// still offers that choice; it keeps its own otherwise.
export function takeChoice(control, before) {
  const state = choicesOf.get(control);
  if (!state || !choicesOf.has(before)) return;
  const value = String(chosenOf(before));
  const choice = state.choices.find(([v]) => String(v) === value);
  if (!choice) return;
  state.last = choice;
  control.value = choice[1];
}

// A step that can't be taken back waits for its box to be ticked: until
// then the area asks for the tick and the step is not taken.
const TICK_TEXT = { tickFirst: 'Tick the box to confirm first.' };
export function ticked(check, area) {
  if (check.box.checked) {
    if (check.box.hasAttribute('aria-invalid')) tie(check.box, null);
    return true;
  }
  showAbout(check.box, area, note(TICK_TEXT.tickFirst, 'warn'));
  return false;
}

// Disables the button and shows the busy text while the action runs; the
// action's result or failure passes through.
export async function runBusy(btn, busyText, action) {
  const text = btn.textContent;
  btn.disabled = true;
  btn.textContent = busyText;
  btn.classList.add('is-busy');
  btn.setAttribute('aria-busy', 'true');
  try {
    return await action();
  } finally {
    btn.textContent = text;
    btn.disabled = false;
    btn.classList.remove('is-busy');
    btn.removeAttribute('aria-busy');
  }
}

export function dropZone(title, hint, buttons) {
  return el('div', { class: 'dropzone' },
    el('div', { class: 'dropzone-glyph', 'aria-hidden': 'true' }, '⇣'),
    el('p', { class: 'dropzone-title' }, title),
    el('p', { class: 'dropzone-hint muted small' }, hint),
    el('div', { class: 'actions' }, buttons));
}

export function card(title, ...children) {
  return el('section', { class: 'card' }, title ? el('h2', {}, title) : null, children);
}

export const retryButton = (action, kind = 'primary') => button('Try again', action, kind);

export const small = (...children) => el('p', { class: 'small muted' }, children);
export const mono = (text, extra = '') => el('span', { class: `mono${extra ? ` ${extra}` : ''}` }, text);
export const badge = (text, tone = 'ok', attrs = {}) =>
  el('span', { ...attrs, class: `badge badge-${tone}` }, text);
export const statusPill = (state, label) => el('span', { class: `status status-${state}` }, label);
export const messageArea = () => el('div', { class: 'msg', 'aria-live': 'polite' });

// Writes a text to the clipboard; false when the clipboard refuses.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Formatting

export function formatTime(seconds) {
  if (seconds === null || seconds === undefined) return 'Never';
  return new Date(seconds * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

export function formatSize(bytes) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

// Format characters that only join letters or mark where a line may break,
// which names in many scripts need and which reorder nothing.
const JOINING = new Set([0x200c, 0x200d, 0xad, 0x180e, 0x600, 0x601, 0x602, 0x603, 0x604, 0x605, 0x6dd, 0x70f,
  0x890, 0x891, 0x8e2, 0x110bd, 0x110cd]);
const unseen = (c) => /\p{Cc}|\p{Zl}|\p{Zp}/u.test(c) || (/\p{Cf}/u.test(c) && !JOINING.has(c.codePointAt(0)));

// A name as the page shows it: each character that shows nothing of itself
// or reorders the text around it (controls, bidi controls, invisible
// characters) as its code point in angle brackets, as the native side's
// texts quote names, so that "rtl\u202etxt.exe.pdf" can't reverse the
// sentence it stands in.
export function shownName(name) {
  return Array.from(String(name ?? ''), (c) => (unseen(c)
    ? `<U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}>`
    : c)).join('');
}

export function baseName(path) {
  const text = String(path ?? '');
  const parts = text.split(/[\\/]/).filter((part) => part !== '');
  return parts.length ? parts[parts.length - 1] : text;
}

// Upper-cases the first character and ends the text with a full stop unless
// it already ends in one, an exclamation mark or a question mark.
export function asSentence(text) {
  const s = String(text ?? '');
  if (!s) return s;
  const first = s[0].toUpperCase() + s.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}

// ---------------------------------------------------------------------------
// Error presentation

let personalMode = false;
export function setPersonalMode(on) {
  personalMode = Boolean(on);
}

// The configured service's host (with its port when the address names
// one), named when the service didn't answer and the error doesn't say.
let serviceHost = null;
export function setServiceUrl(url) {
  try {
    serviceHost = new URL(String(url ?? '')).host || null;
  } catch {
    serviceHost = null;
  }
}

// What the shell does when a screen meets a computer that is no longer
// signed in: every error panel of that kind offers it.
let signedOutWay = null;
export function setSignedOutWay(action) {
  signedOutWay = action;
}

// The screen on view, by its route: an error shown on the screen that
// mends it doesn't send the person there.
let screenShown = null;
export function setScreenShown(route) {
  screenShown = route;
}

// The service no longer accepts this computer's keys: they were reset on
// another computer, or the service no longer knows the account.
export const isSignedOut = (value) => toUiError(value).kind === 'signed_out';

const ERROR_TEXT = {
  signInAgain: 'Sign in again…',
  details: 'Details',
  nothingDecrypted: ' Nothing was decrypted.',
  signedOut: ['This computer is no longer signed in',
    "The TUQ service no longer accepts this computer's keys: they were reset on another computer, or the service no longer knows the account. Sign in again to use TUQ here."],
  wrongPassword: ['Wrong email or password',
    "Check your email address and password, then continue: you'll get a new code."],
  earlierKeys: 'This file was sent to your old keys',
  sentBeforeReset: (sender) => `This file was sent to your keys before they were reset: ask ${sender || 'the sender'} to send it again.`,
  incomplete: ['This file is incomplete', 'It may not have finished downloading. Ask for it again.'],
  damagedFolder: ["The sender's folder is damaged",
    "The file is the one the sender sent, but the folder packed into it is damaged, so it couldn't be unpacked. Ask the sender to send it again."],
  serviceTitle: "Can't reach the TUQ service",
  service: (host) => `The TUQ service${host ? ` at ${host}` : ''}`,
  agentTitle: "Can't reach your organization's key agent",
  agent: (host) => `Your organization's key agent${host ? ` at ${host}` : ''}`,
  providerTitle: "Can't reach the sign-in provider",
  provider: (host) => `The sign-in provider${host ? ` at ${host}` : ''}`,
  noAnswer: " didn't respond. Check your connection and try again.",
  saysUnavailable: " says it's unavailable right now. Try again in a few minutes.",
  tellAdministrator: ' If it keeps happening, tell your administrator.',
  refused: ['The service refused this', "Your account isn't allowed to do this."],
  providerSignIn: 'The sign-in was cancelled, timed out or was refused by the sign-in provider. You can try again.',
  keychainTitle: "Your keys can't be kept on this computer",
  clockTitle: "This computer's clock is wrong",
  backupTitle: "This backup can't be restored",
  notShownTitle: "The folder can't be shown",
  unsafeFolderTitle: "This folder isn't yours alone",
  notShown: (file) => `No file manager on this computer answered. The file is saved as ${file}: open its folder in the program you use for files.`,
  notShownNowhere: 'No file manager on this computer answered. Open the folder in the program you use for files.',
  notTheService: ["Can't reach the TUQ service",
    'Something between this computer and the TUQ service answered instead of it (a Wi-Fi login page or a proxy?). Sign in to the network in your browser, then try again.'],
  stopped: 'Stopped',
  stoppedOpen: 'The open was stopped before it finished. Nothing was decrypted. You can open the file again later.',
  stoppedOther: 'It was stopped before it finished. You can try again.',
};

// The error names the server that didn't answer and its host.
function unavailableText(e, nothing) {
  const server = e.server ?? 'service';
  const host = e.host ?? (server === 'service' ? serviceHost : null);
  const what = e.answered === true ? ERROR_TEXT.saysUnavailable : ERROR_TEXT.noAnswer;
  if (server === 'key_agent') {
    return ['warn', ERROR_TEXT.agentTitle, ERROR_TEXT.agent(host) + what + ERROR_TEXT.tellAdministrator + nothing];
  }
  // Nothing was refused: nobody answered the sign-in.
  if (server === 'sign_in_provider') {
    return ['warn', ERROR_TEXT.providerTitle, ERROR_TEXT.provider(host) + what + nothing];
  }
  return ['warn', ERROR_TEXT.serviceTitle, ERROR_TEXT.service(host) + what + nothing];
}

// What a refusal says by the service's reason, where it has words of its own.
const DENIED_TEXT = new Map(Object.entries({
  already_opened: () => ['stop', "You've already opened this file",
    'The sender made it one-time: it opens once for each person. Use the copy you saved, or ask the sender to send it again.'],
  view_only: () => ['stop', 'This file is view-only',
    "The sender only lets you view it, so it can't be saved as a file. Ask them to allow sharing if you need a copy."],
  declined: ({ nothing }) => ['stop', 'The sender declined',
    `The sender didn't approve opening this file.${nothing} Contact them if you think this was a mistake.`],
  expired_or_revoked: ({ nothing }) => ['stop', 'Access to this file has ended', `The file has been revoked or has expired.${nothing}`],
}));

function deniedText(e, at) {
  const reason = e.deny_reason;
  if (personalMode && at.opening && reason === 'not_authorized') {
    return ['stop', "You can't open this file",
      "The service didn't release it to your account. Nothing was decrypted. Ask the sender to check who they sent it to."];
  }
  if (DENIED_TEXT.has(reason)) return DENIED_TEXT.get(reason)(at);
  if (!at.opening) return ['stop', ...ERROR_TEXT.refused];
  return ['stop', "You're not allowed to open this file",
    "You signed in, but your organization's policy doesn't allow your account to open this file. Nothing was decrypted. If you think you should have access, contact your administrator."];
}

// A file for someone else says what it was sent to: a person's own account
// or an organization, named where the registry says. The organisations'
// IDs are the file's and the service's, shown as names are.
function notRecipientText(e, { nothing }) {
  const named = e.addressed_name ? ` (${e.addressed_name})` : '';
  const addressedTo = shownName(e.addressed_to);
  if (personalMode) {
    if (e.addressed_kind === 'organization') {
      return ['stop', "This file wasn't sent to you",
        `This file was sent to an organization${named || ` (${addressedTo})`}, not to your own account. It opens only on that organization's computers.${nothing}`];
    }
    return ['stop', "This file wasn't sent to you",
      `Only the people it was sent to can open it, each with their own account.${nothing}`];
  }
  if (e.addressed_kind === 'person') {
    return ['stop', "This file wasn't sent to your organization",
      `This file was sent to a person's own Quillora account${named}, not to your organization. Only that person can open it, with their own account.${nothing}`];
  }
  return ['stop', "This file wasn't sent to your organization",
    `It's addressed to ${addressedTo}, not to your organization (${shownName(e.ours)}). Only the organization it was sent to can open it.`];
}

// A chosen folder that holds what a protected file can't is refused under the
// folder's heading, whether the refusal comes as a setting's (a name with a
// character that hides, too many entries) or as a file problem (a link, a
// device, more than a recipient unpacks): it says which entry, and how to mend it.
function folderRefusal(text) {
  return text.startsWith('cannot send ') ? ['warn', "This folder can't be sent as it is", asSentence(text)] : null;
}

const CONFIG_PREFIX = 'configuration error: ';
function configText(e) {
  const message = String(e.message ?? '');
  const text = message.startsWith(CONFIG_PREFIX) ? message.slice(CONFIG_PREFIX.length) : message;
  return folderRefusal(text) ?? ['warn', 'Check the details', asSentence(message)];
}

// A file problem of a kind the native side named has its own words; one it
// didn't name may be the folder's refusal.
function ioText(e, { during }) {
  if (!e.io) {
    const refused = folderRefusal(String(e.message ?? ''));
    if (refused) return refused;
  }
  return ['warn', e.io === 'unsafe_folder' && e.place ? ERROR_TEXT.unsafeFolderTitle : 'A file problem occurred',
    ioSentence(e, { during }) ?? String(e.message)];
}

// Tone, title and body for an error, by its kind and its fields. `at` says
// where it happened: `during` is presentError's, `opening` whether a file is
// being opened, `nothing` the sentence that says nothing was decrypted there.
const KIND_TEXT = new Map(Object.entries({
  signed_out: () => ['warn', ...ERROR_TEXT.signedOut],
  // A verified file whose folder did not unpack, or a file that ends too
  // soon, says what is wrong with it; anything else may have been changed.
  rejected: (e, { opening }) => {
    if (e.damaged === 'folder') return ['stop', ...ERROR_TEXT.damagedFolder];
    if (e.damaged === 'incomplete') return ['stop', ...ERROR_TEXT.incomplete];
    // The signature held: it is the account's file, sealed to the keys it had before a reset.
    if (e.damaged === 'earlier_keys') return ['warn', ERROR_TEXT.earlierKeys, ERROR_TEXT.sentBeforeReset(e.sender)];
    return ['stop', "This file can't be trusted", opening
      ? "It has been changed since it was sent, is damaged, or doesn't come from a verified organization. Nothing was decrypted and you weren't asked to sign in. Ask the sender to send it again."
      : "It has been changed since it was sent, is damaged, or doesn't come from a verified organization."];
  },
  not_recipient: notRecipientText,
  // A valid file took the checked one's place: nothing says it was tampered with.
  file_changed: (_e, { nothing }) => ['warn', 'This file changed after it was checked',
    `The file at this place is no longer the one whose details you saw: it was replaced after the check.${nothing} Check it again to see what it is now.`],
  expired: () => ['stop', 'This file has expired',
    'The sender set an expiry date that has passed. Ask them to send a new copy if you still need it.'],
  denied: deniedText,
  unavailable: (e, { nothing }) => unavailableText(e, nothing),
  // A personal account signs in with its provider, not a company login.
  login: (_e, { during }) => ['warn', "Sign-in didn't complete", personalMode || during === 'welcome'
    ? ERROR_TEXT.providerSignIn
    : 'The sign-in was cancelled, timed out or was refused by your company login. You can try again.'],
  not_logged_in: () => ['info', 'Administrator sign-in needed', screenShown === 'admin'
    ? 'Sign in again at the top of this page, then try again.'
    : 'Sign in on the Admin page first, then try again.'],
  output_exists: (e) => ['info', 'A file with this name is already there',
    `${e.path ? shownName(e.path) : 'The destination'} already exists and is never overwritten. Choose another folder to save into.`],
  wrong_password: () => ['warn', ...ERROR_TEXT.wrongPassword],
  // Nothing was registered: the keys are kept on this computer first.
  keychain: (e) => ['warn', ERROR_TEXT.keychainTitle, asSentence(e.message)],
  // A network's sign-in page or a proxy answered: the network is what to mend.
  not_the_service: (_e, { nothing }) => ['warn', ERROR_TEXT.notTheService[0], ERROR_TEXT.notTheService[1] + nothing],
  // The message says by how much the clock is off, and what to do.
  clock: (e) => ['warn', ERROR_TEXT.clockTitle, asSentence(e.message)],
  account_exists: () => ['info', 'Your account is set up on another device',
    "Restore your backup to use it here, or reset your keys (files sent to your old keys can't be opened after a reset)."],
  suspended: () => ['stop', 'Your TUQ account is suspended',
    `You can't send or open files, and files you sent can't be opened, until the suspension is lifted. Check your email for details, or write to ${SUPPORT_EMAIL} if you think this is a mistake.`],
  cancelled: (_e, { during, opening }) => {
    if (during === 'approval') {
      return ['info', 'Stopped waiting',
        'Nothing was decrypted. You can open the file again later; if the sender approves in the meantime, it opens straight away.'];
    }
    return ['info', ERROR_TEXT.stopped, opening ? ERROR_TEXT.stoppedOpen : ERROR_TEXT.stoppedOther];
  },
  not_confirmed: () => ['info', 'Not confirmed', `Nothing was done. Confirm it's you with ${presenceMethods()} to continue.`],
  view_unsupported: (_e, { nothing }) => ['stop', "This computer can't show view-only files",
    `View-only files are only shown where the app can keep the window out of screenshots and recordings, and this computer can't. Open the file on a Mac or a Windows computer.${nothing}`],
  not_configured: () => ['info', 'Set up needed', 'Finish setup first.'],
  config: configText,
  invalid: (e) => ['warn', "The service didn't accept this", asSentence(e.message)],
  // A backup is opened and checked on this computer, not by the service.
  backup: (e) => ['warn', ERROR_TEXT.backupTitle, asSentence(e.message)],
  io: ioText,
  // Nothing here shows folders: where the file is, for the person to open it another way.
  not_shown: (e) => ['info', ERROR_TEXT.notShownTitle, e.place ? ERROR_TEXT.notShown(shownName(e.place)) : ERROR_TEXT.notShownNowhere],
}));

// Tone, title and body for an error. `during` says where it happened:
// "open" while a file is checked, opened or viewed, "approval" while an open
// waits for its sender (only there may a text say what became of the file),
// "welcome" on the personal account's sign-up, "folder_choice" while a
// folder to save into is chosen.
export function presentError(value, { during = null } = {}) {
  const e = toUiError(value);
  const opening = during === 'open' || during === 'approval';
  const at = { during, opening, nothing: opening ? ERROR_TEXT.nothingDecrypted : '' };
  if (KIND_TEXT.has(e.kind)) return KIND_TEXT.get(e.kind)(e, at);
  return ['warn', 'Something went wrong', String(e.message)];
}

// The folder a path lies in, as the path writes it.
export function folderOf(path) {
  const text = String(path ?? '');
  const end = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  return end > 0 ? text.slice(0, end) : text;
}

// What a file problem is, in a sentence of the window's own, by the kind the
// native side found and the place it happened (the system's own text stays
// under Details); nothing where the native side named neither. `during`
// "folder_choice": a folder was being chosen, and nothing was to be saved yet.
export function ioSentence(e, { during = null } = {}) {
  const place = e.place ? shownName(e.place) : null;
  if (!place) return null;
  switch (e.io) {
    case 'no_space':
      return `There's no room left on the disk that holds ${place}. Free some space there, or choose another folder.`;
    case 'read_only':
      return `${place} is read-only: nothing can be saved there. Choose another folder.`;
    case 'gone':
      return `The folder ${place} is gone: it was moved, renamed or removed. Choose another folder.`;
    case 'name_too_long':
      return `The name ${baseName(place)} is longer than the disk that holds ${folderOf(place)} allows. Choose a shorter name or another folder.`;
    // The names are the native side's: only it knows which two the disk took for one.
    case 'names_alike':
      return `${asSentence(e.message)} Choose another folder, on a disk that keeps them apart.`;
    // The native side names the disk: only it knows what the mount is.
    case 'open_disk':
      return asSentence(e.message);
    case 'unsafe_folder':
      return during === 'folder_choice'
        ? `Other people who use this computer could read or replace what would be saved in ${place}: it isn't yours alone. Choose another folder.`
        : `Other people who use this computer could read or replace what is saved in ${place}: it isn't yours alone. Nothing was saved there. Choose another folder.`;
    default:
      return null;
  }
}

// Kinds a second attempt of the same request may mend.
// What a retry can mend: a service that didn't answer, a clock set right
// meanwhile, a network signed in to meanwhile.
const RETRIED_KINDS = new Set(['unavailable', 'clock', 'not_the_service']);

// The service wasn't reached: it didn't answer, or something else answered
// in its place. Nothing was asked of it, so nothing about the request is known.
export const isUnreached = (value) => ['unavailable', 'not_the_service'].includes(toUiError(value).kind);

// Kinds whose panel says all the native text would: it is not shown beside it.
const WORDED_KINDS = new Set(['rejected', 'not_recipient', 'file_changed']);

// The panel that shows an error, with optional action buttons; its title is
// level 3 unless `level` says otherwise. `during` is presentError's; `retry`
// (what failed, to run again) adds "Try again" where another attempt may
// help; a computer no longer signed in is offered the shell's way back unless
// `wayBack` is false (the screen that is that way).
// The system's own text of an error, where the panel's body says something else.
function errorDetails(e, body) {
  if (WORDED_KINDS.has(e.kind) || !e.message || body === e.message) return null;
  return el('details', { class: 'details' }, el('summary', {}, ERROR_TEXT.details), el('pre', { class: 'mono' }, String(e.message)));
}

// "Try again" keeps the focus in the pane it was pressed in: its panel goes
// with the attempt, and the focus would fall to the page, where the screen
// reader says nothing and starts again from the window's first control.
// What the attempt shows there is said: its outcome, or else the first
// card it drew, named by its title.
function retryHere(retry) {
  const again = retryButton(async () => {
    const pane = again.closest('.panel')?.parentElement;
    try {
      await retry();
    } finally {
      const active = document.activeElement;
      const lost = !active || active === document.body;
      if (lost && pane?.isConnected) {
        const outcome = shownOutcome(pane);
        const drawn = outcome ? null : pane.querySelector('.card');
        if (outcome) say(outcome.node, { parts: outcome.parts });
        else if (drawn) say(drawn);
      }
    }
  });
  return again;
}

function errorButtons(e, actions, retry, wayBack) {
  const buttons = [...actions];
  if (retry && RETRIED_KINDS.has(e.kind)) buttons.unshift(retryHere(retry));
  if (wayBack && signedOutWay && isSignedOut(e)) buttons.unshift(button(ERROR_TEXT.signInAgain, signedOutWay, 'primary'));
  return buttons;
}

export function errorPanel(value, actions = [], { level = 3, during = null, retry = null, wayBack = true } = {}) {
  const e = toUiError(value);
  const [tone, title, body] = presentError(e, { during });
  const details = errorDetails(e, body);
  const buttons = errorButtons(e, actions, retry, wayBack);
  return panel(tone, title, [
    el('p', { class: 'panel-body' }, body),
    details,
    buttons.length ? el('div', { class: 'actions' }, buttons) : null,
  ], { role: 'alert', level });
}

// ---------------------------------------------------------------------------
// Keyboard

const TAB_STOPS = 'a[href], button:not(:disabled), input:not(:disabled):not([type="hidden"]), select:not(:disabled), '
  + 'textarea:not(:disabled), summary, [tabindex]';

function tabStops() {
  return [...document.querySelectorAll(TAB_STOPS)]
    .filter((node) => node.tabIndex >= 0 && node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden');
}

// Tab, also as the system web view delivers Shift+Tab: a keyboard sends
// that as a key of its own (ISO_Left_Tab), which reaches the page with the
// name "Unidentified" and only the code of Tab.
export const isTabKey = (event) => event.key === 'Tab' || event.keyCode === 9;

// A window holds nothing but its page: Tab past the page's last stop (or
// Shift+Tab before its first) would give the focus to the window itself, a
// stop where nothing is shown or said. It goes round to the other end instead.
export function keepTabInPage() {
  document.addEventListener('keydown', (event) => {
    if (!isTabKey(event) || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    const from = document.activeElement;
    if (!from || from === document.body) return;
    const stops = tabStops();
    const onward = event.shiftKey ? Node.DOCUMENT_POSITION_PRECEDING : Node.DOCUMENT_POSITION_FOLLOWING;
    if (!stops.length || stops.some((stop) => from.compareDocumentPosition(stop) & onward)) return;
    event.preventDefault();
    (event.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
  });
}

// Empties a message area and shows one thing in it; an outcome shown is
// said (see `say`).
export function show(area, ...children) {
  replaceContent(area, ...children);
  const outcome = area.isConnected ? shownOutcome(area) : null;
  if (outcome) sayShown(area, outcome);
  return area;
}

// As `show`, for an outcome about `field` (its error, what a check of it
// found): the field keeps or gets no focus and is described by it; an empty
// area unties the field.
export function showAbout(field, area, ...children) {
  replaceContent(area, ...children);
  const outcome = area.isConnected ? shownOutcome(area) : null;
  if (outcome) say(outcome.node, { field });
  else tie(field, null);
  return area;
}

// Empties a message area whose problems were about `fields`: each is no
// longer described by them, nor marked invalid.
export function clearAbout(area, ...fields) {
  clear(area);
  fields.filter((f) => f && ownDescription.has(f)).forEach((f) => tie(f, null));
  return area;
}

// What a chooser gave (a file, a key, or why it was refused) shown in `area`
// and said where it was chosen: it describes the button that chose it, which
// keeps the focus. An outcome taking the focus would leave the screen reader
// on a block that is no field, where the next letters typed are its own keys.
export function showChosen(chooser, area, ...children) {
  replaceContent(area, ...children);
  const outcome = area.isConnected ? shownOutcome(area) : null;
  tie(chooser, outcome?.node ?? null, { invalid: false, parts: outcome?.parts ?? null });
  const active = document.activeElement;
  if (!active || active === document.body) chooser.focus();
  return area;
}
