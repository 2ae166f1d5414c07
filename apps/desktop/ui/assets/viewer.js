// The viewer window: a view-only document shown page by page. Pages arrive
// rendered and watermarked; only the pages near the visible area hold pixels.
import {
  api, asOutcome, badge, button, clear, el, errorPanel, formatTime, keepTabInPage, note, panel, revealLabel, show, small,
} from './components.js';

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
  document.title = `${info.file_name} (view only)`;

  let zoomIndex = 2;
  let current = 0;
  const pageSizes = info.pages || [];

  const pageLabel = el('span', { class: 'viewer-label', 'aria-live': 'polite' });
  const zoomLabel = el('span', { class: 'viewer-label' });
  const shareArea = el('div', { class: 'viewer-share' });
  // A message area: what it shows takes the focus.
  const msg = el('div', { class: 'viewer-msg msg', 'aria-live': 'polite' });
  const area = el('div', { class: 'viewer-pages', tabindex: '0', 'aria-label': 'Pages' });

  const pages = pageSizes.map((size, index) => {
    const canvas = el('canvas', { draggable: 'false', 'aria-label': `Page ${index + 1}` });
    const frame = el('div', { class: 'page-frame', 'data-index': String(index) }, canvas);
    return { index, size, frame, canvas, asked: null, shown: 0, generation: 0, near: false };
  });

  const close = () => api.viewClose().catch(() => {});
  root.append(el('div', { class: 'viewer' },
    el('header', { class: 'viewer-bar' },
      el('h1', { class: 'viewer-title', title: info.file_name }, info.file_name),
      badge('View only', 'warn'),
      el('span', { class: 'small muted viewer-from', title: `from ${info.sender}` }, `from ${info.sender}`),
      el('div', { class: 'viewer-tools', role: 'toolbar', 'aria-label': 'Pages and zoom' },
        button('‹', () => goTo(current - 1), 'secondary', { 'aria-label': 'Previous page' }),
        pageLabel,
        button('›', () => goTo(current + 1), 'secondary', { 'aria-label': 'Next page' }),
        button('−', () => zoomTo(zoomIndex - 1), 'secondary', { 'aria-label': 'Zoom out' }),
        zoomLabel,
        button('+', () => zoomTo(zoomIndex + 1), 'secondary', { 'aria-label': 'Zoom in' })),
      shareArea,
      button('Close', close)),
    el('main', { class: 'viewer-main' }, msg, area)));
  area.append(...pages.map((p) => p.frame));
  area.focus();

  const currentWidth = () => pageWidth(area.clientWidth, ZOOMS[zoomIndex]);

  function layout() {
    const width = currentWidth();
    for (const p of pages) {
      const [w, h] = p.size;
      p.frame.style.width = `${width}px`;
      p.frame.style.height = `${Math.round((width * h) / Math.max(1, w))}px`;
    }
    zoomLabel.textContent = `${Math.round(ZOOMS[zoomIndex] * 100)}%`;
    for (const p of pages) if (p.near) drawPage(p);
  }

  // Whether the page's picture is what a request for `width` pixels would
  // bring. A page is drawn at most as wide as its pixel cap allows (and 4,096
  // pixels), so a picture that came back narrower than asked is the page's
  // widest: asking wider brings the same picture again. Its canvas is
  // stretched to the frame.
  function shows(p, width) {
    return p.asked !== null && (width === p.asked || (p.shown < p.asked && width >= p.shown));
  }

  async function drawPage(p) {
    const pixelWidth = Math.round(currentWidth() * (window.devicePixelRatio || 1));
    if (shows(p, pixelWidth)) return;
    p.generation += 1;
    const generation = p.generation;
    try {
      const data = await api.viewPage(id, p.index, pixelWidth);
      if (generation !== p.generation || !p.near) return;
      const bytes = new Uint8Array(data);
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const width = bytes.byteLength >= 8 ? view.getUint32(0, true) : 0;
      const height = bytes.byteLength >= 8 ? view.getUint32(4, true) : 0;
      const context = p.canvas.getContext('2d');
      if (!context || bytes.byteLength < 8 || bytes.byteLength !== 8 + width * height * 4) {
        throw new Error('unexpected page data');
      }
      p.canvas.width = width;
      p.canvas.height = height;
      const image = new ImageData(new Uint8ClampedArray(bytes.buffer, bytes.byteOffset + 8, width * height * 4), width, height);
      context.putImageData(image, 0, 0);
      p.asked = pixelWidth;
      p.shown = width;
    } catch (error) {
      if (generation === p.generation) show(msg, errorPanel(error));
    }
  }

  const observer = new IntersectionObserver((records) => {
    for (const record of records) {
      const p = pages[Number(record.target.dataset.index)];
      if (record.isIntersecting) {
        p.near = true;
        drawPage(p);
      } else if (p.near) {
        p.near = false;
        p.generation += 1;
        p.canvas.width = 0;
        p.canvas.height = 0;
        p.asked = null;
      }
    }
  }, { root: area, rootMargin: `${NEAR_MARGIN}px 0px ${NEAR_MARGIN}px 0px` });
  pages.forEach((p) => observer.observe(p.frame));

  function currentPage() {
    const top = area.getBoundingClientRect().top + 60;
    const found = pages.find((p) => p.frame.getBoundingClientRect().bottom > top);
    return found ? found.index : Math.max(0, pages.length - 1);
  }
  function updateLabel() {
    current = currentPage();
    pageLabel.textContent = `Page ${current + 1} of ${pages.length}`;
  }
  let labelQueued = false;
  area.addEventListener('scroll', () => {
    if (labelQueued) return;
    labelQueued = true;
    requestAnimationFrame(() => {
      labelQueued = false;
      updateLabel();
    });
  });

  function goTo(index) {
    if (!pages.length) return;
    const target = Math.max(0, Math.min(pages.length - 1, index));
    area.scrollTop += pages[target].frame.getBoundingClientRect().top - area.getBoundingClientRect().top;
    updateLabel();
  }
  function zoomTo(index) {
    const next = Math.max(0, Math.min(ZOOMS.length - 1, index));
    if (next === zoomIndex) return;
    const before = currentPage();
    zoomIndex = next;
    layout();
    goTo(before);
  }

  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const actions = {
      '+': () => zoomTo(zoomIndex + 1),
      '=': () => zoomTo(zoomIndex + 1),
      '-': () => zoomTo(zoomIndex - 1),
      0: () => zoomTo(2),
      PageDown: () => goTo(current + 1),
      ArrowRight: () => goTo(current + 1),
      PageUp: () => goTo(current - 1),
      ArrowLeft: () => goTo(current - 1),
      Home: () => goTo(0),
      End: () => goTo(pages.length - 1),
      Escape: close,
    };
    const action = actions[event.key];
    if (action) {
      event.preventDefault();
      action();
    }
  });

  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(layout, 150);
  });

  // The copy-request state of the file.
  let pollTimer = null;
  function drawShare(answer) {
    clearTimeout(pollTimer);
    pollTimer = null;
    const state = answer && answer.state;
    // A state drawn anew keeps the focus the old one had, so that a person
    // who asked hears the answer; one that has not changed stays as it is.
    const hadFocus = shareArea.contains(document.activeElement);
    const unchanged = state === 'pending' && shareArea.dataset.state === state;
    shareArea.dataset.state = state ?? '';
    if (!unchanged) clear(shareArea);
    if (state === 'not_requested') {
      const ask = button('Ask to keep a copy', async () => {
        clear(msg);
        try {
          drawShare(await api.viewShare(id, true));
        } catch (error) {
          show(msg, errorPanel(error));
        }
      });
      shareArea.append(ask);
    } else if (state === 'pending') {
      if (!unchanged) shareArea.append(small('Waiting for the sender to answer…'));
      pollTimer = setTimeout(async function poll() {
        try {
          drawShare(await api.viewShare(id, false));
        } catch {
          pollTimer = setTimeout(poll, SHARE_POLL_MS);
        }
      }, SHARE_POLL_MS);
    } else if (state === 'approved' || state === 'unrestricted') {
      shareArea.append(button('Save a copy', saveCopy, 'primary'));
    } else if (state === 'declined') {
      shareArea.append(small('The sender declined to let you keep a copy.'));
    } else if (state === 'forbidden') {
      shareArea.append(small("The sender doesn't allow copies."));
    }
    const shown = shareArea.firstElementChild;
    if (hadFocus && !unchanged && shown) (shown.matches('button') ? shown : asOutcome(shown, { role: 'status' })).focus();
  }

  async function saveCopy() {
    clear(msg);
    try {
      const saved = await api.viewSave(id);
      show(msg, panel('ok', ['Saved ', saved.name, ' to ', el('span', { class: 'mono' }, saved.path), '.'], [
        el('div', { class: 'actions' }, button(revealLabel(), () => api.reveal(saved.path).catch((error) => show(msg, errorPanel(error))), 'primary')),
      ], { role: 'status' }));
    } catch (error) {
      if (error.kind === 'denied' && error.deny_reason === 'already_opened') {
        show(msg, note("This was a one-time file and you've already viewed it, so it can't be saved now. Ask the sender to send it again with one-time turned off.", 'warn'));
      } else {
        show(msg, errorPanel(error));
      }
    }
  }

  layout();
  updateLabel();
  api.viewShare(id, false).then(drawShare, () => {});
  area.append(el('p', { class: 'small muted viewer-foot' },
    `Opened ${formatTime(Math.floor(Date.now() / 1000))}. Each page carries your email and the time. Closing this window ends the view.`));
}

start();
