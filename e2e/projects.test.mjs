// Projects and skills in the real window: a project with a system prompt,
// a text file uploaded to it, a colleague picked from the account's
// members, a project team chat started with them whose AI answers get the
// project's prompt; the project edited, the colleague re-roled and removed,
// the file downloaded and deleted, archived (asked first) and unarchived; a
// project without a prompt whose chats get its files instead; a skill made
// active that shapes the next send, then edited; a built-in skill cloned.
// What the client sent is read from the devstack's recorded AI requests.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { App } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { pageHelpers } from './lib/page.mjs';

const CONTROL = 'http://127.0.0.1:8609';
const MARK = '00000000-0000-4000-8000-000000000002';
const ACME = '10000000-0000-4000-8000-00000000000a';

let app, exec, press, type, until, switchAccount, openTab, chooseFile;
let saveDir;

before(async () => {
  // Downloads are written here without a dialog.
  saveDir = mkdtempSync(join(tmpdir(), 'projects-saved-'));
  process.env.BRINDLECOT_SAVE_DIR = saveDir;
  app = await App.start();
  ({ exec, press, type, until, switchAccount, openTab, chooseFile } = pageHelpers(app));
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  // Whatever account an earlier journey left open: Mia works in Acme here.
  await switchAccount(ACME);
});

after(async () => {
  await app?.quit();
  await app?.stop();
});

const recorded = async () => (await fetch(`${CONTROL}/requests`)).json();
const clearRecorded = () => fetch(`${CONTROL}/requests`, { method: 'DELETE' });

const openView = (label) => press('nav[aria-label="Main"] button', label);
const text = () => exec(() => document.querySelector('main')?.textContent ?? '');
const shows = (what, snippet) => until(what, async () => (await text()).includes(snippet));
const choose = (css, value) =>
  until(`${value} in ${css}`, () =>
    exec(
      (css, value) => {
        const select = document.querySelector(css);
        if (!select || ![...select.options].some((o) => o.value === value)) return false;
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, value);
        select.dispatchEvent(new Event('change', { bubbles: true }));
        return true;
      },
      css,
      value,
    ),
  );
const members = () =>
  exec(() =>
    [...document.querySelectorAll('ul[aria-label="Project members"] li')].map((li) => ({
      id: li.dataset.member,
      text: li.textContent,
      role: li.querySelector('select')?.value ?? null,
    })),
  );
const confirm = (label) => press('[role="alertdialog"] button', label);

async function createProject(name, prompt) {
  await openView('Projects');
  await press('button', 'New project');
  await type('input[aria-label="Project name"]', name);
  if (prompt) await type('textarea[aria-label="System prompt (optional)"]', prompt);
  await press('form button', 'Create');
  await until(`the project "${name}" open`, () =>
    exec((name) => document.querySelector(`section[aria-label="${name}"] h2`)?.textContent === name, name),
  );
}

async function uploadFile(name, body) {
  await openTab('Files');
  await chooseFile('Project file', name, body, 'text/plain');
  await until(`"${name}" in the files`, () =>
    exec(
      (name) =>
        [...document.querySelectorAll('ul[aria-label="Project files"] li')].some((li) =>
          li.textContent.includes(name),
        ),
      name,
    ),
  );
}

/** Starts a project team chat with the ticked members; lands in the team chat view. */
async function startProjectChat(title) {
  await openTab('Chats');
  await press('button', 'Start team chat');
  await type('input[aria-label="Chat title"]', title);
  await press('button', 'Start');
  await until('the team chat view on the new chat', async () =>
    (await text()).includes(title) && (await exec(() => !!document.querySelector('aside[aria-label="Messaging"]'))),
  );
}

/** Opens `title` in the AI chat view, asks `question` and waits for the answer. */
async function askInAiChat(title, question) {
  await openView('AI Chat');
  await until(`"${title}" in the chat list`, () =>
    exec((title) => {
      const row = [...document.querySelectorAll('aside[aria-label="Chats"] li > button')].find((b) =>
        b.textContent.includes(title),
      );
      row?.click();
      return !!row;
    }, title),
  );
  // The account's providers are in and one is chosen.
  await until('a provider', () => exec(() => !!document.querySelector('select[aria-label="Provider"]')?.value));
  await clearRecorded();
  await type('textarea[aria-label="Message"]', question);
  await press('button', 'Send');
  await until('the answer', async () => (await recorded()).length > 0 && (await exec(() => !!document.querySelector('button[aria-label="Send"]'))));
  return (await recorded()).at(-1);
}

