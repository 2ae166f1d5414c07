import { el } from './components.js';

// Placeholder until the viewer page exists.
document.getElementById('viewer').append(el('p', { class: 'muted' }, 'View only'));
