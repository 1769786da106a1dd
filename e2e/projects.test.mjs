// Projects and skills in the real window: a project with a system prompt,
// a text file uploaded to it, a colleague invited, a project team chat
// started with them whose AI answers get the project's prompt; a project
// without a prompt whose chats get its files instead; a skill made active
// that shapes the next send; a built-in skill cloned. What the client sent
// is read from the devstack's recorded AI requests.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { App } from './lib/app.mjs';
import { pageHelpers } from './lib/page.mjs';

const CONTROL = 'http://127.0.0.1:8609';
const MARK = '00000000-0000-4000-8000-000000000002';
const ACME = '10000000-0000-4000-8000-00000000000a';

let app, exec, press, type, until, switchAccount, openTab, chooseFile;

before(async () => {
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
  await type('input[aria-label="User ID"]', MARK);
  await press('button', 'Invite Members');
  await until('Mark in the members', () =>
    exec((id) => document.querySelector('ul[aria-label="Project members"]')?.textContent.includes(`${id.slice(0, 12)}...contributor`), MARK),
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
  await press('button', 'Archive');
  await until('the project archived', () =>
    exec(
      () =>
        !![...document.querySelectorAll('ul[aria-label="Project list"] button')].find((b) =>
          b.textContent === 'Harbour releaseArchived',
        ) && ![...document.querySelectorAll('section button')].some((b) => b.textContent === 'Archive'),
    ),
  );
  await app.screenshot('projects-archived');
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
});
