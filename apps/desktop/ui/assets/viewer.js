// The viewer window: a view-only document shown page by page. Pages arrive
// rendered and watermarked; only the pages near the visible area hold pixels.
import {
  api, asOutcome, badge, button, clear, el, errorPanel, formatTime, keepTabInPage, note, panel, revealLabel, show, small, shownName,
} from './components.js';

const TEXT = {
  title: (name) => `${name} (view only)`,
  viewOnly: 'View only',
  from: (sender) => `from ${sender}`,
  tools: 'Pages and zoom',
  previous: ['‹', 'Previous page'],
  next: ['›', 'Next page'],
  zoomOut: ['−', 'Zoom out'],
  zoomIn: ['+', 'Zoom in'],
  zoom: (zoom) => `${Math.round(zoom * 100)}%`,
  close: 'Close',
  pages: 'Pages',
  page: (index) => `Page ${index + 1}`,
  pageOf: (index, count) => `Page ${index + 1} of ${count}`,
  askCopy: 'Ask to keep a copy',
  waiting: 'Waiting for the sender to answer…',
  saveCopy: 'Save a copy',
  declined: 'The sender declined to let you keep a copy.',
  forbidden: "The sender doesn't allow copies.",
  saved: (name, path) => ['Saved ', name, ' to ', el('span', { class: 'mono' }, path), '.'],
  alreadyViewed: "This was a one-time file and you've already viewed it, so it can't be saved now. Ask the sender to send it again with one-time turned off.",
  opened: (time) => `Opened ${time}. Each page carries your email and the time. Closing this window ends the view.`,
  unexpectedData: 'unexpected page data',
  drawnNarrower: (index) => `Page ${index + 1} is shown less sharp than asked: drawing it sharper takes longer than the viewer allows.`,
};

const ZOOMS = [0.5, 0.75, 1, 1.25, 1.5, 2, 3];
const NEAR_MARGIN = 900;
const SHARE_POLL_MS = 5000;

