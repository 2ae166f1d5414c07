// The viewer page: start-up answers, page sizes and zoom, paging keys, page
// answers (good, malformed, late), the share states, saving a copy, and the
// protection handlers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertAccessible, assertClean, assertReflows, Bytes, deferred, focused, openPage, settled, uiError, until, useBrowser,
} from './harness.mjs';

useBrowser();

const LETTER = [612, 792];
const info = (pages = 3) => ({ file_name: 'plans.pdf', sender: 'Ada Lovelace <ada@example.com>', pages: Array(pages).fill(LETTER) });

function pageImage(width, height) {
  const bytes = Buffer.alloc(8 + width * height * 4, 255);
  bytes.writeUInt32LE(width, 0);
  bytes.writeUInt32LE(height, 4);
  return new Bytes(bytes);
}
const renderer = ({ width }) => pageImage(width, Math.round((width * 792) / 612));

async function viewer(handlers = {}, options = {}) {
  const fake = await openPage({
    path: '/viewer.html?id=7', ...options,
    handlers: { view_info: info(), view_page: renderer, view_share: { state: 'forbidden' }, view_close: null, view_save: null, reveal: null, ...handlers },
  });
  return fake;
}

const label = (page) => page.locator('.viewer-tools .viewer-label').first().innerText();
const zoomLabel = (page) => page.locator('.viewer-tools .viewer-label').nth(1).innerText();
const frameWidths = (page) => page.locator('.page-frame').evaluateAll((f) => f.map((n) => n.style.width));

test('start: view_info answer -> bar, title, pages and footer; a failure leaves only its panel', async () => {
  const fake = await viewer();
  const page = fake.page;
  await until(async () => (await label(page)) === 'Page 1 of 3', 'page label');
  assert.equal(await page.title(), 'plans.pdf (view only)');
  assert.match(await page.locator('.viewer-bar').innerText(), /^plans\.pdf\s*View only\s*from Ada Lovelace <ada@example\.com>/);
  assert.equal(await page.locator('.page-frame canvas').count(), 3);
  assert.equal(await page.evaluate(() => document.activeElement.className), 'viewer-pages');
  await page.getByText(/^Opened .+\. Each page carries your email and the time\. Closing this window ends the view\.$/).waitFor();
  assert.deepEqual(fake.callsOf('view_info'), [{ id: 7 }]);
  assert.deepEqual(fake.callsOf('view_share')[0], { id: 7, ask: false });
  await until(() => fake.callsOf('view_page').length >= 1, 'first page requested');
  assert.deepEqual(Object.keys(fake.callsOf('view_page')[0]), ['id', 'page', 'width']);
  assertClean(fake);
  await fake.close();

  const failed = await viewer({ view_info: () => { throw uiError('denied', 'view not found', { deny_reason: null }); } });
  await failed.page.getByRole('heading', { name: 'The service refused this' }).waitFor();
  assert.equal(await failed.page.locator('.viewer-bar').count(), 0);
  assert.equal(failed.callsOf('view_page').length, 0);
  await failed.close();
});

// A name from before names were held to the rule: its bidi control would
// turn the title around; it shows as its code point, heading and window title alike.
test('a file name with a bidi control -> shown with the control as its code point', async () => {
  const fake = await viewer({ view_info: { ...info(1), file_name: 'rtl\u202etxt.exe.pdf' } });
  const page = fake.page;
  await page.getByRole('heading', { name: 'rtl<U+202E>txt.exe.pdf' }).waitFor();
  assert.equal(await page.title(), 'rtl<U+202E>txt.exe.pdf (view only)');
  assert.equal(await page.locator('.viewer-title').evaluate((h) => /\u202e/.test(h.textContent + h.title)), false);
  await fake.close();
});

