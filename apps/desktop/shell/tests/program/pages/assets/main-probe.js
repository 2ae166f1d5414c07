// The main window of the program under test: calls commands the way the
// interface does and reports what came back through a command the test binds.
const bridge = window.__TUQ_BRIDGE__;
const lines = [];

function note(text) {
  lines.push(text);
  const item = document.createElement('li');
  item.textContent = text;
  document.getElementById('results').append(item);
}

async function attempt(cmd, args) {
  try {
    return { ok: await bridge.invoke(cmd, args) };
  } catch (error) {
    return { err: error };
  }
}

async function probe() {
  const progress = [];
  await bridge.listen('open-progress', (event) => progress.push(event.payload.step + ':' + event.payload.index));
  // As the interface does: take the queue, check its last file and view
  // the file that check showed.
  await bridge.listen('open-file', async () => {
    const taken = await attempt('take_pending', {});
    note('take_pending ' + JSON.stringify(taken));
    await bridge.invoke('account', { taken: taken.ok });
    const path = taken.ok[taken.ok.length - 1];
    const checked = await attempt('status', { path });
    progress.length = 0;
    const opened = await attempt('view_open', { path, artifactId: checked.ok?.artifact_id ?? null });
    note('view_open of the forwarded file ' + JSON.stringify(opened));
    await bridge.invoke('requests', { opened, progress });
  });

  const state = await attempt('state', {});
  note('state configured=' + state.ok.configured + ' personal=' + state.ok.personal + ' view_supported=' + state.ok.view_supported);
  const strength = await attempt('password_strength', { password: 'plum-orbit-canyon-47', inputs: ['ana'] });
  note('password_strength ok=' + strength.ok.ok);
  const missing = await attempt('password_strength', { password: 'x' });
  note('missing ' + missing.err);
  const pending = await attempt('take_pending', {});
  note('take_pending at start ' + JSON.stringify(pending.ok));
  const viewed = await attempt('view_open', { path: '/nonexistent/folder/report.tuq', artifactId: '00'.repeat(16) });
  note('view_open ' + (viewed.err ? viewed.err.kind : 'ok'));
  note('progress ' + progress.join(','));
  // Two animation frames: the notes have gone to the window before the
  // report, after which the test takes its picture.
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await bridge.invoke('whoami', {
    state: state.ok,
    strength: strength.ok,
    missing: missing.err,
    pending: pending.ok,
    viewed: viewed.err,
    progress: progress.slice(),
  });
}

probe();
