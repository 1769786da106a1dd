// Notifications, desktop notifications and settings in the real window:
// the account's notifications (a new one arrives live, "View details" opens
// its place, a dismissal outlives a reload, "Clear All"); a colleague's
// mention and direct message raise desktop notifications on the session's
// notification service, under the preferences and the tray's mute switch;
// the theme changes from settings; signing out from settings ends on the
// sign-in screen.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { App, NotificationServer } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { pageHelpers } from './lib/page.mjs';

const CONTROL = 'http://127.0.0.1:8609';
const ACME = '10000000-0000-4000-8000-00000000000a';
const MIA = '00000000-0000-4000-8000-000000000003';
const OLIVIA = '00000000-0000-4000-8000-000000000001';

let app, server, exec, press, until, switchAccount, signOut;

before(async () => {
  // The service must be there when the frame asks whether it may notify.
  server = await NotificationServer.start();
  app = await App.start();
  ({ exec, press, until, switchAccount, signOut } = pageHelpers(app));
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await switchAccount(ACME);
});

after(async () => {
  await app?.quit();
  await app?.stop();
  await server?.stop();
});

const openView = (label) => press('nav[aria-label="Main"] button', label);
const text = () => exec(() => document.querySelector('main')?.textContent ?? '');
const shows = (what, snippet) => until(what, async () => (await text()).includes(snippet));
const gone = (what, snippet) => until(what, async () => !(await text()).includes(snippet));

