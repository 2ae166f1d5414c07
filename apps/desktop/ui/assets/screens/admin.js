// The administration screen: the administrator's sign-in and the row of
// tabs; each tab is a module of its own under admin/.
import {
  api, button, card, clear, el, errorPanel, field, formatTime, input, linkButton, messageArea, note, replaceContent,
  runBusy, show, toneIcon,
} from '../components.js';
import { signInShowingProblems } from './account-forms.js';
import { adminsTab } from './admin/admins.js';
import { auditTab } from './admin/audit.js';
import { keysTab } from './admin/keys.js';
import { overviewTab } from './admin/overview.js';
import { policiesTab } from './admin/policies.js';
import { revokeTab } from './admin/revoke.js';
import { focusOn, keepTyped, orNull, sayWhereTheyAre, screenHead, tabList } from './common.js';

const TEXT = {
  tabs: [['overview', 'Organization'], ['keys', 'Keys'], ['policies', 'Policies'],
    ['admins', 'Administrators'], ['audit', 'Audit trail'], ['revoke', 'Revoke a file']],
  title: 'Administration',
  lead: (org) => `For ${org || 'your organization'}'s TUQ administrators. Everything here is checked by the TUQ service.`,
  loading: 'Loading…',
  signedInAs: (who, ends) => ` Signed in as ${who} · session ends ${ends} (a sign-in lasts 10 minutes) `,
  ended: 'Your administrator sign-in has ended: it lasts 10 minutes. Sign in again.',
  signOut: 'Sign out',
  testUserDefault: 'alice',
  signIn: 'Sign in',
  signingIn: 'Signing in…',
  companyLogin: "Administrators sign in with their company login. The session is short-lived and can't be used to open files.",
  testUser: 'Test user',
  // The development service lists alice as every organisation's
  // administrator, and lists any other test user once they administer.
  testUserHint: 'Dev stack admins: alice, in every organization. Any other test user who signs in here is made one too.',
  signInFirst: 'Sign in as an administrator to manage your organization.',
};

const TABS = { overview: overviewTab, keys: keysTab, policies: policiesTab, admins: adminsTab, audit: auditTab, revoke: revokeTab };

// The sign-in area. `page` gives the screen's node and what to do once the
// sign-in is known (`signedIn(claims)`, `refresh()` for the sign-in and the
// tab, `signedOut()` once the administrator signed out).
function signInPanel(area, dev, page) {
  // The sign-in ends when its token is ten minutes old (or expires sooner):
  // then the page asks again, and says so where the person is if it has
  // ended. What the tabs hold stays as it is, for the next sign-in.
  let endTimer = null;
  function watchEnd(expiresAt) {
    clearTimeout(endTimer);
    const left = Math.max(0, expiresAt * 1000 - Date.now()) + 1000;
    endTimer = setTimeout(async () => {
      if (!page.screen.isConnected) return;
      let answer;
      try {
        answer = await api.whoami();
      } catch {
        return;  // asked again when the person acts
      }
      if (answer && !answer.ended) {
        watchEnd(answer.expires_at);
        return;
      }
      page.signedIn(null);
      const ended = drawForm(true);
      sayWhereTheyAre(ended);
    }, Math.min(left, 2 ** 31 - 1));
  }

  function drawSignedIn(claims) {
    show(area, el('p', { class: 'note note-ok' }, toneIcon('ok'),
      el('span', {}, el('span', { class: 'note-words' }, TEXT.signedInAs(claims.email || claims.sub, formatTime(claims.expires_at))),
        linkButton(TEXT.signOut, async () => {
          clearTimeout(endTimer);
          try {
            await api.logout();
          } catch {
            // Signed out either way as far as this page goes.
          }
          page.signedOut();
          await page.refresh();
          focusOn(area.querySelector('button'));
        }))));
    watchEnd(claims.expires_at);
  }

  // `ended`: a sign-in ran out. It is said as an alert that holds the way to
  // sign in again, and that alert is returned; what the tabs hold is kept,
  // and the new sign-in carries on with it.
  function drawForm(ended) {
    // Filled in, not a placeholder a screen reader reads as if it were the value.
    const testUser = dev ? input({ value: TEXT.testUserDefault }) : null;
    if (testUser) keepTyped('admin-test-user', { testUser });
    const failure = messageArea();
    const signIn = button(TEXT.signIn, async () => {
      clear(failure);
      try {
        await runBusy(signIn, TEXT.signingIn,
          () => signInShowingProblems(failure, (work) => api.login(dev ? orNull(testUser.value) : null, work)));
        await page.refresh();
        focusOn(area.firstChild);
      } catch (error) {
        show(failure, errorPanel(error, [], { retry: () => signIn.click() }));
      }
    }, 'primary');
    const testUserField = testUser ? field(TEXT.testUser, testUser, TEXT.testUserHint) : null;
    if (ended) {
      const alert = el('div', { class: 'note note-warn', role: 'alert' }, toneIcon('warn'),
        el('div', {}, el('span', {}, TEXT.ended), el('div', { class: 'actions' }, signIn)));
      show(area, alert, testUserField, failure);
      return alert;
    }
    show(area, el('p', {}, TEXT.companyLogin), testUserField, el('div', { class: 'actions' }, signIn), failure);
    return null;
  }

  async function draw() {
    clearTimeout(endTimer);
    page.signedIn(null);
    replaceContent(area, note(TEXT.loading));
    let answer;
    try {
      answer = await api.whoami();
    } catch (error) {
      // Nobody answered: that says nothing about the sign-in.
      show(area, errorPanel(error, [], { retry: page.refresh }));
      return;
    }
    if (answer && !answer.ended) {
      page.signedIn(answer);
      drawSignedIn(answer);
      return;
    }
    drawForm(Boolean(answer?.ended));
  }
  return { draw };
}

