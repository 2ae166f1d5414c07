// Loads the interface in headless Chromium as the program serves it: the
// files and content security policy come from the compiled asset table (the
// tuq-ui-pages tool writes them out), the shell's own page scripts (the
// frozen prototype and the command bridge) are injected as the shell injects
// them, and the bridge's message handler is a fake that answers each command
// from a table of handlers in this process.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const ORIGIN = 'http://tuq.localhost';
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export const artifactsDir = process.env.TUQ_ARTIFACTS || join(process.cwd(), 'artifacts');

let served = null;
function loadServed() {
  if (served) return served;
  const tool = process.env.TUQ_UI_PAGES;
  assert.ok(tool, 'TUQ_UI_PAGES names the tuq-ui-pages tool');
  const dir = mkdtempSync(join(tmpdir(), 'tuq-ui-'));
  execFileSync(tool, [dir]);
  const manifest = JSON.parse(readFileSync(join(dir, 'served.json'), 'utf8'));
  const files = new Map();
  for (const f of manifest.files) {
    files.set(f.key, { ...f, body: readFileSync(join(dir, 'files', f.key.slice(1))) });
  }
  rmSync(dir, { recursive: true, force: true });
  served = { files, scripts: manifest.scripts, commands: manifest.commands };
  return served;
}

// The shell's command list as the program is built with it: each command's
// name and its arguments' keys in the order its row reads them.
export function nativeCommands() {
  return loadServed().commands;
}

// A UiError as the native side writes it.
export function uiError(kind, message, extra = {}) {
  return { deny_reason: null, exit_code: 2, kind, message, path: null, ...extra };
}

// Raw bytes answer (view_page).
export class Bytes {
  constructor(data) {
    this.data = Buffer.from(data);
  }
}

// A promise the test resolves later, to hold a command's answer.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const baseState = (over = {}) => ({
  configured: true,
  config_path: '/home/ada/.config/tuq/config.toml',
  config_error: null,
  org_id: 'acct-1234',
  service_url: 'https://tuq.example.com:8443',
  idp_issuer: 'https://accounts.google.com',
  dev: false,
  output_dir: '/home/ada/TUQ',
  prefs: {
    recent_recipients: [], signing_key: null, last_policy: null, pending_org: null,
    ask_presence: null, relock_minutes: null, check_updates: true,
  },
  personal: true,
  email: 'ada@example.com',
  presence_available: true,
  presence_active: false,
  updates_available: false,
  view_supported: true,
  ...over,
});

export const companyState = (over = {}) => baseState({
  personal: false, email: null, org_id: 'example-corp', idp_issuer: 'https://login.example-corp.com', ...over,
});

export const unconfigured = (over = {}) => baseState({
  configured: false, personal: false, email: null, org_id: null, service_url: null, idp_issuer: null,
  output_dir: null, ...over,
});

const defaultHandlers = () => ({
  'plugin:event|listen': null,
  'plugin:event|unlisten': null,
  'plugin:app|version': '0.1.8',
  state: baseState(),
  take_pending: [],
  account: {
    account: 'acct-1234', email: 'ada@example.com', provider: 'Google', issuer: 'https://accounts.google.com',
    created_at: 1760000000, signing_key_id: 'a'.repeat(32), kem_key_id: 'b'.repeat(32), kem_public: 'c0ffee',
  },
  account_name: { first_name: 'Ada', last_name: 'Lovelace' },
  requests: [],
  check_update: null,
  input_check: { ok: true, office: false, reason: null },
  cancel_open: null,
  running_work: [],
  password_strength: ({ password }) => {
    const score = Math.min(4, Math.floor(password.length / 4));
    return { score, ok: score >= 3, feedback: score >= 3 ? [] : ['Add another word or two.'] };
  },
});

let browser = null;