test('a project with a prompt, a file, a colleague and a team chat whose AI turns get the prompt', async () => {
  const prompt = 'You plan the Harbour release. Mention the tide table.';
  await createProject('Harbour release', prompt);
  assert.ok((await text()).includes('Active'));
  await uploadFile('tide-table.txt', 'High water 06:12, low water 12:30.');
  assert.match(await text(), /tide-table\.txt.*B · text\/plain · pass/);
  await app.screenshot('projects-files');

  await openTab('Members');
  await choose('select[aria-label="Member to add"]', MARK);
  await press('button', 'Invite Members');
  await until('Mark in the members, by name', async () =>
    (await members()).some((m) => m.id === MARK && m.text.includes('Mark Manager') && m.role === 'contributor'),
  );
  await app.screenshot('projects-members');

  // The checklist comes ticked with the project's members.
  await openTab('Chats');
  await press('button', 'Start team chat');
  await until('Mark ticked', () =>
    exec(() =>
      [...document.querySelectorAll('ul[aria-label="Chat members"] label')].some(
        (l) => l.textContent.includes('Mark Manager') && l.querySelector('input').checked,
      ),
    ),
  );
  await app.screenshot('projects-start-chat');
  await press('button', 'Cancel');
  await startProjectChat('Harbour planning');
  await app.screenshot('projects-chat-opened');

  const sent = await askInAiChat('Harbour planning', 'What should we check first?');
  assert.equal(sent.system, prompt);

  // Back in the project, its chat is listed; archiving keeps it listed.
  await openView('Projects');
  await until('the project list', () =>
    exec(() => [...document.querySelectorAll('ul[aria-label="Project list"] button')].some((b) => b.textContent.includes('Harbour release'))),
  );
  await press('ul[aria-label="Project list"] button', 'Harbour releaseActive');
  await openTab('Chats');
  await until('the chat in the project', () =>
    exec(() => document.querySelector('ul[aria-label="Project chats"]')?.textContent.includes('Harbour planning')),
  );
  await press('section header button', 'Archive');
  await confirm('Archive');
  await until('the project archived', () =>
    exec(
      () =>
        !![...document.querySelectorAll('ul[aria-label="Project list"] button')].find((b) =>
          b.textContent === 'Harbour releaseArchived',
        ) && ![...document.querySelectorAll('section button')].some((b) => b.textContent === 'Archive'),
    ),
  );
  await app.screenshot('projects-archived');
  await press('section header button', 'Unarchive');
  await until('the project active again', () =>
    exec(() => [...document.querySelectorAll('ul[aria-label="Project list"] button')].some((b) => b.textContent === 'Harbour releaseActive')),
  );
});