// Copying, saving and printing are refused in this window.
function protect() {
  for (const type of ['contextmenu', 'copy', 'cut', 'dragstart', 'dragover', 'drop', 'selectstart']) {
    document.addEventListener(type, (event) => event.preventDefault(), true);
  }
  document.addEventListener('keydown', (event) => {
    const key = String(event.key).toLowerCase();
    if ((event.ctrlKey || event.metaKey) && ['a', 'c', 'p', 's', 'x', 'u', 'o'].includes(key)) {
      event.preventDefault();
      event.stopImmediatePropagation();
    } else if (event.key === 'PrintScreen') {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  }, true);
}

// The width a page is laid out at: the area's inner width less a margin,
// within 240..1100 pixels, times the zoom.
function pageWidth(innerWidth, zoom) {
  return Math.round(Math.min(1100, Math.max(240, innerWidth - 40)) * zoom);
}

const toolButton = ([glyph, label], action) => button(glyph, action, 'secondary', { 'aria-label': label });

// The window's parts, and the pages' frames in the area that scrolls.
function drawWindow(viewer, root) {
  const { info } = viewer;
  viewer.pageLabel = el('span', { class: 'viewer-label', 'aria-live': 'polite' });
  viewer.zoomLabel = el('span', { class: 'viewer-label' });
  viewer.shareArea = el('div', { class: 'viewer-share' });
  // A message area: what it shows takes the focus.
  viewer.msg = el('div', { class: 'viewer-msg msg', 'aria-live': 'polite' });
  viewer.area = el('div', { class: 'viewer-pages', tabindex: '0', 'aria-label': TEXT.pages });
  viewer.pages = (info.pages || []).map((size, index) => {
    const canvas = el('canvas', { draggable: 'false', 'aria-label': TEXT.page(index) });
    const frame = el('div', { class: 'page-frame', 'data-index': String(index) }, canvas);
    return { index, size, frame, canvas, asked: null, shown: 0, widest: widestDrawn(size), generation: 0, near: false };
  });
  root.append(el('div', { class: 'viewer' },
    el('header', { class: 'viewer-bar' },
      el('h1', { class: 'viewer-title', title: shownName(info.file_name) }, shownName(info.file_name)),
      badge(TEXT.viewOnly, 'warn'),
      el('span', { class: 'small muted viewer-from', title: TEXT.from(info.sender) }, TEXT.from(info.sender)),
      el('div', { class: 'viewer-tools', role: 'toolbar', 'aria-label': TEXT.tools },
        toolButton(TEXT.previous, () => goTo(viewer, viewer.current - 1)),
        viewer.pageLabel,
        toolButton(TEXT.next, () => goTo(viewer, viewer.current + 1)),
        toolButton(TEXT.zoomOut, () => zoomTo(viewer, viewer.zoomIndex - 1)),
        viewer.zoomLabel,
        toolButton(TEXT.zoomIn, () => zoomTo(viewer, viewer.zoomIndex + 1))),
      viewer.shareArea,
      button(TEXT.close, viewer.close)),
    el('main', { class: 'viewer-main' }, viewer.msg, viewer.area)));
  viewer.area.append(...viewer.pages.map((p) => p.frame));
  viewer.area.focus();
}

const currentWidth = (viewer) => pageWidth(viewer.area.clientWidth, ZOOMS[viewer.zoomIndex]);

function layout(viewer) {
  const width = currentWidth(viewer);
  for (const p of viewer.pages) {
    const [w, h] = p.size;
    p.frame.style.width = `${width}px`;
    p.frame.style.height = `${Math.round((width * h) / Math.max(1, w))}px`;
  }
  viewer.zoomLabel.textContent = TEXT.zoom(ZOOMS[viewer.zoomIndex]);
  for (const p of viewer.pages) if (p.near) drawPage(viewer, p);
}

// The widest the native side draws a page of `size` (its listed [width,
// height]): at most 4,096 pixels, and no wider than keeps the width times the
// height (rounded up) within 40,000,000 pixels.
const WIDEST = 4096;
const NARROWEST = 64;
const MOST_PIXELS = 40000000;
function widestDrawn([w, h]) {
  const across = Math.max(1, w);
  const fits = (width) => width * Math.max(1, Math.ceil((h * width) / across)) <= MOST_PIXELS;
  if (fits(WIDEST)) return WIDEST;
  // The area only grows with the width: the widest that fits lies in [low, high).
  let low = NARROWEST;
  let high = WIDEST;
  while (high - low > 1) {
    const middle = low + Math.floor((high - low) / 2);
    if (fits(middle)) low = middle;
    else high = middle;
  }
  return low;
}

// Whether the page's picture is what a request for `width` pixels would
// bring. A picture that came back narrower than asked at the page's widest
// (its pixel cap, or 4,096 pixels) is all there is: asking wider brings the
// same picture again, and its canvas is stretched to the frame. One
// narrower for any other reason is asked for again at the next width.
function shows(p, width) {
  if (p.asked === null) return false;
  if (width === p.asked) return true;
  return p.shown < p.asked && p.shown === p.widest && width >= p.shown;
}

// Puts a page's pixels, as the native side sends them (width and height as
// 32-bit little-endian numbers, then RGBA rows), on its canvas.
function paint(p, data) {
  const bytes = new Uint8Array(data);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = bytes.byteLength >= 8 ? view.getUint32(0, true) : 0;
  const height = bytes.byteLength >= 8 ? view.getUint32(4, true) : 0;
  const context = p.canvas.getContext('2d');
  if (!context || bytes.byteLength < 8 || bytes.byteLength !== 8 + width * height * 4) {
    throw new Error(TEXT.unexpectedData);
  }
  p.canvas.width = width;
  p.canvas.height = height;
  const image = new ImageData(new Uint8ClampedArray(bytes.buffer, bytes.byteOffset + 8, width * height * 4), width, height);
  context.putImageData(image, 0, 0);
  return width;
}

// Pages are drawn for displays up to twice as dense as a plain one, whose
// window first asks 1,760 pixels (880, twice over). A page the native side
// can't draw as wide as asked within its budget is asked again narrower:
// wider requests at 1,760, then half as wide each time, and last at 440, a
// quarter of the first, and the page says so, rather than showing nothing.
// The sender's check drew every page at these widths in this order, and
// passed only a page one of them draws, so every window reaches 440.
const MOST_PIXEL_RATIO = 2;
const FIRST_WIDEST = 1760;
const FEWEST_PIXELS = 440;
const CANNOT_DRAW = "this page can't be drawn";

function narrowerThan(width) {
  if (width > FIRST_WIDEST) return FIRST_WIDEST;
  if (width <= FEWEST_PIXELS) return null;
  return Math.max(Math.floor(width / 2), FEWEST_PIXELS);
}

async function drawPage(viewer, p) {
  const pixelWidth = Math.round(currentWidth(viewer) * Math.min(MOST_PIXEL_RATIO, window.devicePixelRatio || 1));
  if (shows(p, pixelWidth)) return;
  p.generation += 1;
  const generation = p.generation;
  for (let width = pixelWidth; ;) {
    try {
      const data = await api.viewPage(viewer.id, p.index, width);
      if (generation !== p.generation || !p.near) return;
      p.shown = paint(p, data);
      p.asked = pixelWidth;
      if (width < pixelWidth) show(viewer.msg, note(TEXT.drawnNarrower(p.index), 'info'));
      return;
    } catch (error) {
      if (generation !== p.generation) return;
      const narrower = String(error?.message ?? '').includes(CANNOT_DRAW) ? narrowerThan(width) : null;
      if (narrower === null) {
        show(viewer.msg, errorPanel(error));
        return;
      }
      width = narrower;
    }
  }
}

// Pages near the visible area are drawn; a page that leaves it gives up its pixels.
function watchPages(viewer) {
  const observer = new IntersectionObserver((records) => {
    for (const record of records) {
      const p = viewer.pages[Number(record.target.dataset.index)];
      if (record.isIntersecting) {
        p.near = true;
        drawPage(viewer, p);
      } else if (p.near) {
        p.near = false;
        p.generation += 1;
        p.canvas.width = 0;
        p.canvas.height = 0;
        p.asked = null;
      }
    }
  }, { root: viewer.area, rootMargin: `${NEAR_MARGIN}px 0px ${NEAR_MARGIN}px 0px` });
  viewer.pages.forEach((p) => observer.observe(p.frame));
}

function currentPage(viewer) {
  const top = viewer.area.getBoundingClientRect().top + 60;
  const found = viewer.pages.find((p) => p.frame.getBoundingClientRect().bottom > top);
  return found ? found.index : Math.max(0, viewer.pages.length - 1);
}

function updateLabel(viewer) {
  viewer.current = currentPage(viewer);
  viewer.pageLabel.textContent = TEXT.pageOf(viewer.current, viewer.pages.length);
}

// The page label follows the scrolling once a frame.
function followScrolling(viewer) {
  let labelQueued = false;
  viewer.area.addEventListener('scroll', () => {
    if (labelQueued) return;
    labelQueued = true;
    requestAnimationFrame(() => {
      labelQueued = false;
      updateLabel(viewer);
    });
  });
}

function goTo(viewer, index) {
  const { pages, area } = viewer;
  if (!pages.length) return;
  const target = Math.max(0, Math.min(pages.length - 1, index));
  area.scrollTop += pages[target].frame.getBoundingClientRect().top - area.getBoundingClientRect().top;
  updateLabel(viewer);
}

function zoomTo(viewer, index) {
  const next = Math.max(0, Math.min(ZOOMS.length - 1, index));
  if (next === viewer.zoomIndex) return;
  const before = currentPage(viewer);
  viewer.zoomIndex = next;
  layout(viewer);
  goTo(viewer, before);
}

function listenToKeys(viewer) {
  const zoomBy = (step) => () => zoomTo(viewer, viewer.zoomIndex + step);
  const pageBy = (step) => () => goTo(viewer, viewer.current + step);
  const actions = {
    '+': zoomBy(1),
    '=': zoomBy(1),
    '-': zoomBy(-1),
    0: () => zoomTo(viewer, 2),
    PageDown: pageBy(1),
    ArrowRight: pageBy(1),
    PageUp: pageBy(-1),
    ArrowLeft: pageBy(-1),
    Home: () => goTo(viewer, 0),
    End: () => goTo(viewer, viewer.pages.length - 1),
    Escape: viewer.close,
  };
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const action = actions[event.key];
    if (action) {
      event.preventDefault();
      action();
    }
  });
}