// Starts one browser for the test file.
export function useBrowser() {
  before(async () => {
    loadServed();
    browser = await chromium.launch({
      executablePath: process.env.TUQ_CHROMIUM || '/usr/bin/chromium',
      chromiumSandbox: false,
      args: ['--disable-gpu', '--disable-dev-shm-usage'],
    });
  });
  after(async () => {
    await browser?.close();
  });
}

// A page costs Chromium a new renderer process (half a second), and the
// accessibility checker another half second to compile in it, so pages are
// kept for the next openPage with the same context options. A kept page
// starts each use on a new document at its own address, with a fresh fake,
// viewport and colour scheme, so nothing of the last test's page survives but
// the process. A test that installs the page clock, closes its page or opens
// another takes its page out of the pool.
const pool = [];

async function newSlot(key, { userAgent, permissions, deviceScaleFactor }) {
  const { files, scripts } = loadServed();
  const context = await browser.newContext({
    userAgent: userAgent || undefined, locale: 'en-GB', timezoneId: 'UTC', reducedMotion: 'reduce', deviceScaleFactor,
  });
  if (permissions.length) await context.grantPermissions(permissions, { origin: ORIGIN });
  const page = await context.newPage();
  const slot = { key, context, page, fake: null, kept: true };
  const install = context.clock.install.bind(context.clock);
  context.clock.install = (...args) => {
    slot.kept = false;
    return install(...args);
  };
  page.on('pageerror', (error) => slot.fake?.problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    const text = message.text();
    if (message.type() === 'error' || /Content Security Policy|Refused to/i.test(text)) {
      slot.fake?.problems.push(`console: ${text}`);
    }
  });
  await page.exposeFunction('__tuqFakeHandler', async (cmd, argsJson) => {
    const fake = slot.fake;
    if (!fake) return JSON.stringify({ err: 'the test has closed this page' });
    const args = JSON.parse(argsJson);
    fake.calls.push({ cmd, args });
    if (!Object.prototype.hasOwnProperty.call(fake.handlers, cmd)) {
      return JSON.stringify({ err: `Command ${cmd} not found` });
    }
    const handler = fake.handlers[cmd];
    try {
      const value = typeof handler === 'function' ? await handler(args, fake) : handler;
      if (value instanceof Bytes) return JSON.stringify({ bytes: value.data.toString('base64') });
      return JSON.stringify({ ok: value === undefined ? null : value });
    } catch (error) {
      return JSON.stringify({ err: error instanceof Error ? `${error.message}` : error });
    }
  });
  // The web view's script message handler, as the shell's bridge expects it.
  // Each answer counts as settled one task after it reached the page, when
  // the page's own continuations of it have run. The task is queued with the
  // browser's own timer, which a test's fake page clock does not hold back.
  await page.addInitScript(() => {
    window.__tuqSettled = 0;
    const later = window.setTimeout.bind(window);
    const settle = () => later(() => { window.__tuqSettled += 1; }, 0);
    window.webkit = {
      messageHandlers: {
        tuq: {
          postMessage: (message) => {
            // The bridge hands the arguments' JSON text over as its byte values.
            const args = message.json ? new TextDecoder().decode(new Uint8Array(message.json)) : JSON.stringify(message.args);
            // The answer comes back as the shell sends it: to __TUQ_ANSWER__
            // with the call's id, as a text the bridge parses.
            window.__tuqFakeHandler(message.cmd, args)
              .then((reply) => window.__TUQ_ANSWER__(message.id, reply))
              .then(settle, settle);
          },
        },
      },
    };
  });
  for (const script of scripts) await page.addInitScript({ content: script });
  await page.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const key = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = files.get(key);
    if (!file) {
      await route.fulfill({ status: 404, body: 'not found' });
      return;
    }
    const headers = { 'content-type': file.type };
    if (file.csp) headers['content-security-policy'] = file.csp;
    await route.fulfill({ status: 200, headers, body: file.body });
  });
  return slot;
}