test('page width: the page area inner width -> the frame width at 100%', async () => {
  // The frame width is the inner width less 40, held within 240..1100.
  for (const viewportWidth of [300, 520, 1600]) {
    const fake = await viewer({}, { viewport: { width: viewportWidth, height: 700 } });
    const page = fake.page;
    await until(async () => (await zoomLabel(page)) === '100%', 'zoom label');
    const inner = await page.locator('.viewer-pages').evaluate((a) => a.clientWidth);
    const expected = Math.min(1100, Math.max(240, inner - 40));
    assert.deepEqual(await frameWidths(page), Array(3).fill(`${expected}px`), `area ${inner}px`);
    const height = await page.locator('.page-frame').first().evaluate((f) => f.style.height);
    assert.equal(height, `${Math.round((expected * 792) / 612)}px`);
    await until(() => fake.callsOf('view_page').length >= 1, 'page requested');
    assert.equal(fake.callsOf('view_page')[0].width, expected);
    await fake.close();
  }
});

test('zoom and paging keys -> zoom label, page label and requested widths', async () => {
  // Only the requested widths matter here: pictures one row high keep six
  // pages at 300% from moving hundreds of megabytes through the browser.
  const fake = await viewer({ view_info: info(6), view_page: ({ width }) => pageImage(width, 1) }, { viewport: { width: 900, height: 700 } });
  const page = fake.page;
  await until(async () => (await label(page)) === 'Page 1 of 6', 'label');
  const steps = [
    // [key or button, zoom label after]
    ['+', '125%'], ['=', '150%'], ['+', '200%'], ['+', '300%'], ['+', '300%'],
    ['0', '100%'], ['-', '75%'], ['-', '50%'], ['-', '50%'], ['Zoom in', '75%'], ['Zoom out', '50%'], ['0', '100%'],
  ];
  for (const [key, shown] of steps) {
    if (key.length > 1) await page.getByRole('button', { name: key }).click();
    else await page.keyboard.press(key);
    assert.equal(await zoomLabel(page), shown, `after ${key}`);
  }
  // Control, Command or Alt with a key is not a viewer key.
  await page.keyboard.press('Alt++');
  assert.equal(await zoomLabel(page), '100%');

  const paging = [
    ['End', 'Page 6 of 6'], ['Home', 'Page 1 of 6'], ['PageDown', 'Page 2 of 6'], ['ArrowRight', 'Page 3 of 6'],
    ['ArrowLeft', 'Page 2 of 6'], ['PageUp', 'Page 1 of 6'], ['PageUp', 'Page 1 of 6'], ['Next page', 'Page 2 of 6'], ['Previous page', 'Page 1 of 6'],
  ];
  for (const [key, shown] of paging) {
    if (key.includes(' ')) await page.getByRole('button', { name: key }).click();
    else await page.keyboard.press(key);
    await until(async () => (await label(page)) === shown, `${shown} after ${key}`);
  }

  // Zooming keeps the current page at the top.
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await until(async () => (await label(page)) === 'Page 3 of 6', 'page 3');
  await page.keyboard.press('+');
  await until(async () => (await label(page)) === 'Page 3 of 6', 'still page 3 at 125%');
  // Page 3 is asked for at the width its frame now has, unless a request at
  // that width or wider was made before (at 300% above, the one-row pictures
  // may have brought it into view). The width is read from the frame, not
  // worked out from the first request: on a busy machine the keys above can
  // all be handled before the pages are first seen, and the first request is
  // then made at whatever zoom the keys had reached.
  const width125 = Number.parseInt((await frameWidths(page))[2], 10);
  const asked = () => fake.callsOf('view_page').filter((a) => a.page === 2).map((a) => a.width);
  try {
    await until(() => asked().some((width) => width >= width125), 'page 3 drawn at 125% or wider');
  } catch (error) {
    assert.fail(`${error.message}: the frame is ${width125}px wide, page 3 was asked for at ${JSON.stringify(asked())}`);
  }

  await page.keyboard.press('Escape');
  await until(() => fake.callsOf('view_close').length === 1, 'Escape closes');
  await page.getByRole('button', { name: 'Close' }).click();
  await until(() => fake.callsOf('view_close').length === 2, 'Close closes');
  assertClean(fake);
  await fake.close();
});