test('a project is edited, its colleague re-roled and removed, its file downloaded and deleted', async () => {
  await press('section header button', 'Edit');
  await until('the editor', () => exec(() => !!document.querySelector('[role="dialog"] textarea')));
  assert.equal(
    await exec(() => document.querySelector('[role="dialog"] textarea').value),
    'You plan the Harbour release. Mention the tide table.',
    'the editor starts from the stored prompt',
  );
  await type('[role="dialog"] textarea', 'You plan the Harbour release. Mention the pilot boats.');
  await exec(() => {
    const [name, description] = document.querySelectorAll('[role="dialog"] input');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    set.call(name, 'Harbour release 2');
    name.dispatchEvent(new Event('input', { bubbles: true }));
    set.call(description, 'Boats and tides');
    description.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await app.screenshot('projects-edit');
  await press('[role="dialog"] button', 'Save');
  await until('the new name and description', () =>
    exec(() => document.querySelector('section[aria-label="Harbour release 2"]')?.textContent.includes('Boats and tides')),
  );
  const [stored] = await rest(await tokenFor('mia.member@acme.example'),
    `desktop_projects?name=eq.Harbour%20release%202&select=system_prompt`);
  assert.equal(stored.system_prompt, 'You plan the Harbour release. Mention the pilot boats.');

  await openTab('Members');
  await choose(`select[aria-label="Role of Mark Manager"]`, 'viewer');
  await until('Mark a viewer', async () => (await members()).find((m) => m.id === MARK)?.role === 'viewer');
  await press('ul[aria-label="Project members"] button', 'Remove Mark Manager');
  await until('the question', () => exec(() => !!document.querySelector('[role="alertdialog"]')));
  await confirm('Remove');
  await until('Mark gone', async () => !(await members()).some((m) => m.id === MARK));

  await openTab('Files');
  await press('ul[aria-label="Project files"] button', 'Download tide-table.txt');
  await until('the download', () => exec(() => document.querySelector('main')?.textContent.includes('Saved to ')));
  assert.equal(readFileSync(join(saveDir, 'tide-table.txt'), 'utf8'), 'High water 06:12, low water 12:30.');
  await press('ul[aria-label="Project files"] button', 'Delete tide-table.txt');
  await confirm('Delete');
  await until('the file gone', () =>
    exec(() => !document.querySelector('ul[aria-label="Project files"]')?.textContent.includes('tide-table.txt')),
  );
  await app.screenshot('projects-file-deleted');
});

test('a project without a prompt gives its chats the text of its files', async () => {
  await createProject('Glossary');
  await uploadFile('terms.txt', 'A widget is a small blue part.');
  await startProjectChat('Glossary questions');
  const sent = await askInAiChat('Glossary questions', 'What is a widget?');
  assert.ok(sent.system?.includes('A widget is a small blue part.'), `the file context went with it: ${sent.system}`);
});

test('skills: a new skill made active shapes the next send; a built-in is cloned as a personal copy', async () => {
  await openView('Settings');
  await until('the skills', () => exec(() => !!document.querySelector('ul[aria-label="Skills"]')));
  // A member may not offer a skill to the whole account.
  await press('button', '+ New');
  await until('the editor', () => exec(() => !!document.querySelector('form[aria-label="Create Skill"]')));
  assert.ok(!(await text()).includes('tenant-wide'), 'no tenant-wide choice for a member');
  await type('form[aria-label="Create Skill"] input[required]', 'Haiku');
  await type('form[aria-label="Create Skill"] textarea', 'Answer in a haiku.');
  await app.screenshot('skills-editor');
  await press('button', 'Save');
  await until('the skill listed', () => exec(() => !!document.querySelector('li[data-skill="Haiku"]')));
  await exec(() => document.querySelector('li[data-skill="Haiku"] button').click());
  await until('the skill active', () => exec(() => document.querySelector('li[data-skill="Haiku"]').getAttribute('aria-current') === 'true'));

  await press('li[data-skill="Summarise"] button', 'Clone');
  await until('the copy', () => exec(() => !!document.querySelector('li[data-skill="Summarise (Copy)"]')));
  const copy = await exec(() => document.querySelector('li[data-skill="Summarise (Copy)"]').textContent);
  assert.match(copy, /Personal/);
  await app.screenshot('skills-list');

  const sent = await askInAiChat('Glossary questions', 'And a gadget?');
  assert.equal(sent.system, 'Answer in a haiku.');

  // Edited, the skill shapes the next send as it now reads.
  await openView('Settings');
  await press('li[data-skill="Haiku"] button', 'Edit Haiku');
  await until('the editor on the skill', () =>
    exec(() => document.querySelector('form[aria-label="Edit Skill"] textarea')?.value === 'Answer in a haiku.'),
  );
  await type('form[aria-label="Edit Skill"] textarea', 'Answer in a limerick.');
  await press('form[aria-label="Edit Skill"] button', 'Save');
  await until('the list back', () => exec(() => !!document.querySelector('li[data-skill="Haiku"]')));
  const edited = await askInAiChat('Glossary questions', 'And a sprocket?');
  assert.equal(edited.system, 'Answer in a limerick.');
});