// Gives a page back when its test is done with it: its document is left
// first, so nothing of it runs on, and the pointer leaves the view.
async function release(slot) {
  slot.fake = null;
  const { page, context } = slot;
  if (slot.kept && !page.isClosed() && context.pages().length === 1) {
    try {
      // What the page kept for a reload is the window's: the next test's
      // window is another.
      await page.evaluate(() => window.sessionStorage.clear()).catch(() => {});
      await page.goto('about:blank');
      await page.mouse.move(-1, -1);
      pool.push(slot);
      return;
    } catch {
      // A page that cannot leave its document is not kept.
    }
  }
  await context.close();
}

// Opens a page with a fake bridge. `handlers` maps a command name to an
// answer value or to a function (args, fake) returning one (or a promise);
// a function that throws a non-Error value answers with that error value.
export async function openPage({
  path = '/index.html', handlers = {}, colorScheme = 'light', userAgent = null,
  viewport = { width: 980, height: 740 }, permissions = [], deviceScaleFactor = 1,
} = {}) {
  const key = JSON.stringify([userAgent, [...permissions].sort(), deviceScaleFactor]);
  const at = pool.findIndex((s) => s.key === key);
  const slot = at >= 0 ? pool.splice(at, 1)[0] : await newSlot(key, { userAgent, permissions, deviceScaleFactor });
  const { page, context } = slot;
  await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme });
  let closed = false;
  const fake = {
    handlers: { ...defaultHandlers(), ...handlers },
    calls: [],
    problems: [],
    page,
    context,
    colorScheme,
    // The calls of one command, in order.
    callsOf(cmd) {
      return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    // Sends a native event to the page as the shell does.
    emit(event, payload) {
      const text = JSON.stringify(payload === undefined ? null : payload);
      return page.evaluate(([e, p]) => window.__TUQ_DELIVER__ && window.__TUQ_DELIVER__(e, p), [event, text]);
    },
    // Every page a test draws is checked for WCAG 2.1 A/AA faults in the
    // state it ends in; `checked: false` only where the test already did.
    async close({ checked = true } = {}) {
      if (closed) return;
      closed = true;
      try {
        if (checked && !page.isClosed()) await assertAccessible(this, 'the last state');
      } finally {
        await release(slot);
      }
    },
  };
  slot.fake = fake;
  await page.goto(`${ORIGIN}${path}`);
  return fake;
}

// Waits until the shell's start-up has subscribed to dropped files (its last step).
export function started(fake) {
  return until(() => fake.callsOf('plugin:event|listen').some((a) => a.event === 'drag-drop'), 'start-up');
}

// Fails when the page logged a script error or a policy refusal.
export function assertClean(fake) {
  assert.deepEqual(fake.problems, []);
}