test('long pages at every zoom, at device scale 1 and 2 -> drawn at their widest, asked again only below it', async () => {
  // A 1000 x 20000 screenshot and a 226 x 2000 pt receipt, which the native
  // viewer draws at most 1,414 and 2,125 pixels wide (their 40-megapixel cap).
  // Its answers here are one row high, to keep the bytes small.
  const documents = [['screenshot', [1000, 20000], 1414], ['receipt', [226, 2000], 2125]];
  const zooms = ['50%', '75%', '100%', '125%', '150%', '200%', '300%'];
  for (const [name, size, widest] of documents) {
    for (const deviceScaleFactor of [1, 2]) {
      const what = `${name} at scale ${deviceScaleFactor}`;
      const fake = await viewer({
        view_info: { ...info(), pages: [size] },
        view_page: ({ width }) => pageImage(Math.min(Math.max(width, 64), 4096, widest), 1),
      }, { viewport: { width: 1200, height: 800 }, deviceScaleFactor });
      const page = fake.page;
      await until(async () => (await label(page)) === 'Page 1 of 1', 'page label');
      await page.keyboard.press('-');
      await page.keyboard.press('-');
      let fromSmallest = 0;
      for (const [step, zoom] of zooms.entries()) {
        if (step > 0) await page.keyboard.press('+');
        await until(async () => (await zoomLabel(page)) === zoom, `${what}: ${zoom}`);
        const frame = Number.parseInt((await frameWidths(page))[0], 10) * deviceScaleFactor;
        await until(async () => (await page.locator('canvas').evaluate((c) => c.width)) === Math.min(frame, widest),
          `${what}: drawn at ${zoom}`);
        await settled(fake, `${what}: ${zoom}`);
        assert.equal(await page.locator('.viewer-msg').innerText(), '', `${what}: no message at ${zoom}`);
        if (step === 0) fromSmallest = fake.callsOf('view_page').length - 1;
      }
      // Zooming in from 50%, each zoom below the page's widest asks once;
      // once the page shows its widest, zooming further in asks nothing more.
      const asked = fake.callsOf('view_page').slice(fromSmallest).map((a) => a.width);
      const frames = zooms.map((z) => Math.round(1100 * Number.parseInt(z, 10) / 100) * deviceScaleFactor);
      const below = frames.filter((w) => w < widest);
      assert.deepEqual(asked, [...below, frames[below.length]], `${what}: ${asked}`);
      assertClean(fake);
      await fake.close();
    }
  }
});

test('a picture narrower than asked below the page cap -> zooming in asks again for the wider one', async () => {
  // An A4 page is listed as 596 x 842 points; a renderer that draws it from
  // the listed width comes back a pixel or more narrower than asked (1,099
  // for 1,100). That is not the page's widest, so zooming in asks again.
  const a4 = [596, 842];
  const narrower = ({ width }) => pageImage(Math.floor((width * 595.28) / 596), 1);
  const fake = await viewer({ view_info: { ...info(), pages: [a4] }, view_page: narrower },
    { viewport: { width: 1200, height: 800 } });
  const page = fake.page;
  await until(async () => (await label(page)) === 'Page 1 of 1', 'page label');
  for (const [step, zoom] of ['100%', '125%', '150%', '200%', '300%'].entries()) {
    if (step > 0) await page.keyboard.press('+');
    await until(async () => (await zoomLabel(page)) === zoom, zoom);
    const frame = Number.parseInt((await frameWidths(page))[0], 10);
    await until(() => fake.callsOf('view_page').some((a) => a.width === frame), `asked at ${frame}px for ${zoom}`);
    await until(async () => (await page.locator('canvas').evaluate((c) => c.width)) === Math.floor((frame * 595.28) / 596),
      `drawn at ${zoom}`);
    await settled(fake, zoom);
  }
  assert.equal(await page.locator('.viewer-msg').innerText(), '');
  assertClean(fake);
  await fake.close();
});

