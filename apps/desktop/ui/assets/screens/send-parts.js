// What both send screens use: the file or folder picker, the choice of when
// a file stops opening, and the panel of a send refused for a file already there.
import {
  api, baseName, button, clear, el, errorPanel, note, replaceContent, revealLabel, select, show, toUiError,
} from '../components.js';
import { focusOn, nowSeconds } from './common.js';

const TEXT = {
  yes: 'Yes',
  no: 'No',
  chooseFile: 'Choose file…',
  chooseFolder: 'Choose folder…',
  chooseAnotherFolder: 'Choose another folder…',
  selected: (name) => `Selected: ${name}`,
};

export const expirySelect = (choices, defaultIndex) => select(choices.map(([label], i) => [i, label]), defaultIndex);
export const expiryFrom = (choices, selectNode) => {
  const seconds = choices[Number(selectNode.value)]?.[1] ?? null;
  return seconds === null ? null : nowSeconds() + seconds;
};
export const yesNo = (flag) => (flag ? TEXT.yes : TEXT.no);

// The sent file shown in its folder: the first action of a finished send; a
// failure is shown in `area`.
export function revealSentButton(path, area) {
  return button(revealLabel(), async () => {
    clear(area);
    try {
      await api.reveal(path);
    } catch (error) {
      show(area, errorPanel(error));
    }
  }, 'primary');
}

export function inputPicker(onChosen) {
  const chosen = el('div', {});
  const pickWith = (kind) => async () => {
    let path;
    try {
      path = await api.pick(kind);
    } catch {
      return;
    }
    if (path) onChosen(path);
  };
  const buttons = [button(TEXT.chooseFile, pickWith('send_file'), 'primary'), button(TEXT.chooseFolder, pickWith('send_folder'))];
  // The chosen file's name is said: the focus goes to it, with its path.
  const showChosen = (path) => {
    const where = el('div', { class: 'small mono muted' }, path);
    const named = note(TEXT.selected(baseName(path)), 'ok');
    replaceContent(chosen, named, where);
    focusOn(named, [where]);
  };
  return { chosen, buttons, showChosen };
}

// A send whose protected file already exists would otherwise end there: the
// panel offers another folder, and the same send runs again with the file, under
// the name it was refused with, in that folder. The panel is then no longer
// true: while the send runs again, `busyText` stands in its place.
export function sendErrorPanel(error, input, again, busyText) {
  const e = toUiError(error);
  if (e.kind !== 'output_exists') return errorPanel(e);
  const other = button(TEXT.chooseAnotherFolder, async () => {
    let folder;
    try {
      folder = await api.pick('send_output_dir');
    } catch {
      return;
    }
    if (!folder) return;
    const name = e.path ? baseName(e.path) : `${baseName(input)}.tuq`;
    if (shown.parentElement) show(shown.parentElement, note(busyText));
    again(/[\\/]$/.test(folder) ? folder + name : `${folder}/${name}`);
  }, 'primary');
  const shown = errorPanel(e, [other]);
  return shown;
}
