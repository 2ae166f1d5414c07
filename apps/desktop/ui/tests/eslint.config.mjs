// The interface's lint: the pages run as modules in the system web view,
// the tests as modules in Node. Run from apps/desktop/ui with
// `tests/node_modules/.bin/eslint --config tests/eslint.config.mjs .`
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['tests/node_modules/**'] },
  js.configs.recommended,
  {
    files: ['assets/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.browser },
    // A screen is small functions over one record of its state, not one
    // closure that holds every state it passes through: a function counts
    // the functions inside it.
    rules: {
      complexity: ['error', 15],
      'max-lines-per-function': ['error', { max: 90, skipBlankLines: true, skipComments: true }],
    },
  },
  {
    files: ['tests/**/*.mjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
  },
  {
    rules: {
      'no-unused-vars': ['error', { argsIgnorePattern: '^_', caughtErrors: 'none' }],
      eqeqeq: ['error', 'always'],
      'prefer-const': 'error',
      'no-var': 'error',
    },
  },
];