function relayoutOnResize(viewer) {
  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => layout(viewer), 150);
  });
}

// What the share area shows for a copy-request state; a pending request is
// asked again until it is answered.
function shareControl(viewer, state, unchanged) {
  switch (state) {
    case 'not_requested':
      return button(TEXT.askCopy, async () => {
        clear(viewer.msg);
        try {
          drawShare(viewer, await api.viewShare(viewer.id, true));
        } catch (error) {
          show(viewer.msg, errorPanel(error));
        }
      });
    case 'pending':
      viewer.pollTimer = setTimeout(async function poll() {
        try {
          drawShare(viewer, await api.viewShare(viewer.id, false));
        } catch {
          viewer.pollTimer = setTimeout(poll, SHARE_POLL_MS);
        }
      }, SHARE_POLL_MS);
      return unchanged ? null : small(TEXT.waiting);
    case 'approved':
    case 'unrestricted':
      return button(TEXT.saveCopy, () => saveCopy(viewer), 'primary');
    case 'declined':
      return small(TEXT.declined);
    case 'forbidden':
      return small(TEXT.forbidden);
    default:
      return null;
  }
}

// The copy-request state of the file.
function drawShare(viewer, answer) {
  const { shareArea } = viewer;
  clearTimeout(viewer.pollTimer);
  viewer.pollTimer = null;
  const state = answer && answer.state;
  // A state drawn anew keeps the focus the old one had, so that a person
  // who asked hears the answer; one that has not changed stays as it is.
  const hadFocus = shareArea.contains(document.activeElement);
  const unchanged = state === 'pending' && shareArea.dataset.state === state;
  shareArea.dataset.state = state ?? '';
  if (!unchanged) clear(shareArea);
  const control = shareControl(viewer, state, unchanged);
  if (control) shareArea.append(control);
  const shown = shareArea.firstElementChild;
  if (hadFocus && !unchanged && shown) (shown.matches('button') ? shown : asOutcome(shown, { role: 'status' })).focus();
}

