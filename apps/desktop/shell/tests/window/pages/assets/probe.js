// Runs in the main window: reports what the page could and could not do.
const bridge = window.__TUQ_BRIDGE__;
const results = [];

function note(name, pass) {
  results.push(name);
  const item = document.createElement('li');
  item.className = pass ? 'pass' : 'fail';
  item.textContent = name;
  document.getElementById('results').append(item);
}

async function probe() {
  try {
    const answer = await bridge.invoke('state', { probe: 42 });
    note(answer.echo.probe === 42 && answer.window === 'main' ? 'native-answer' : 'native-answer-wrong',
         answer.echo.probe === 42);
  } catch (error) {
    note('native-answer-failed:' + String(error), false);
  }
  note(window.inlineRan === undefined ? 'inline-blocked' : 'inline-ran', window.inlineRan === undefined);
  const opened = window.open('/index.html');
  note(opened === null ? 'new-window-refused' : 'new-window-opened', opened === null);
  try {
    await bridge.invoke('view_page', { id: 1, page: 0, width: 10 });
    note('view-page-allowed', false);
  } catch (error) {
    const refused = error === 'Command view_page not allowed by ACL';
    note(refused ? 'view-page-refused' : 'view-page-other:' + String(error), refused);
  }
  note(Object.isFrozen(Object.prototype) ? 'prototype-frozen' : 'prototype-open', Object.isFrozen(Object.prototype));
  // A dropped file would make the page go to its file: URL. The shell
  // decides a navigation before it answers a later call; the test fails any
  // load it lets begin, whenever it comes.
  location.assign('file:///etc/hostname');
  await bridge.invoke('state', {});
  const stayed = location.protocol === 'tuq:';
  note(stayed ? 'file-navigation-refused' : 'file-navigation-done', stayed);
  await bridge.listen('open-file', async (event) => {
    note(event.payload === null ? 'event-received' : 'event-payload-wrong', event.payload === null);
    await bridge.invoke('take_pending', {});
  });
  await listenForDrop();
  await bridge.invoke('status', { path: results.join(' ') });
}

// A drop on the window, taken as the program's page takes it: the shell's
// "drag-drop" event names the files, and the page stays where it is.
function listenForDrop() {
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => event.preventDefault());
  return bridge.listen('drag-drop', async ({ payload }) => {
    note('drop-received', true);
    // WebKit's default action for a dropped file would load it: after a
    // round trip through the shell, that navigation has been decided.
    await bridge.invoke('state', {});
    const page = location.protocol === 'tuq:' ? 'stayed' : 'navigated';
    await bridge.invoke('open_document', { event: payload, page });
  });
}

probe();