async function addNotification(body) {
  const res = await fetch(`${CONTROL}/notifications`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(res.status, 201, await res.clone().text());
  return (await res.json()).id;
}

test('notifications arrive live, open their place, and stay dismissed after a reload', async () => {
  await openView('Notifications');
  await shows('the seeded notifications', 'Gateway latency above 2 s for 5 minutes');
  assert.ok(!(await text()).includes('Scheduled maintenance finished'), 'expired ones are not listed');
  assert.ok(await exec(() => !!document.querySelector('[data-testid="unread-notifications"]')));

  const id = await addNotification({
    account: 'acme',
    type: 'warning',
    body: 'Inspection blocked a prompt with a card number',
    link: 'com.brindlecot.desktop://settings?section=credentials',
  });
  await shows('the new notification, live', 'Inspection blocked a prompt with a card number');
  await app.screenshot('notifications');

  await until('View details', () =>
    exec((id) => {
      const link = [...document.querySelectorAll(`li[data-notification="${id}"] button`)].find(
        (b) => b.textContent === 'View details',
      );
      link?.click();
      return !!link;
    }, id),
  );
  await until('the settings view', () => exec(() => document.querySelector('main h1')?.textContent === 'Settings'));

  await openView('Notifications');
  await press(`li[data-notification="${id}"] button`, 'Dismiss');
  await gone('the dismissed notification', 'Inspection blocked a prompt');

  // A reload reads the list from the backend again.
  await exec(() => location.reload());
  await app.signIn();
  await openView('Notifications');
  await shows('the list after the reload', 'Gateway latency above 2 s for 5 minutes');
  assert.ok(!(await text()).includes('Inspection blocked a prompt'), 'the dismissal outlived the reload');

  // Clear All asks first, and can be taken back for a moment.
  await press('main button', 'Clear All');
  await until('the confirmation', () => exec(() => !!document.querySelector('[role="alertdialog"]')));
  await app.screenshot('notifications-clear-all');
  await press('[role="alertdialog"] button', 'Clear All');
  await shows('the empty list', 'No notifications.');
  await until('the undo offer', () =>
    exec(() => [...document.querySelectorAll('[role="status"] button')].some((b) => b.textContent === 'Undo')),
  );
  await press('[role="status"] button', 'Undo');
  await shows('the notifications back', 'Gateway latency above 2 s for 5 minutes');
  await press('main button', 'Clear All');
  await press('[role="alertdialog"] button', 'Clear All');
  await shows('the empty list', 'No notifications.');
  await until('no dot in the side bar', () =>
    exec(() => !document.querySelector('[data-testid="unread-notifications"]')),
  );
});

test('a mention and a direct message raise desktop notifications that name their sender and open their place, not while muted', async () => {
  const olivia = await tokenFor('olivia.owner@acme.example');
  const [chat] = await rest(olivia, 'desktop_chats', {
    method: 'POST',
    body: { account_id: ACME, owner_id: OLIVIA, title: 'Release plan', is_team_chat: true },
  });
  await rest(olivia, 'desktop_chat_members', {
    method: 'POST',
    body: [
      { chat_id: chat.id, user_id: OLIVIA, role: 'owner' },
      { chat_id: chat.id, user_id: MIA, role: 'member' },
    ],
  });
  const say = (plaintext) =>
    rest(olivia, 'desktop_messages', {
      method: 'POST',
      body: { chat_id: chat.id, sender_id: OLIVIA, role: 'user', content: { plaintext } },
    });
  const seen = (summary) => server.shown.filter((n) => n.summary === summary).length;

  const MENTION = 'Olivia Owner mentioned you';
  const MESSAGE = 'Message from Olivia Owner';
  await openView('Settings');
  await say('@mia.member can you check the release notes?');
  await until('the mention notification', async () => seen(MENTION) === 1);
  const mention = server.shown.at(-1);
  assert.deepEqual(mention, {
    id: mention.id,
    app: mention.app,
    summary: MENTION,
    body: 'in Release plan',
    sound: 'message-new-instant',
    actions: ['default'],
  });
  // A click opens the chat it is about.
  server.click(mention.id);
  await until('the team chat opened on "Release plan"', () =>
    exec(() => !!document.querySelector('aside[aria-label="Messaging"]') && document.querySelector('main')?.textContent.includes('can you check the release notes?')),
  );
  await app.screenshot('notification-clicked-mention');
  await openView('Settings');
  await say('no handle here, just @olivia.owner');

  // Muted from the tray: nothing, whatever the preferences say.
  await app.call('shell:automation_tray_item', { id: 'mute' });
  await until('the mute switch on', async () =>
    (await app.events('tray://muted')).at(-1)?.payload?.muted === true,
  );
  await say('@mia.member are you there?');
  await rest(olivia, 'desktop_direct_messages', {
    method: 'POST',
    body: { sender_id: OLIVIA, recipient_id: MIA, content: { plaintext: 'Quick question' } },
  });
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(seen(MENTION), 1, 'no notification while muted');
  assert.equal(seen(MESSAGE), 0, 'no notification while muted');

  // Unmuted, with direct messages set to silent: shown without a sound.
  await app.call('shell:automation_tray_item', { id: 'mute' });
  await until('the mute switch off', async () =>
    (await app.events('tray://muted')).at(-1)?.payload?.muted === false,
  );
  await openView('Notifications');
  await press('header button', 'Preferences');
  await until('the preferences', () => exec(() => !!document.querySelector('select[aria-label="Direct messages"]')));
  await exec(() => {
    const select = document.querySelector('select[aria-label="Direct messages"]');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, 'silent');
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await app.screenshot('notification-preferences');
  await press('aside button', 'Save preferences');
  await until('the saved row', async () => {
    const mia = await tokenFor('mia.member@acme.example');
    const rows = await rest(mia, 'desktop_notification_prefs?select=type,silent&type=eq.direct_message');
    return rows[0]?.silent === true;
  });
  await rest(olivia, 'desktop_direct_messages', {
    method: 'POST',
    body: { sender_id: OLIVIA, recipient_id: MIA, content: { plaintext: 'Another question' } },
  });
  await until('the direct-message notification', async () => seen(MESSAGE) === 1);
  const message = server.shown.at(-1);
  assert.equal(message.body, 'You have a new direct message');
  assert.equal(message.sound, '', 'silent: no sound');
  server.click(message.id);
  await until('the conversation with Olivia opened', () =>
    exec(() => document.querySelector('main')?.textContent.includes('Another question')),
  );
  await app.screenshot('notification-clicked-message');
});

test('settings: the theme changes, and signing out ends on the sign-in screen', async () => {
  await openView('Settings');
  await shows('the settings', 'Keyboard shortcuts');
  assert.match(await text(), /mia\.member@acme\.example/);
  // The version comes from the program once the section has asked it.
  await until('the version', async () => /Brindlecot Desktop v\d+\.\d+\.\d+/.test(await text()));
  await press('[role="radio"]', 'Dark');
  await until('the dark theme', () => exec(() => document.documentElement.classList.contains('dark')));
  await app.screenshot('settings-dark');
  await press('[role="radio"]', 'System');
  await until('the system theme', () => exec(() => !document.documentElement.classList.contains('dark')));

  await signOut();
  await app.screenshot('signed-out');
});
