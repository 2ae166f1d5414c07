import { callNativeCommand, el, listen, toUiError } from './components.js';

// Placeholder screen until the interface's screens exist: it shows the
// program's name and version as the shell reports them.
async function start() {
  const app = document.getElementById('app');
  const status = el('p', { class: 'muted' }, 'Starting…');
  app.append(
    el('main', { class: 'placeholder' },
      el('img', { class: 'placeholder-icon', src: '/favicon.svg', alt: '' }),
      el('h1', {}, 'Quillora'),
      status));
  try {
    const [name, version] = await Promise.all([
      callNativeCommand('plugin:app|name', {}),
      callNativeCommand('plugin:app|version', {}),
    ]);
    status.textContent = `${name} ${version} is running. The screens arrive in a later build.`;
    await listen('open-file', () => {
      status.textContent = 'A protected file was handed to the program.';
    });
  } catch (error) {
    status.textContent = toUiError(error).message;
  }
}

start();