test('page answers: image -> canvas; wrong length -> error panel; a late answer for a far page is dropped', async () => {
  const answers = [
    // [answer, panel shown (none: the image is drawn)]
    [({ width }) => pageImage(width, 10), null],
    [() => { const b = Buffer.alloc(8 + 4 * 4 * 4 - 1); b.writeUInt32LE(4, 0); b.writeUInt32LE(4, 4); return new Bytes(b); }, 'Error: unexpected page data'],
    [() => new Bytes(Buffer.alloc(5)), 'Error: unexpected page data'],
    [() => { throw uiError('unavailable', 'the view has ended'); }, "Can't reach the TUQ service"],
  ];
  for (const [answer, shown] of answers) {
    const fake = await viewer({ view_info: info(1), view_page: answer });
    const page = fake.page;
    await until(() => fake.callsOf('view_page').length === 1, 'page requested');
    const requested = fake.callsOf('view_page')[0].width;
    if (shown) {
      await page.locator('.viewer-msg').getByText(shown).first().waitFor();
      // A canvas never sized keeps the default 300 pixels.
      assert.equal(await page.locator('canvas').evaluate((c) => c.width), 300, 'nothing drawn');
    } else {
      await until(async () => (await page.locator('canvas').evaluate((c) => c.width)) === requested, 'canvas drawn');
      assert.equal(await page.locator('.viewer-msg').innerText(), '');
    }
    if (shown === 'Error: unexpected page data') await page.getByRole('heading', { name: 'Something went wrong' }).waitFor();
    await fake.close();
  }

  // Page 1's image is still on its way when the reader jumps to the end.
  const first = deferred();
  const fake = await viewer({
    view_info: info(12),
    view_page: (args) => (args.page === 0 ? first.promise : renderer(args)),
  }, { viewport: { width: 700, height: 500 } });
  const page = fake.page;
  await until(() => fake.callsOf('view_page').some((a) => a.page === 0), 'page 1 requested');
  await page.keyboard.press('End');
  await until(async () => (await label(page)) === 'Page 12 of 12', 'at the end');
  await until(async () => (await page.locator('canvas').last().evaluate((c) => c.width)) > 0, 'last page drawn');
  first.resolve(renderer(fake.callsOf('view_page').find((a) => a.page === 0)));
  await settled(fake, 'the late answer');
  assert.equal(await page.locator('canvas').first().evaluate((c) => c.width), 0);
  assert.equal(await page.locator('.viewer-msg .panel').count(), 0);
  assertClean(fake);
  await fake.close();
});

test('a page too costly to draw as wide as asked -> asked again narrower, drawn, and the page says so', async () => {
  // A dense page the native side draws within its budget only up to 1,000
  // pixels wide; the window asks 1,100 at scale 3, which counts as 2.
  const cannotDraw = () => { throw uiError('other', "this file can't be shown: this page can't be drawn"); };
  const fake = await viewer({
    view_info: info(1),
    view_page: (args) => (args.width > 1000 ? cannotDraw() : renderer(args)),
  }, { viewport: { width: 1600, height: 900 }, deviceScaleFactor: 3 });
  const page = fake.page;
  await page.locator('.viewer-msg').getByText('Page 1 is shown less sharp than asked: drawing it sharper takes longer than the viewer allows.').waitFor();
  assert.deepEqual(fake.callsOf('view_page').map((a) => a.width), [2200, 1760, 880]);
  assert.equal(await page.locator('canvas').evaluate((c) => c.width), 880);
  assert.equal(await page.locator('.viewer-msg .panel').count(), 0);
  await fake.close();

  // Another failure, and one at every width down to 440, the narrowest the
  // sender's check judged, still show the error.
  for (const [answer, widths] of [[() => { throw uiError('unavailable', 'the view has ended'); }, [1060]],
    [cannotDraw, [1060, 530, 440]]]) {
    const failing = await viewer({ view_info: info(1), view_page: answer }, { viewport: { width: 1100, height: 700 } });
    await failing.page.locator('.viewer-msg .panel').waitFor();
    assert.deepEqual(failing.callsOf('view_page').map((a) => a.width), widths);
    await failing.close();
  }
});

