// The administration screen: the administrator's sign-in and the row of
// tabs; each tab is a module of its own under admin/.
import {
  api, button, card, clear, el, errorPanel, field, formatTime, input, linkButton, listen, note, replaceContent, runBusy,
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
  signedInAs: (who, ends) => ` Signed in as ${who} · session ends ${ends} (a sign-in lasts 10 minutes) `,
  ended: 'Your administrator sign-in has ended: it lasts 10 minutes. Sign in again.',
  providerProblem: (words) => `The sign-in provider reported a problem (${words}): waiting for the browser…`,
  cancel: 'Cancel',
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

// What the sign-in provider reported while the browser sign-in waits on:
// its words, shown as the provider's, and the way to stop waiting.
function providerProblemNote(words) {
  return el('p', { class: 'note note-warn', role: 'status' }, toneIcon('warn'),
    el('span', {}, TEXT.providerProblem(String(words))),
    button(TEXT.cancel, () => api.cancelOpen('administrator-sign-in').catch(() => {})));
}

// Runs the sign-in, showing in `place` each problem the provider reports
// meanwhile; without the event the sign-in goes on unshown.
async function signInShowingProblems(signIn, devUser, place) {
  let unlisten = null;
  try {
    unlisten = await listen('sign-in-problem', ({ payload }) => show(place, providerProblemNote(payload)));
  } catch {
    unlisten = null;
  }
  try {
    return await runBusy(signIn, TEXT.signingIn, () => api.login(devUser));
  } finally {
    clear(place);
    if (unlisten) Promise.resolve().then(unlisten).catch(() => {});
  }
}

// The sign-in area. `page` gives the screen's node, whether its tab holds an
// administrator's work, and what to do once the sign-in is known
// (`signedIn(claims)`, or `redraw()` for the whole screen).
function signInPanel(area, dev, page) {
  // The sign-in ends when its token is ten minutes old (or expires sooner):
  // then the page asks again, and says so if it has ended. A tab being
  // filled in stays as it is, for the next sign-in.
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
      drawForm(true);
    }, Math.min(left, 2 ** 31 - 1));
  }

  function drawSignedIn(claims) {
    show(area, el('p', { class: 'note note-ok' }, toneIcon('ok'),
      el('span', {}, TEXT.signedInAs(claims.email || claims.sub, formatTime(claims.expires_at)),
        linkButton(TEXT.signOut, async () => {
          clearTimeout(endTimer);
          try {
            await api.logout();
          } catch {
            // Signed out either way as far as this page goes.
          }
          await page.redraw();
          focusOn(area.querySelector('button'));
        }))));
    watchEnd(claims.expires_at);
  }

  // `ended`: a sign-in of this page ran out; what its tab holds is kept,
  // and the new sign-in carries on with it.
  function drawForm(ended) {
    const keepTab = ended && page.tabHoldsWork();
    const testUser = dev ? input({ placeholder: TEXT.testUserPlaceholder }) : null;
    const failure = el('div', {});
    const signIn = button(TEXT.signIn, async () => {
      clear(failure);
      try {
        await signInShowingProblems(signIn, dev ? orNull(testUser.value) : null, failure);
        await (keepTab ? draw() : page.redraw());
        focusOn(area.firstChild);
      } catch (error) {
        show(failure, errorPanel(error, [], { retry: () => signIn.click() }));
      }
    }, 'primary');
    show(area,
      ended ? el('p', { class: 'note note-warn', role: 'alert' }, toneIcon('warn'), el('span', {}, TEXT.ended)) : null,
      el('p', {}, TEXT.companyLogin),
      testUser ? field(TEXT.testUser, testUser, TEXT.testUserHint) : null,
      el('div', { class: 'actions' }, signIn), failure);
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
      show(area, errorPanel(error, [], { retry: page.redraw }));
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
  // Whether the tab shown was drawn for a signed-in administrator.
  let tabHoldsWork = false;
  screen.append(
    screenHead(TEXT.title, TEXT.lead(ctx.state.org_id)),
    card(null, signInArea), tabRow, tabContent);

  const signIn = signInPanel(signInArea, Boolean(ctx.state.dev), {
    screen,
    tabHoldsWork: () => tabHoldsWork,
    signedIn: (answer) => { claims = answer; },
    redraw: () => refreshAll(),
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

  // After an action, `focus` finds in the new drawing what shows its outcome
  // (a node, or a node and what describes it), which then takes the focus.
  function drawTab(focus = null) {
    drawTabs();
    // Each drawing fills a pane of its own: an answer that arrives after the
    // user has moved on to another tab lands in a pane no longer shown.
    const pane = el('div', {});
    replaceContent(tabContent, pane);
    tabHoldsWork = Boolean(claims);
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
