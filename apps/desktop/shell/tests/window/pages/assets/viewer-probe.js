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
  location.assign('/index.html');
  await new Promise((resolve) => setTimeout(resolve, 300));
  const stayed = location.pathname === '/viewer.html' ? 'stayed' : 'navigated';
  await bridge.invoke('view_info', { id: `${refusal} | ${stayed}` });
}

probe();