test('share states -> share area; asking, polling and saving', async () => {
  const states = [
    ['not_requested', 'Ask to keep a copy'],
    ['pending', 'Waiting for the sender to answer…'],
    ['approved', 'Save a copy'],
    ['unrestricted', 'Save a copy'],
    ['declined', 'The sender declined to let you keep a copy.'],
    ['forbidden', "The sender doesn't allow copies."],
  ];
  for (const [state, shown] of states) {
    const fake = await viewer({ view_share: { state } });
    await until(async () => (await fake.page.locator('.viewer-share').innerText()) === shown, `share area for ${state}`);
    await fake.close();
  }

  // Ask -> pending -> (5 s poll) approved -> Save a copy.
  // The page's clock is the test's: the poll runs when the test moves it on.
  const answers = [{ state: 'not_requested' }, { state: 'pending' }, { state: 'approved' }];
  const fake = await viewer({ view_share: () => answers.shift() ?? { state: 'approved' } });
  const page = fake.page;
  // The clock starts an hour before the pause, so however slowly this machine
  // reaches the pause, it is never already past it.
  const start = new Date('2026-01-01T09:00:00Z').getTime();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 3600 * 1000);
  await page.getByRole('button', { name: 'Ask to keep a copy' }).click();
  await page.getByText('Waiting for the sender to answer…').waitFor();
  assert.deepEqual(fake.callsOf('view_share').slice(0, 2), [{ id: 7, ask: false }, { id: 7, ask: true }]);
  await page.clock.runFor(4900);
  await settled(fake, 'before the poll');
  assert.equal(fake.callsOf('view_share').length, 2, 'no poll before 5 seconds');
  await page.clock.runFor(200);
  await page.getByRole('button', { name: 'Save a copy' }).waitFor();
  assert.deepEqual(fake.callsOf('view_share')[2], { id: 7, ask: false });
  await page.clock.runFor(20000);
  await settled(fake, 'after the poll');
  assert.equal(fake.callsOf('view_share').length, 3, 'polling stops once the state is no longer pending');
  await page.clock.resume();

  const saves = [
    [{ name: 'plans.pdf', path: '/home/ada/TUQ/plans.pdf' }, 'Saved plans.pdf to /home/ada/TUQ/plans.pdf.'],
    [() => { throw uiError('denied', 'already opened', { deny_reason: 'already_opened' }); },
      "This was a one-time file and you've already viewed it, so it can't be saved now. Ask the sender to send it again with one-time turned off."],
    [() => { throw uiError('denied', 'share not approved', { deny_reason: 'declined' }); }, 'The sender declined'],
  ];
  for (const [answer, shown] of saves) {
    fake.handlers.view_save = answer;
    await page.getByRole('button', { name: 'Save a copy' }).click();
    await page.locator('.viewer-msg').getByText(shown, { exact: true }).waitFor();
  }
  assert.deepEqual(fake.callsOf('view_save')[0], { id: 7 });
  fake.handlers.view_save = saves[0][0];
  await page.getByRole('button', { name: 'Save a copy' }).click();
  await page.getByRole('button', { name: 'Show in folder' }).click();
  await until(() => fake.callsOf('reveal').length === 1, 'reveal');
  assert.deepEqual(fake.callsOf('reveal')[0], { path: '/home/ada/TUQ/plans.pdf' });
  assertClean(fake);
  await fake.close();

  const refused = await viewer({ view_share: ({ ask }) => { if (ask) throw uiError('invalid', 'copies are not allowed'); return { state: 'not_requested' }; } });
  await refused.page.getByRole('button', { name: 'Ask to keep a copy' }).click();
  await refused.page.getByRole('heading', { name: "The service didn't accept this" }).waitFor();
  await refused.close();
});

