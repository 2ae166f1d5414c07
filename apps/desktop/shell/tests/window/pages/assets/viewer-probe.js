// Runs in a viewer window: a main-only command must be refused, and the page
// must not leave itself.
const bridge = window.__TUQ_BRIDGE__;

async function probe() {
  let refusal = 'no refusal';
  try {
    await bridge.invoke('state', {});
  } catch (error) {
    refusal = String(error);
  }
  const pixels = await bridge.invoke('view_page', { id: 1, page: 0, width: 2 });
  const bytes = pixels instanceof ArrayBuffer ? Array.from(new Uint8Array(pixels)).join(',') : typeof pixels;
  location.assign('/index.html');
  // The shell decides the navigation before it answers a later call (here a
  // refusal); the test fails any load it lets begin, whenever it comes.
  await bridge.invoke('state', {}).catch(() => {});
  const stayed = location.pathname === '/viewer.html' ? 'stayed' : 'navigated';
  await bridge.invoke('view_info', { id: `${refusal} | ${bytes} | ${stayed}` });
}

probe();
