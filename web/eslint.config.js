import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist', 'node_modules'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: globals.browser },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
    },
  },
  {
    // Only src/bridge talks to the native core.
    files: ['src/**/*.{ts,tsx}'],
    // Tests may install the in-memory bridge.
    ignores: ['src/bridge/**', 'src/**/*.test.{ts,tsx}'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              group: ['**/bridge/ipc', '**/bridge/channel', '**/bridge/fake'],
              message: 'Use the typed functions exported by src/bridge instead.',
            },
          ],
        },
      ],
      'no-restricted-properties': [
        'error',
        {
          object: 'window',
          property: '__BRINDLECOT_NATIVE__',
          message: 'Only src/bridge may reach the native core.',
        },
        {
          object: 'window',
          property: '__BRINDLECOT_EARLY__',
          message: 'Only src/bridge may reach the native core.',
        },
        {
          object: 'window',
          property: '__BRINDLECOT_IPC__',
          message: 'Only src/bridge may reach the native core.',
        },
      ],
    },
  },
);
