// The outbox as a user sees it: with the AI data plane failing, queued rows
// show in the status bar's pill and the queue viewer, retry, and go once the
// data plane is back; a failed row can be cancelled.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { App } from "./lib/app.mjs";
import { waitFor } from "./lib/webdriver.mjs";

const CONTROL = "http://127.0.0.1:8609";
let app;

async function fault(body) {
  const res = await fetch(`${CONTROL}/faults`, {
    method: body ? "POST" : "DELETE",
    headers: { "Content-Type": "application/json" },
    body: body ? JSON.stringify(body) : undefined,
  });
  assert.equal(res.status, 200, await res.text());
}

before(async () => {
  app = await App.start();
});

after(async () => {
  await fault(null).catch(() => undefined);
  await app?.quit();
  await app?.stop();
});

const text = (css) =>
  app.session.execute(
    (css) => document.querySelector(css)?.textContent ?? null,
    css,
  );
const pill = () =>
  app.session.execute(
    () =>
      [...document.querySelectorAll("footer button")].find((b) =>
        b.textContent.startsWith("Queue · "),
      )?.textContent ?? null,
  );
const clickText = (scope, label) =>
  app.session.execute(
    (scope, label) => {
      const button = [...document.querySelectorAll(`${scope} button`)].find(
        (b) => b.textContent === label && !b.disabled,
      );
      button?.click();
      return !!button;
    },
    scope,
    label,
  );

async function enqueue(accountId, conversation, n) {
  const answer = await app.call("bda_outbox_enqueue", {
    args: {
      channel: "ai",
      conversation_id: conversation,
      account_id: accountId,
      payload: {
        model: "demo",
        max_tokens: 64,
        messages: [{ role: "user", content: `question ${n}` }],
      },
    },
  });
  assert.ok(answer.ok, JSON.stringify(answer.error));
  return answer.result.id;
}

async function eventFor(name, id) {
  return waitFor(
    async () => (await app.events(name)).find((e) => e.payload.id === id),
    {
      what: `${name} for ${id}`,
      timeout: 20000,
    },
  );
}

test("queued rows show, retry, are delivered, and a failed row can be cancelled", async () => {
  const stored = await app.call("shell:store_get", {
    store: "ui-store",
    key: "ui-store",
  });
  const accountId = stored.result?.state?.activeAccountId;
  assert.ok(accountId, "an active account");
  // The first-run checklist is not part of this journey.
  await app.session.execute(() =>
    document.querySelector('button[aria-label="Close onboarding"]')?.click(),
  );

  // A request the data plane refuses fails for good.
  await fault({ service: "data-plane", mode: "status", status: 400 });
  const refused = await enqueue(accountId, "e2e-conversation-refused", 0);
  await eventFor("outbox://failed", refused);
  await waitFor(async () => (await pill()) === "Queue · 1", {
    what: "the pill to count the failed row",
  });

  // While the data plane is down, two more wait and retry.
  await fault({ service: "data-plane", mode: "status", status: 503 });
  const waiting = [
    await enqueue(accountId, "e2e-conversation-waiting-0123456789-abcdef", 1),
    await enqueue(accountId, "e2e-conversation-waiting-0123456789-abcdef", 2),
  ];
  await waitFor(async () => (await pill()) === "Queue · 3", {
    what: "the pill to count three rows",
  });
  const retrying = await eventFor("outbox://retrying", waiting[0]);
  assert.equal(retrying.payload.attempt, 1);
  await app.screenshot("outbox-status-bar");

  await app.session.execute(() =>
    document.querySelector('button[aria-label="Status panel"]').click(),
  );
  await waitFor(() => text('[role="dialog"][aria-label="Status panel"]'), {
    what: "the status panel",
  });
  await waitFor(
    async () =>
      (await text('[role="dialog"][aria-label="Status panel"]')).includes(
        "Failed1",
      ),
    {
      what: "the panel to count the failed row",
    },
  );
  await app.screenshot("outbox-status-panel");
  await app.session.execute(() =>
    document.dispatchEvent(
      new KeyboardEvent("keydown", { key: "Escape", bubbles: true }),
    ),
  );
  await waitFor(
    async () => !(await text('[role="dialog"][aria-label="Status panel"]')),
    { what: "the panel to close" },
  );

  await app.session.execute(() =>
    [...document.querySelectorAll("footer button")]
      .find((b) => b.textContent.startsWith("Queue · "))
      .click(),
  );
  const viewer = 'aside[aria-label="Outbox queue"]';
  await waitFor(
    async () => (await text(viewer))?.includes("3 total · 3 shown"),
    { what: "the queue viewer" },
  );
  const groups = await app.session.execute(
    (viewer) =>
      [...document.querySelectorAll(`${viewer} h3`)].map((h) => h.textContent),
    viewer,
  );
  assert.deepEqual(groups, [
    "e2e-conversation-waiting-0123456789-… · 2",
    "e2e-conversation-refused · 1",
  ]);
  assert.ok(
    (await text(viewer)).includes("http_400"),
    "the failed row shows its error",
  );
  await waitFor(
    async () => (await text(viewer)).includes("retryable upstream failure"),
    {
      what: "a retried row to show its last error",
    },
  );
  await app.screenshot("outbox-queue-viewer");

  // The data plane is back: the waiting rows go, the failed one stays.
  await fault(null);
  for (const id of waiting) await eventFor("outbox://delivered", id);
  await waitFor(async () => (await pill()) === "Queue · 1", {
    what: "the pill to drop to the failed row",
  });
  await waitFor(
    async () => (await text(viewer))?.includes("1 total · 1 shown"),
    { what: "the viewer to reload" },
  );

  assert.ok(
    await clickText(viewer, "Cancel"),
    "the failed row can be cancelled",
  );
  await waitFor(async () => (await text(viewer))?.includes("Queue is empty."), {
    what: "an empty queue",
  });
  assert.equal(await pill(), null);
  await app.screenshot("outbox-queue-empty");
  await app.session.execute(() =>
    document.querySelector('button[aria-label="Close queue viewer"]').click(),
  );
  await waitFor(async () => (await text(viewer)) === null, {
    what: "the viewer to close",
  });
});