// Waits until `predicate()` is true, polling. The deadline is generous: it
// only ends a wait that would otherwise never end, on however busy a machine.
export async function until(predicate, what = 'condition', timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A picture of the page. Headless Chromium refuses a capture ("Unable to
// capture screenshot") when its compositor has no frame of the page's size to
// copy yet, as after a full-page capture's resize on a busy machine; that one
// refusal is the browser's, not the screen's, so it is tried again until a
// frame comes.
export async function screenshot(page, options) {
  let picture = null;
  await until(async () => {
    try {
      picture = await page.screenshot(options);
      return true;
    } catch (error) {
      if (!String(error?.message).includes('Unable to capture screenshot')) throw error;
    }
    // Two animation frames mean one was drawn; the timer only keeps a page
    // that draws none from holding the retry up.
    await page.evaluate(() => new Promise((r) => {
      setTimeout(r, 200);
      requestAnimationFrame(() => requestAnimationFrame(r));
    }));
    return false;
  }, 'a frame Chromium can capture');
  return picture;
}

// The barrier for "nothing more happens": every command the page has called
// so far was answered and the page has handled the answer, and that still
// holds a moment later (a handled answer may lead to another call).
export async function settled(fake, what = 'the page to settle') {
  await until(async () => {
    const done = await fake.page.evaluate(() => window.__tuqSettled);
    return done === fake.calls.length;
  }, what);
}

const WCAG = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

// The contrast check axe-core leaves undecided (it lists the node as
// "incomplete", as for a count of one digit), settled where it can be: the
// text's colour against the first background colour behind it, when nothing
// on the way there is an image, a gradient, translucent as a whole or taken
// out of the flow. Runs in the page; answers the faults found.
function settleContrast(targets) {
  const channels = (text) => {
    const rgb = /^rgba?\(([^)]*)\)$/.exec(text);
    const srgb = /^color\(srgb ([^)]*)\)$/.exec(text);
    if (!rgb && !srgb) return null;
    const parts = (rgb ? rgb[1] : srgb[1]).split(/[\s,/]+/).filter(Boolean).map(Number);
    const scale = rgb ? 255 : 1;
    return { r: parts[0] / scale, g: parts[1] / scale, b: parts[2] / scale, a: parts.length > 3 ? parts[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const luminance = ({ r, g, b }) => {
    const linear = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const faults = [];
  for (const target of targets) {
    const node = document.querySelector(target);
    if (!node || node.closest(':disabled, [aria-disabled="true"]')) continue;
    const style = getComputedStyle(node);
    let text = channels(style.color);
    if (!text) continue;
    const layers = [];
    let plain = true;
    for (let at = node; at; at = at.parentElement) {
      const s = getComputedStyle(at);
      if (s.backgroundImage !== 'none' || Number(s.opacity) < 1 || s.mixBlendMode !== 'normal'
        || (at !== node && (s.position === 'fixed' || s.position === 'absolute'))) {
        plain = false;
        break;
      }
      const colour = channels(s.backgroundColor);
      if (!colour) {
        plain = false;
        break;
      }
      if (colour.a > 0) layers.push(colour);
      if (colour.a === 1) break;
    }
    if (!plain || !layers.length || layers[layers.length - 1].a !== 1) continue;
    const background = layers.reduceRight((under, top) => over(top, under));
    text = over(text, background);
    const [light, dark] = [luminance(text), luminance(background)].sort((x, y) => y - x);
    const ratio = (light + 0.05) / (dark + 0.05);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const needed = large ? 3 : 4.5;
    if (ratio < needed) {
      faults.push(`${target}: "${node.textContent.trim().slice(0, 30)}" has contrast ${ratio.toFixed(2)}:1, below ${needed}:1`);
    }
  }
  return faults;
}

// Runs axe-core on the page in the light and the dark colour scheme and
// returns every WCAG 2.1 A/AA violation found, as { scheme, id, text }, and
// every contrast it left undecided that a computed check finds too low. The
// page's own scheme is restored after.
export async function accessibilityFaults(fake) {
  const { page } = fake;
  const faults = [];
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    // Evaluated by the driver, which the page's script policy does not govern.
    if (!await page.evaluate(() => Boolean(window.axe))) await page.evaluate(axeSource);
    const { violations, undecided } = await page.evaluate(async (tags) => {
      const result = await window.axe.run(document, {
        runOnly: { type: 'tag', values: tags }, resultTypes: ['violations', 'incomplete'],
      });
      return {
        violations: result.violations.map((v) => ({
          id: v.id,
          text: `${v.id} (${v.impact}): ${v.help}\n    ${
            v.nodes.slice(0, 4).map((n) => `${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`).join('\n    ')}`,
        })),
        undecided: result.incomplete.filter((i) => i.id === 'color-contrast')
          .flatMap((i) => i.nodes.map((n) => n.target[n.target.length - 1])),
      };
    }, WCAG);
    for (const v of violations) faults.push({ scheme: colorScheme, ...v });
    const low = await page.evaluate(settleContrast, undecided);
    if (low.length) {
      faults.push({
        scheme: colorScheme,
        id: 'color-contrast',
        text: `color-contrast (serious, computed where axe-core left it undecided):\n    ${low.slice(0, 4).join('\n    ')}`,
      });
    }
  }
  await page.emulateMedia({ colorScheme: fake.colorScheme });
  return faults;
}

// Fails on any fault accessibilityFaults finds, listing them all.
export async function assertAccessible(fake, what = 'page') {
  const faults = await accessibilityFaults(fake);
  if (faults.length) {
    assert.fail(`accessibility faults on ${what}:\n${faults.map((f) => `${f.scheme}: ${f.text}`).join('\n')}`);
  }
}

// Lays the page out 320 CSS pixels wide (a 1280 pixel window at 400%) and
// fails when the page scrolls sideways or a control lies outside the width.
// Wide tables scroll within their own box.
export async function assertReflows(fake, what = 'page', { width = 320, height = 256 } = {}) {
  const { page } = fake;
  const before = page.viewportSize();
  await page.setViewportSize({ width, height });
  try {
    await until(() => page.evaluate((w) => window.innerWidth === w, width), 'narrow layout');
    const faults = await page.evaluate(() => {
      const out = [];
      const root = document.scrollingElement || document.documentElement;
      if (root.scrollWidth > root.clientWidth + 1) out.push(`the page is ${root.scrollWidth} px wide`);
      for (const node of document.querySelectorAll('button, input, select, textarea, a[href], h1, [role="tab"]')) {
        if (node.closest('.table-wrap')) continue;
        const box = node.getBoundingClientRect();
        if (box.width === 0 && box.height === 0) continue;
        const style = getComputedStyle(node);
        if (style.visibility === 'hidden' || node.closest('.visually-hidden')) continue;
        if (box.left < -1 || box.right > window.innerWidth + 1) {
          out.push(`${node.tagName.toLowerCase()} "${(node.getAttribute('aria-label') || node.textContent || node.placeholder || '').trim().slice(0, 40)}" spans ${Math.round(box.left)}..${Math.round(box.right)}`);
        }
      }
      return out;
    });
    // The message lists the faults itself: not every Node.js version adds
    // the difference to a message of the test's own.
    if (faults.length) assert.fail(`reflow of ${what} at ${width} px:\n${faults.join('\n')}`);
  } finally {
    await page.setViewportSize(before);
  }
}

// Opens the company set-up from the welcome screen and types its form as a
// person does: the service on 127.0.0.1:8700, a registry key fingerprint,
// acme and its sign-in client ID, and development mode when `dev`.
export async function fillCompanySetup(page, { dev = false } = {}) {
  await page.getByRole('button', { name: 'Company or test server setup' }).click();
  await page.getByLabel('TUQ service URL').fill('http://127.0.0.1:8700');
  await page.getByLabel('Registry key fingerprint').fill('ab'.repeat(32));
  await page.getByLabel('Your organization ID').fill('acme');
  await page.getByLabel('Sign-in client ID').fill('tuq-desktop');
  if (dev) await page.getByLabel(/^Development mode/).check();
}

// Shift+Tab as the system web view hands it to the page: a keyboard sends it
// as ISO_Left_Tab, which arrives named "Unidentified" with the shift key and
// Tab's key code (Chromium's own Shift+Tab is named "Tab"). A synthetic event
// moves no focus by itself: only the page's own handling of it does.
export function pressWebKitShiftTab(fake) {
  return fake.page.evaluate(() => {
    const event = new KeyboardEvent('keydown', {
      key: 'Unidentified', code: '', shiftKey: true, bubbles: true, cancelable: true,
    });
    Object.defineProperty(event, 'keyCode', { value: 9 });
    Object.defineProperty(event, 'which', { value: 9 });
    (document.activeElement || document.body).dispatchEvent(event);
    return event.defaultPrevented;
  });
}

// The focused element, described by role-ish tag and text.
export function focused(fake) {
  return fake.page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'body';
    const name = a.getAttribute('aria-label') || a.textContent.trim();
    return `${a.tagName.toLowerCase()}:${name}`;
  });
}

// The roles of what a block holds that a screen reader meets as objects of
// its own, not as the block's text; through those the tree leaves out
// (an unnamed span, a box of a layout), down to the next it keeps.
async function objectsIn(session, node) {
  const roles = [];
  const { nodes } = await session.send('Accessibility.getFullAXTree', {});
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const TEXT = new Set(['StaticText', 'InlineTextBox', 'LineBreak']);
  const walk = (id) => {
    const child = byId.get(id);
    if (!child) return;
    if (child.ignored || child.role?.value === 'generic' || child.role?.value === 'none') {
      (child.childIds ?? []).forEach(walk);
    } else if (!TEXT.has(child.role?.value)) roles.push(child.role.value);
  };
  (byId.get(node.nodeId)?.childIds ?? []).forEach(walk);
  return roles;
}

// What a screen reader is given for the focused element, as the browser's
// accessibility tree has it: { role, name, description }; for a status,
// also the roles of the objects it holds (`objects`).
export async function spoken(fake) {
  const session = await fake.page.context().newCDPSession(fake.page);
  try {
    const { result } = await session.send('Runtime.evaluate', { expression: 'document.activeElement' });
    const { nodes } = await session.send('Accessibility.getPartialAXTree', { objectId: result.objectId, fetchRelatives: false });
    const node = nodes.find((n) => !n.ignored) || nodes[0];
    const value = (property) => String(property?.value ?? '').replace(/\s+/g, ' ').trim();
    const said = { role: value(node.role), name: value(node.name), description: value(node.description) };
    if (said.role === 'status') said.objects = await objectsIn(session, node);
    return said;
  } finally {
    await session.detach();
  }
}

// The system web view's screen reader says a focused control, and a focused
// block in the role of an alert, a status or a region that is named (with
// its description, when it has one); a heading or any other block it passes
// over in silence.
const SAID_CONTROLS = new Set(['button', 'textbox', 'checkbox', 'combobox', 'link', 'tab', 'radio', 'spinbutton',
  'searchbox', 'switch', 'slider', 'DisclosureTriangle']);
const SAID_BLOCKS = new Set(['alert', 'status', 'region', 'alertdialog']);

// Why the focused element would not be said, or null when it would.
export function unsaid({ role, name, objects = [] }) {
  if (SAID_CONTROLS.has(role)) return name ? null : `an unnamed ${role}`;
  if (!SAID_BLOCKS.has(role)) return `a ${role || 'node'} ("${name}"), which is not said when it takes the focus`;
  // The reader says a status as a status bar: each object in it, then its
  // description, which holds the same words again.
  if (objects.length) return `a status that holds ${objects.join(', ')}, each read out before its description says it again`;
  return name ? null : `an unnamed ${role}`;
}

// Waits until the focus is on an element the screen reader says, with the
// role, name and description `expected` gives (each a text, or a pattern
// for the description), and answers what is said.
export async function untilSaid(fake, expected, what = 'the focus') {
  let last = null;
  try {
    await until(async () => {
      last = await spoken(fake);
      if (expected.role !== undefined && last.role !== expected.role) return false;
      if (expected.name !== undefined && last.name !== expected.name) return false;
      if (expected.description instanceof RegExp && !expected.description.test(last.description)) return false;
      if (typeof expected.description === 'string' && last.description !== expected.description) return false;
      return (expected.role && !SAID_BLOCKS.has(expected.role) && !SAID_CONTROLS.has(expected.role)) || !unsaid(last);
    }, what);
  } catch (error) {
    assert.fail(`${what}: the focus is on ${JSON.stringify(last)}${last && unsaid(last) ? `, ${unsaid(last)}` : ''}`);
  }
  return last;
}
