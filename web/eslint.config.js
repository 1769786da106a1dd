import js from '@eslint/js';
import importX from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// The floors of the web client, from the top: the frame (src/shell), the
// views of the view table, the app-wide features the frame and several
// views use, the session, the data layer, and the shared base. A module
// imports only from its own floor or below; a view imports no other view,
// and the frame reaches views only through its view table
// (src/shell/views.tsx). src/lint.test.ts plants violations to prove it.
const VIEWS = [
  'chat',
  'messaging',
  'projects',
  'tools',
  'admin',
  'notifications',
  'settings',
  'palette',
];
const FEATURES = ['live', 'mcp', 'outbox'];
const BASE = [
  'ui',
  'lib',
  'state',
  'services',
  'navigation',
  'backend',
  'crypto',
  'bridge',
  'config.ts',
];
const dir = (name) => `./src/${name}`;
const zone = (targets, froms, message, except = []) =>
  targets.map((target) => ({
    target: dir(target),
    from: froms.filter((f) => f !== target).map(dir),
    except,
    message,
  }));
const upward = (floor) => `${floor} builds on this module, not the other way round.`;
const ZONES = [
  ...VIEWS.flatMap((view) =>
    zone(
      [view],
      VIEWS,
      'A view imports no other view: what two views share belongs in src/data or an app-wide feature.',
    ),
  ),
  ...zone(VIEWS, ['shell'], 'Views never import the frame (src/shell).'),
  ...zone(FEATURES, [...VIEWS, 'shell'], upward('A view or the frame')),
  ...zone(['session'], [...FEATURES, ...VIEWS, 'shell'], upward('A view, a feature or the frame')),
  ...zone(['data'], ['session', ...FEATURES, ...VIEWS, 'shell'], upward('The session and above')),
  ...zone(
    BASE,
    ['data', 'session', ...FEATURES, ...VIEWS, 'shell'],
    upward('The data layer and above'),
  ),
  {
    target: './src/ui',
    from: ['./src/bridge'],
    except: [],
    message: 'Kit components never call the native side: they take handlers as props.',
  },
  {
    target: './src/shell',
    from: VIEWS.map(dir),
    except: [],
    message: 'The frame shows views only through its view table (src/shell/views.tsx).',
  },
];

// Syntax a file may not use. ESLint keeps one list per rule, so a later
// block that adds a selector repeats the earlier ones it still wants.
const INLINE_QUERY_KEY = {
  selector: "Property[key.name='queryKey'] > ArrayExpression",
  message: 'Build query keys with a factory of src/data (chatKeys, accountKeys, …).',
};
const INLINE_QUERY = {
  selector: 'CallExpression[callee.name=/^use(Suspense)?Query$/] > ObjectExpression.arguments',
  message:
    'Read through a queryOptions factory (chatsQuery(…), skillsQuery(…), …), not an inline query.',
};
const RAW_ELEMENT = {
  selector: 'JSXOpeningElement[name.name=/^(button|select|input|textarea)$/]',
  message:
    'Use the kit (Button, IconButton, Input, Select, TextArea, Checkbox, FileInput from src/ui) instead of a raw element.',
};
const TRANSLATE = "Texts come from the translation table: t('namespace.key') (src/ui/i18n.ts).";
const TYPED_TEXT = [
  { selector: 'JSXText[value=/[A-Za-z]{2}/]', message: TRANSLATE },
  {
    selector:
      'JSXAttribute[name.name=/^(title|aria-label|placeholder|label|description|confirmLabel)$/] > Literal[value=/[A-Za-z]{2}/]',
    message: TRANSLATE,
  },
];
const syntaxRule = (files, ignores, restricted) => ({
  files,
  ignores,
  rules: { 'no-restricted-syntax': ['error', ...restricted] },
});

export default tseslint.config(
  { ignores: ['dist', 'node_modules'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: {
      globals: globals.browser,
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      // A promise is awaited, handled, or marked as deliberately left with `void`.
      '@typescript-eslint/no-floating-promises': 'error',
      '@typescript-eslint/no-misused-promises': 'error',
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', ignoreRestSiblings: true },
      ],
    },
  },
  // src/bridge is the only door to the native core.
  ...layer(['src/**/*.{ts,tsx}'], []),
  {
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/**/*.test.{ts,tsx}', 'src/shell/views.tsx'],
    plugins: { 'import-x': importX },
    settings: { 'import-x/resolver': { typescript: true, node: true } },
    rules: {
      'import-x/no-restricted-paths': ['error', { zones: ZONES }],
      'import-x/no-cycle': ['error', { ignoreExternal: true }],
    },
  },
  // Query keys come from the data layer's factories (src/data/keys.ts and
  // each domain's), so invalidation always names what reads use.
  syntaxRule(['src/**/*.{ts,tsx}'], ['src/**/*.test.{ts,tsx}'], [INLINE_QUERY_KEY, INLINE_QUERY]),
  // Buttons, fields and selects come from the kit (src/ui), in its looks.
  syntaxRule(
    ['src/**/*.tsx'],
    ['src/ui/**', 'src/**/*.test.tsx'],
    [INLINE_QUERY_KEY, INLINE_QUERY, RAW_ELEMENT],
  ),
  // Texts a person reads come from the translation table (src/ui/i18n.ts);
  // the kit's own preview page (devtools) shows sample content.
  syntaxRule(
    ['src/**/*.tsx'],
    ['src/ui/**', 'src/**/*.test.tsx', 'src/devtools.tsx'],
    [INLINE_QUERY_KEY, INLINE_QUERY, RAW_ELEMENT, ...TYPED_TEXT],
  ),
  {
    // The view table is the frame's one door to the views.
    files: ['src/shell/views.tsx'],
    plugins: { 'import-x': importX },
    settings: { 'import-x/resolver': { typescript: true, node: true } },
    rules: {
      'import-x/no-restricted-paths': [
        'error',
        { zones: ZONES.filter((z) => z.target !== './src/shell') },
      ],
    },
  },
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