async function saveCopy(viewer) {
  const { msg } = viewer;
  clear(msg);
  try {
    const saved = await api.viewSave(viewer.id);
    show(msg, panel('ok', TEXT.saved(saved.name, saved.path), [
      el('div', { class: 'actions' }, button(revealLabel(), () => api.reveal(saved.path).catch((error) => show(msg, errorPanel(error))), 'primary')),
    ], { role: 'status' }));
  } catch (error) {
    if (error.kind === 'denied' && error.deny_reason === 'already_opened') {
      show(msg, note(TEXT.alreadyViewed, 'warn'));
    } else {
      show(msg, errorPanel(error));
    }
  }
}

async function start() {
  protect();
  keepTabInPage();
  const root = document.getElementById('viewer');
  const id = Number(new URLSearchParams(window.location.search).get('id'));
  let info;
  try {
    info = await api.viewInfo(id);
  } catch (error) {
    root.append(el('main', { class: 'viewer-msg' }, errorPanel(error, [], { level: 1 })));
    return;
  }
  document.title = TEXT.title(shownName(info.file_name));
  const viewer = {
    id, info, zoomIndex: 2, current: 0, pollTimer: null, close: () => api.viewClose().catch(() => {}),
  };
  drawWindow(viewer, root);
  watchPages(viewer);
  followScrolling(viewer);
  listenToKeys(viewer);
  relayoutOnResize(viewer);
  layout(viewer);
  updateLabel(viewer);
  api.viewShare(id, false).then((answer) => drawShare(viewer, answer), () => {});
  viewer.area.append(el('p', { class: 'small muted viewer-foot' }, TEXT.opened(formatTime(Math.floor(Date.now() / 1000)))));
}

start();
