// What both send screens use: the file or folder picker, the choice of when
// a file stops opening, and the panel of a send refused for a file already there.
import {
  api, asSentence, baseName, button, choiceField, chosenOf, el, errorPanel, field, folderOf, input as textInput, note,
  replaceContent, show, showChosen, shownName, toUiError,
} from '../components.js';
import { focusOn, nowSeconds } from './common.js';

const TEXT = {
  yes: 'Yes',
  no: 'No',
  chooseFile: 'Choose file…',
  chooseFolder: 'Choose folder…',
  chooseAnotherFolder: 'Choose another folder…',
  shorterName: 'A shorter name',
  sendUnderName: 'Send under this name',
  selected: (name) => `Selected: ${name}`,
};

export const expiryChoice = (choices, defaultIndex) => choiceField(choices.map(([label], i) => [i, label]), defaultIndex);
export const expiryFrom = (choices, choice) => {
  const seconds = choices[chosenOf(choice)]?.[1] ?? null;
  return seconds === null ? null : nowSeconds() + seconds;
};
export const yesNo = (flag) => (flag ? TEXT.yes : TEXT.no);

// A file or folder chosen by the picker or dropped: one whose name a
// protected file can't hold is refused at once, saying why, and not taken
// (`onRefused` lets go of any earlier choice). What a button chose is said
// from that button (`showChosen`); a dropped file, chosen from nowhere on
// the page, takes the focus itself.
export function inputPicker(onChosen, onRefused) {
  const chosen = el('div', {});
  let chooser = null;
  const tell = (...shown) => {
    if (chooser?.isConnected) {
      showChosen(chooser, chosen, ...shown);
      return;
    }
    replaceContent(chosen, ...shown);
    focusOn(shown[0], shown.length > 1 ? shown.slice(1) : null);
  };
  const accept = async (path, from = null) => {
    chooser = from;
    let answer = null;
    try {
      answer = await api.inputCheck(path);
    } catch {
      // The send itself checks again and says what it finds.
    }
    if (answer && !answer.ok && answer.reason) {
      tell(note(asSentence(answer.reason), 'warn'));
      onRefused();
      return;
    }
    onChosen(path);
  };
  const pickWith = (kind) => async (event) => {
    const from = event?.currentTarget ?? null;
    let path;
    try {
      path = await api.pick(kind);
    } catch {
      return;
    }
    if (path) await accept(path, from);
  };
  const buttons = [button(TEXT.chooseFile, pickWith('send_file'), 'primary'), button(TEXT.chooseFolder, pickWith('send_folder'))];
  // The chosen file's name is said, with its path, unless it is only shown
  // again as it was chosen before (`focus` false).
  const showChosenPath = (path, { focus = true } = {}) => {
    const where = el('div', { class: 'small mono muted' }, shownName(path));
    const named = note(TEXT.selected(shownName(baseName(path))), 'ok');
    if (focus) tell(named, where);
    else replaceContent(chosen, named, where);
  };
  return { chosen, buttons, showChosen: showChosenPath, accept };
}

// The most bytes most disks take in one name.
const NAME_MAX_BYTES = 255;

// The name cut short before its extension to what such a disk takes.
export function shortenedName(name) {
  const dot = name.lastIndexOf('.');
  const extension = dot > 0 ? name.slice(dot) : '';
  const stem = [...(dot > 0 ? name.slice(0, dot) : name)];
  const bytes = (text) => new TextEncoder().encode(text).length;
  while (stem.length > 1 && bytes(stem.join('') + extension) > NAME_MAX_BYTES) stem.pop();
  return stem.join('') + extension;
}

const joinPath = (folder, name) => (/[\\/]$/.test(folder) ? folder + name : `${folder}/${name}`);

// A button that asks for another folder and sends again there under `name()`.
function anotherFolderButton(name, again, kind = 'primary') {
  return button(TEXT.chooseAnotherFolder, async () => {
    let folder;
    try {
      folder = await api.pick('send_output_dir');
    } catch {
      return;
    }
    if (!folder) return;
    again(joinPath(folder, name()));
  }, kind);
}

// A send that would otherwise end at its error: a protected file already
// there is sent again into another folder, under the name it was refused
// with; a name too long for the disk is sent again under a shorter name the
// person may change, in the same folder or another. The panel is then no
// longer true: while the send runs again, `busyText` stands in its place.
export function sendErrorPanel(error, input, again, busyText) {
  const e = toUiError(error);
  let shown = null;
  const rerun = (path) => {
    if (shown?.parentElement) show(shown.parentElement, note(busyText));
    again(path);
  };
  if (e.kind === 'output_exists') {
    const name = () => (e.path ? baseName(e.path) : `${baseName(input)}.tuq`);
    shown = errorPanel(e, [anotherFolderButton(name, rerun)]);
    return shown;
  }
  if (e.kind === 'io' && e.io === 'name_too_long' && e.place) {
    const shorter = textInput({ value: shortenedName(baseName(e.place)) });
    const name = () => shorter.value.trim();
    const here = button(TEXT.sendUnderName, () => {
      if (name()) rerun(joinPath(folderOf(e.place), name()));
    }, 'primary');
    const other = anotherFolderButton(name, (path) => {
      if (name()) rerun(path);
    }, 'secondary');
    shown = errorPanel(e, [field(TEXT.shorterName, shorter), here, other]);
    return shown;
  }
  return errorPanel(e);
}