// The chosen tab lives in `ctx.adminTab`, so that coming back to the screen
// shows the tab last chosen.
export function adminScreen(screen, ctx) {
  const signInArea = el('div', {});
  let tabRow = el('div', {});
  let tabContent = el('div', {});
  let claims = null;
  // A tab is drawn from what the service holds each time it is shown: chosen
  // again, after another screen, after a new sign-in, after an action. What
  // the administrator typed in it is carried into the new drawing (a policy
  // being edited, an administrator being added): each drawing gives a
  // reader of its work (`tab.keep`) and gets the work of the one before
  // (`tab.work`), read only when its tab is drawn again, so that an action
  // that finished meanwhile has taken what it used. The pane of old rows is
  // never shown again, nor a panel about a sign-in since renewed.
  // `at` is shared with the screen's next drawings through the page's keeper
  // of typed forms (which forgets it with the setup or account): `kept` holds
  // each tab's last drawing, `shown` the one on view, `drawTab` the drawing
  // of the screen now, which an answer to an earlier one draws through.
  const held = { at: { kept: new Map(), shown: null, drawTab: null } };
  keepTyped('admin', held, (now, before) => { now.at = before.at; });
  const { at } = held;
  const { kept } = at;
  screen.append(
    screenHead(TEXT.title, TEXT.lead(ctx.state.org_id)),
    card(null, signInArea), tabRow, tabContent);

  const signIn = signInPanel(signInArea, Boolean(ctx.state.dev), {
    screen,
    signedIn: (answer) => { claims = answer; },
    signedOut: () => {
      kept.clear();
      at.shown = null;
    },
    refresh: () => refreshAll(),
  });

  async function refreshAll() {
    await signIn.draw();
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

  // A tab's action done: the tab is drawn again, with its result, when it
  // is the tab on view, whichever of its drawings asked; otherwise its next
  // drawing reads the service anew all the same.
  const redrawOf = (tab) => (next) => {
    if (at.shown?.tab === tab && at.shown.pane.isConnected) at.drawTab(next);
  };

  // Shows the chosen tab, drawn anew with the work its last drawing held.
  // After an action, `focus` finds in the new drawing what shows its outcome
  // (a node, or a node and what describes it), which then takes the focus.
  function drawTab(focus = null) {
    const tab = TABS[ctx.adminTab] ? ctx.adminTab : 'overview';
    drawTabs();
    // Each drawing fills a pane of its own: an answer that arrives after the
    // user has moved on to another tab lands in a pane no longer shown.
    const pane = el('div', {});
    replaceContent(tabContent, pane);
    const before = kept.get(tab);
    const work = before ? before.work() : null;
    // Until the new drawing gives a reader of its own (its answer may never
    // come), the work it was given is its work.
    const drawing = { tab, pane, work: () => work };
    at.shown = drawing;
    kept.set(tab, drawing);
    if (!claims) {
      pane.append(note(TEXT.signInFirst));
      return;
    }
    const keep = (read) => { drawing.work = read; };
    const drawn = TABS[tab](pane, { ctx, claims, redraw: redrawOf(tab), work, keep });
    if (typeof focus === 'function') {
      Promise.resolve(drawn).then(() => {
        const [node, parts] = [].concat(focus(pane) ?? []);
        focusOn(node, parts);
      });
    }
  }

  at.drawTab = drawTab;
  drawTabs();
  refreshAll();
}
