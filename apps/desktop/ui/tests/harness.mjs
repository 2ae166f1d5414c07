// Loads the interface in headless Chromium as the program serves it: the
// files and content security policy come from the compiled asset table (the
// tuq-ui-pages tool writes them out), the shell's own page scripts (the
// frozen prototype and the command bridge) are injected as the shell injects
// them, and the bridge's message handler is a fake that answers each command
// from a table of handlers in this process.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const ORIGIN = 'http://tuq.localhost';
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
  served = { files, scripts: manifest.scripts };
  return served;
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
  cancel_open: null,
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

// Opens a page with a fake bridge. `handlers` maps a command name to an
// answer value or to a function (args, fake) returning one (or a promise);
// a function that throws a non-Error value answers with that error value.
export async function openPage({
  path = '/index.html', handlers = {}, colorScheme = 'light', userAgent = null,
  viewport = { width: 980, height: 740 }, permissions = [],
} = {}) {
  const { files, scripts } = loadServed();
  const context = await browser.newContext({
    viewport, colorScheme, userAgent: userAgent || undefined, locale: 'en-GB', timezoneId: 'UTC',
    reducedMotion: 'reduce',
  });
  if (permissions.length) await context.grantPermissions(permissions, { origin: ORIGIN });
  const page = await context.newPage();
  const fake = {
    handlers: { ...defaultHandlers(), ...handlers },
    calls: [],
    problems: [],
    page,
    context,
    // The calls of one command, in order.
    callsOf(cmd) {
      return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    // Sends a native event to the page as the shell does.
    emit(event, payload) {
      return page.evaluate(([e, p]) => window.__TUQ_DELIVER__ && window.__TUQ_DELIVER__(e, p), [event, payload]);
    },
    async close() {
      await context.close();
    },
  };
  page.on('pageerror', (error) => fake.problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    const text = message.text();
    if (message.type() === 'error' || /Content Security Policy|Refused to/i.test(text)) {
      fake.problems.push(`console: ${text}`);
    }
  });
  await page.exposeFunction('__tuqFakeHandler', async (cmd, argsJson) => {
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
  await page.addInitScript(() => {
    window.webkit = {
      messageHandlers: {
        tuq: { postMessage: (message) => window.__tuqFakeHandler(message.cmd, JSON.stringify(message.args)) },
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

// Waits until `predicate()` is true, polling.
export async function until(predicate, what = 'condition', timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
