// The main window of the lifecycle test: at each load it tells the test how
// it was loaded and does the step the test answers with.
const bridge = window.__TUQ_BRIDGE__;

// A password of 24 random letters, and its letters masked for the test.
function randomPassword() {
  const letters = crypto.getRandomValues(new Uint8Array(24));
  const password = Array.from(letters, (b) => String.fromCharCode(97 + (b % 26))).join('');
  return { password, masked: Array.from(password, (c) => c.charCodeAt(0) ^ 0x5a) };
}

// Runs a command with a secret typed now, known to the test only masked, so
// that the test can look for it in the program's memory once the command
// has answered.
async function typedSecret(what, run) {
  const { password, masked } = randomPassword();
  await bridge.invoke('lookup', { what, masked });
  let answered = false;
  try {
    answered = (await run(password)) !== undefined;
  } catch {
    answered = false;
  }
  await bridge.invoke('audit', { what, answered });
}

async function typedPassword() {
  await typedSecret('password', (password) => bridge.invoke('password_strength', { password, inputs: [] }));
  // A backup's password, through the native save dialog the test answers.
  await typedSecret('backup', (password) => bridge.invoke('save_backup', { password }));
}

// Rounds of a file dialog asked for by a key press on a button; once it is
// answered, at once, calls of every kind (on the main thread, with arguments
// read from the page's bytes, on a worker), then a report of the round.
function dialogRounds() {
  const button = document.createElement('button');
  button.textContent = 'Open a file';
  document.body.append(button);
  let round = 0;
  button.addEventListener('click', async () => {
    round += 1;
    const picked = await bridge.invoke('pick', { kind: 'artifact' }).catch(() => 'refused');
    const calls = await Promise.allSettled([
      bridge.invoke('state'),
      bridge.invoke('password_strength', { password: `round ${round} of the dialogs`, inputs: ['dialogs'] }),
      bridge.invoke('account'),
      bridge.invoke('state'),
    ]);
    button.focus();
    const refused = calls.filter((c) => c.status === 'rejected').map((c) => JSON.stringify(c.reason));
    await bridge.invoke('status', { round, picked, answered: refused.length === 0, refused });
  });
  button.focus();
  return bridge.invoke('status', { ready: true });
}

async function probe() {
  const step = await bridge.invoke('whoami', { search: window.location.search });
  document.getElementById('step').textContent = JSON.stringify(step);
  if (step === 'dialogs') {
    await dialogRounds();
  } else if (step === 'type-a-password') {
    await typedPassword();
  } else if (step && step.open) {
    // Answered once the open ends: here, when quitting stops it.
    const opening = bridge.invoke('open', { path: step.open, artifactId: step.artifactId, outputDir: step.output }).catch(() => {});
    // While the open runs, the test answers "restart" when the page is to ask
    // for the restart into an installed update, as its "Restart now" does.
    if (step.restart) {
      while ((await bridge.invoke('requests', {}).catch(() => null)) === 'restart') {
        await bridge.invoke('restart_for_update', {}).catch(() => {});
      }
    }
    await opening;
  }
}

probe();