test('protection: copy, save and print keys, PrintScreen and the context menu do nothing', async () => {
  const fake = await viewer();
  const page = fake.page;
  await page.locator('.viewer-bar').waitFor();
  const refused = await page.evaluate(() => {
    const key = (k, mods = {}) => {
      const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...mods });
      document.querySelector('.viewer-pages').dispatchEvent(event);
      return event.defaultPrevented;
    };
    const other = (type) => {
      const event = new Event(type, { bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    };
    return {
      'Ctrl+C': key('c', { ctrlKey: true }), 'Ctrl+P': key('p', { ctrlKey: true }), 'Cmd+S': key('s', { metaKey: true }),
      'Ctrl+Shift+A': key('A', { ctrlKey: true, shiftKey: true }), 'Ctrl+U': key('u', { ctrlKey: true }), 'Ctrl+O': key('o', { ctrlKey: true }),
      'Ctrl+X': key('x', { ctrlKey: true }), PrintScreen: key('PrintScreen'), 'Ctrl+F': key('f', { ctrlKey: true }), a: key('a'),
      contextmenu: other('contextmenu'), copy: other('copy'), cut: other('cut'), dragstart: other('dragstart'),
      dragover: other('dragover'), drop: other('drop'), selectstart: other('selectstart'),
    };
  });
  assert.deepEqual(refused, {
    'Ctrl+C': true, 'Ctrl+P': true, 'Cmd+S': true, 'Ctrl+Shift+A': true, 'Ctrl+U': true, 'Ctrl+O': true, 'Ctrl+X': true,
    PrintScreen: true, 'Ctrl+F': false, a: false,
    contextmenu: true, copy: true, cut: true, dragstart: true, dragover: true, drop: true, selectstart: true,
  });
  assertClean(fake);
  await fake.close();
});

test('the viewer: landmarks, a title heading, a visible focus on the pages, and a bar that fits', async () => {
  const fake = await viewer({ view_share: { state: 'not_requested' } });
  const page = fake.page;
  await until(async () => (await label(page)) === 'Page 1 of 3', 'page label');
  assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'plans.pdf');
  assert.equal(await page.getByRole('main').count(), 1);
  assert.equal(await page.getByRole('banner').count(), 1);
  assert.equal(await focused(fake), 'div:Pages');
  assert.notEqual(await page.locator('.viewer-pages').evaluate((n) => getComputedStyle(n).outlineStyle), 'none');
  await assertAccessible(fake, 'the viewer');
  await assertReflows(fake, 'the viewer');
  // 320 px wide: every tool can still be reached and pressed.
  await page.setViewportSize({ width: 320, height: 256 });
  await page.getByRole('button', { name: 'Zoom in' }).click();
  await until(async () => (await zoomLabel(page)) === '125%', 'zoomed in at 320 px');
  await fake.close();

  // A long name at 200% (a 1280 x 740 window is 640 x 370): the bar keeps most of the height for the pages.
  const long = await viewer({ view_info: { ...info(), file_name: `${'quarterly-board-report-'.repeat(6)}final.pdf` } },
    { viewport: { width: 640, height: 370 } });
  await until(async () => (await label(long.page)) === 'Page 1 of 3', 'page label');
  const barHeight = await long.page.locator('.viewer-bar').evaluate((n) => n.getBoundingClientRect().height);
  assert.ok(barHeight <= 370 / 3, `the bar takes ${barHeight} of 370 px`);
  await long.close();
});
