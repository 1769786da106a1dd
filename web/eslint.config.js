import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

const frame = {
  group: ['**/shell', '**/shell/**'],
  message: 'The frame (src/shell) builds on this module, not the other way round.',
};
const frameFromView = {
  group: ['**/shell', '**/shell/**'],
  message:
    'Views never import the frame (src/shell): the frame shows views through its view table.',
};
const session = {
  group: ['**/session', '**/session/**', '**/chat/**'],
  message: 'Shared pieces must not depend on the session or on a view.',
};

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
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', ignoreRestSiblings: true },
      ],
    },
  },
  // Layers: src/bridge is the only door to the native core; the shared
  // pieces (ui, lib, state, services, navigation, backend) know nothing of
  // the session or the frame; the session and the views know nothing of
  // the frame (src/lint.test.ts plants violations to prove it).
  ...layer(['src/**/*.{ts,tsx}'], []),
  ...layer(['src/session/**/*.{ts,tsx}'], [frame]),
  ...layer(
    [
      'src/{chat,messaging,projects,skills,tools,admin,notifications,settings,outbox}/**/*.{ts,tsx}',
    ],
    [frameFromView],
  ),
  ...layer(
    ['src/{ui,lib,state,services,navigation,backend,crypto}/**/*.{ts,tsx}'],
    [frame, session],
  ),
);

function layer(files, extra) {
  return [
    {
      files,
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
              {
                group: ['**/bridge', '**/bridge/index'],
                importNames: ['invoke', 'listen', 'setIpc', 'ipc'],
                message: 'Use the typed wrappers of src/bridge/commands and src/bridge/desktop.',
              },
              ...extra,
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
  ];
}
