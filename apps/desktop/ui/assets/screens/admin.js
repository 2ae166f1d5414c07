// The administration screen: the administrator's sign-in and the row of
// tabs; each tab is a module of its own under admin/.
import {
  api, button, card, clear, el, errorPanel, field, formatTime, input, linkButton, note, replaceContent, runBusy,
  show, toneIcon,
} from '../components.js';
import { adminsTab } from './admin/admins.js';
import { auditTab } from './admin/audit.js';
import { keysTab } from './admin/keys.js';
import { overviewTab } from './admin/overview.js';
import { policiesTab } from './admin/policies.js';
import { revokeTab } from './admin/revoke.js';
import { focusOn, orNull, screenHead, tabList } from './common.js';

const TEXT = {
  tabs: [['overview', 'Organization'], ['keys', 'Keys'], ['policies', 'Policies'],
    ['admins', 'Administrators'], ['audit', 'Audit trail'], ['revoke', 'Revoke a file']],
  title: 'Administration',
  lead: (org) => `For ${org || 'your organization'}'s TUQ administrators. Everything here is checked by the TUQ service.`,
  loading: 'Loading…',
  signedInAs: (who, ends) => ` Signed in as ${who} · session ends ${ends} `,
  signOut: 'Sign out',
  testUserPlaceholder: 'example-admin',
  signIn: 'Sign in',
  signingIn: 'Signing in…',
  companyLogin: "Administrators sign in with their company login. The session is short-lived and can't be used to open files.",
  testUser: 'Test user',
  testUserHint: 'Dev stack admins: example-admin, acme-admin',
  signInFirst: 'Sign in as an administrator to manage your organization.',
};

const TABS = { overview: overviewTab, keys: keysTab, policies: policiesTab, admins: adminsTab, audit: auditTab, revoke: revokeTab };

// The chosen tab lives in `ctx.adminTab`, so that coming back to the screen
// shows the tab last chosen.
export function adminScreen(screen, ctx) {
  const dev = Boolean(ctx.state.dev);
  const signInArea = el('div', {});
  let tabRow = el('div', {});
  let tabContent = el('div', {});
  let claims = null;
  screen.append(
    screenHead(TEXT.title, TEXT.lead(ctx.state.org_id)),
    card(null, signInArea), tabRow, tabContent);

  async function drawSignIn() {
    claims = null;
    replaceContent(signInArea, note(TEXT.loading));
    try {
      claims = await api.whoami();
    } catch (error) {
      show(signInArea, errorPanel(error, [], { retry: refreshAll }));
      return;
    }
    if (claims) {
      show(signInArea, el('p', { class: 'note note-ok' }, toneIcon('ok'),
        el('span', {}, TEXT.signedInAs(claims.email || claims.sub, formatTime(claims.expires_at)),
          linkButton(TEXT.signOut, async () => {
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
    const testUser = dev ? input({ placeholder: TEXT.testUserPlaceholder }) : null;
    const area = el('div', {});
    const signIn = button(TEXT.signIn, async () => {
      clear(area);
      try {
        await runBusy(signIn, TEXT.signingIn, () => api.login(dev ? orNull(testUser.value) : null));
        await refreshAll();
        focusOn(signInArea.firstChild);
      } catch (error) {
        show(area, errorPanel(error));
      }
    }, 'primary');
    show(signInArea,
      el('p', {}, TEXT.companyLogin),
      testUser ? field(TEXT.testUser, testUser, TEXT.testUserHint) : null,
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
    const tabs = tabList(TEXT.title, TEXT.tabs, ctx.adminTab, (name) => {
      ctx.adminTab = name;
      drawTab();
    });
    tabRow.replaceWith(tabs.row);
    tabRow = tabs.row;
    tabContent.replaceWith(tabs.panel);
    tabContent = tabs.panel;
    if (hadFocus) tabs.selected?.focus();
  }

  // After an action, `focus` finds in the new drawing what shows its outcome
  // (a node, or a node and what describes it), which then takes the focus.
  function drawTab(focus = null) {
    drawTabs();
    // Each drawing fills a pane of its own: an answer that arrives after the
    // user has moved on to another tab lands in a pane no longer shown.
    const pane = el('div', {});
    replaceContent(tabContent, pane);
    if (!claims) {
      pane.append(note(TEXT.signInFirst));
      return;
    }
    const drawn = (TABS[ctx.adminTab] || overviewTab)(pane, { ctx, claims, redraw: drawTab });
    if (typeof focus === 'function') {
      Promise.resolve(drawn).then(() => {
        const [node, parts] = [].concat(focus(pane) ?? []);
        focusOn(node, parts);
      });
    }
  }

  drawTabs();
  refreshAll();
}
