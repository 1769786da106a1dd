import { QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { setIpc } from '../bridge';
import type { OutboxListRow } from '../bridge/commands';
import { CommandError, createFakeBridge, type FakeBridge } from '../bridge/fake';
import { useNavigation } from '../navigation/store';
import { createQueryClient } from '../state/queryClient';
import { TooltipProvider } from '../ui/Tooltip';
import { DeliveryMark, OwnBubble } from './DeliveryMark';
import { OUTSIDE_PROVIDER, OutboxEventsProvider, useOutboxEvents } from './OutboxEventsProvider';
import { StatusBar } from './StatusBar';

let bridge: FakeBridge;
let rows: OutboxListRow[];

const row = (patch: Partial<OutboxListRow>): OutboxListRow => ({
  id: 'r1',
  channel: 'ai',
  conversation_id: 'conv-1',
  account_id: 'acc',
  state: 'pending',
  attempts: 0,
  enqueued_at: Date.now() - 2900,
  not_before: 0,
  expires_at: 0,
  last_error: null,
  ...patch,
});

beforeEach(() => {
  bridge = createFakeBridge();
  setIpc(bridge.ipc);
  rows = [];
  bridge.handle('bda_outbox_list', (args) => {
    const a = args.args as { states?: string[] };
    const picked = a.states ? rows.filter((r) => a.states!.includes(r.state)) : rows;
    return { rows: picked, total: picked.length };
  });
  bridge.handle('bda_connection_state', () => {
    throw new CommandError({ kind: 'Disabled', detail: 'outbox is disabled' });
  });
  bridge.handle('bda_outbox_status', () => ({ pending: 2, in_flight: 0, failed_terminal: 1 }));
  bridge.handle('shell:app_info', () => ({
    name: 'Brindlecot',
    version: '1.9.7',
    identifier: 'x',
  }));
  bridge.handle('bda_outbox_cancel', (args) => {
    rows = rows.filter((r) => r.id !== (args.args as { id: string }).id);
    return null;
  });
  bridge.handle('bda_outbox_retry_terminal', () => null);
});

afterEach(cleanup);

const settle = () => act(() => new Promise((r) => setTimeout(r, 10)));

function Wrap({ children }: { children: ReactNode }) {
  return (
    <QueryClientProvider client={createQueryClient()}>
      <TooltipProvider>
        <OutboxEventsProvider>{children}</OutboxEventsProvider>
      </TooltipProvider>
    </QueryClientProvider>
  );
}

const pill = () => screen.queryByText(/^Queue · /)?.textContent ?? null;

describe('outbox events provider', () => {
  it('refuses to be used outside its provider', () => {
    function Reader() {
      useOutboxEvents();
      return null;
    }
    expect(() => render(<Reader />)).toThrow(OUTSIDE_PROVIDER);
  });
});

describe('status bar', () => {
  it('reads offline without events when the state read fails, then follows events', async () => {
    render(
      <Wrap>
        <StatusBar email="mia@acme.example" />
      </Wrap>,
    );
    await settle();
    expect(screen.getByLabelText('AI · Offline')).toBeTruthy();
    expect(screen.getByLabelText('IM · Offline')).toBeTruthy();
    expect(screen.getByText('mia@acme.example')).toBeTruthy();
    act(() => bridge.emit('outbox://connection', { channel: 'ai', state: 'online' }));
    act(() => bridge.emit('outbox://connection', { channel: 'im', state: 'connecting' }));
    expect(screen.getByLabelText('AI · Online')).toBeTruthy();
    expect(screen.getByLabelText('IM · Connecting')).toBeTruthy();
  });

  it('counts rows waiting from an earlier run and every queued, failed or expired row', async () => {
    rows = [row({ id: 'old' })];
    render(
      <Wrap>
        <StatusBar email="" />
      </Wrap>,
    );
    await settle();
    expect(pill()).toBe('Queue · 1');
    act(() => bridge.emit('outbox://enqueued', { id: 'n1', channel: 'chat' }));
    act(() =>
      bridge.emit('outbox://failed', { id: 'n2', channel: 'im', reason: 'r', last_error: 'e' }),
    );
    expect(pill()).toBe('Queue · 3');
    act(() => bridge.emit('outbox://delivered', { id: 'old', channel: 'ai' }));
    act(() => bridge.emit('outbox://delivered', { id: 'n1', channel: 'chat' }));
    act(() => bridge.emit('outbox://delivered', { id: 'n2', channel: 'im' }));
    expect(pill()).toBeNull();
  });

  it('opens the status panel with its reads and navigates from it', async () => {
    render(
      <Wrap>
        <StatusBar email="mia@acme.example" />
      </Wrap>,
    );
    await settle();
    fireEvent.click(screen.getByLabelText('Status panel'));
    await settle();
    const panel = screen.getByRole('dialog', { name: 'Status panel' });
    expect(within(panel).getByText('AI channel: offline')).toBeTruthy();
    expect(within(panel).getByText('Brindlecot v1.9.7')).toBeTruthy();
    expect(within(panel).getByText('Pending')).toBeTruthy();
    expect(within(panel).queryByText('Sending')).toBeNull();
    expect(within(panel).getByText('Failed')).toBeTruthy();
    fireEvent.click(within(panel).getByText('Audit Log'));
    expect(useNavigation.getState().view).toBe('audit-log');
    await settle();
    expect(screen.queryByRole('dialog', { name: 'Status panel' })).toBeNull();
  });
});

describe('queue viewer', () => {
  it('lists rows by conversation, retries a failed row and cancels another', async () => {
    rows = [
      row({ id: 'a', conversation_id: 'small' }),
      row({
        id: 'b',
        conversation_id: 'big-conversation-0123456789-0123456789-xyz',
        state: 'failed_terminal',
        attempts: 1,
        last_error: 'HTTP 400: bad request',
      }),
      row({
        id: 'c',
        conversation_id: 'big-conversation-0123456789-0123456789-xyz',
        state: 'in_flight',
      }),
    ];
    render(
      <Wrap>
        <StatusBar email="" />
      </Wrap>,
    );
    await settle();
    fireEvent.click(screen.getByText('Queue · 3'));
    await settle();
    const viewer = screen.getByRole('complementary', { name: 'Outbox queue' });
    expect(within(viewer).getByText('3 total · 3 shown')).toBeTruthy();
    const headings = within(viewer)
      .getAllByRole('heading', { level: 3 })
      .map((h) => h.textContent);
    expect(headings).toEqual(['big-conversation-0123456789-01234567… · 2', 'small · 1']);
    expect(within(viewer).getAllByText('2s · 0 attempts').length).toBe(2);
    expect(within(viewer).getByText('HTTP 400: bad request')).toBeTruthy();

    const cancels = within(viewer).getAllByText('Cancel') as HTMLButtonElement[];
    expect(cancels.map((b) => b.disabled)).toEqual([false, true, false]);
    fireEvent.click(within(viewer).getByText('Retry'));
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'bda_outbox_retry_terminal')[0]?.args).toEqual({
      args: { id: 'b' },
    });

    fireEvent.click(cancels[0]!);
    await settle();
    expect(within(viewer).getByText('2 total · 2 shown')).toBeTruthy();
    expect(pill()).toBe('Queue · 2');

    fireEvent.click(within(viewer).getByLabelText('Close queue viewer'));
    expect(screen.queryByRole('complementary', { name: 'Outbox queue' })).toBeNull();
  });
});

describe('delivery marks', () => {
  it('shows queued, retrying with its countdown, and failed with retry and cancel', async () => {
    let cancelled = false;
    render(
      <Wrap>
        <DeliveryMark outboxId="m1" onCancelled={() => (cancelled = true)} />
      </Wrap>,
    );
    await settle();
    expect(screen.getByText('Queued')).toBeTruthy();
    act(() =>
      bridge.emit('outbox://retrying', {
        id: 'm1',
        channel: 'chat',
        attempt: 3,
        next_at_ms: Date.now() + 1200,
        last_error: 'HTTP 503',
      }),
    );
    expect(screen.getByText(/Retrying \(attempt 3\) · next in/).textContent).toBe(
      'Retrying (attempt 3) · next in 2s',
    );
    act(() =>
      bridge.emit('outbox://failed', {
        id: 'm1',
        channel: 'chat',
        reason: 'max_attempts',
        last_error: '',
      }),
    );
    expect(screen.getByText('Failed: max_attempts')).toBeTruthy();
    fireEvent.click(screen.getByText('Cancel'));
    await settle();
    expect(bridge.calls.some((c) => c.cmd === 'bda_outbox_cancel')).toBe(true);
    expect(cancelled).toBe(true);
  });

  it('shows a row that waits for its connection as waiting, not failed, with its actions', async () => {
    render(
      <Wrap>
        <DeliveryMark outboxId="m4" />
        <OwnBubble outboxId="m4">held</OwnBubble>
      </Wrap>,
    );
    await settle();
    act(() =>
      bridge.emit('outbox://failed', {
        id: 'm4',
        channel: 'chat',
        reason: 'transport_error',
        last_error: 'Connection refused',
        waiting: true,
      }),
    );
    expect(screen.getByText('Waiting for connection')).toBeTruthy();
    expect(screen.queryByText(/^Failed/)).toBeNull();
    expect(screen.getByText('Retry')).toBeTruthy();
    expect(screen.getByText('held').className).not.toContain('bc-danger');
  });

  it('says why a retry was refused instead of doing nothing', async () => {
    bridge.handle('bda_outbox_retry_terminal', () => {
      throw new CommandError({
        kind: 'NotRetryable',
        message: 'This message is no longer failed (it is being sent).',
      });
    });
    render(
      <Wrap>
        <DeliveryMark outboxId="m3" />
      </Wrap>,
    );
    await settle();
    act(() =>
      bridge.emit('outbox://failed', {
        id: 'm3',
        channel: 'im',
        reason: 'max_attempts',
        last_error: '',
      }),
    );
    fireEvent.click(screen.getByText('Retry'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(
      'This message is no longer failed (it is being sent).',
    );
  });

  it('colours a travelling bubble by its row: paler while it travels, destructive once it failed', async () => {
    render(
      <Wrap>
        <OwnBubble outboxId="m2">travelling</OwnBubble>
        <OwnBubble outboxId={null}>delivered</OwnBubble>
      </Wrap>,
    );
    await settle();
    const bubble = (text: string) => screen.getByText(text);
    expect(bubble('travelling').className).toContain('opacity-70');
    expect(bubble('travelling').className).not.toContain('bc-danger');
    expect(bubble('delivered').className).toContain('bg-bc-accent');
    expect(bubble('delivered').className).not.toContain('opacity-70');
    act(() =>
      bridge.emit('outbox://failed', {
        id: 'm2',
        channel: 'im',
        reason: 'max_attempts',
        last_error: '',
      }),
    );
    expect(bubble('travelling').dataset.delivery).toBe('failed');
    expect(bubble('travelling').className).toContain('bg-bc-danger-light');
    expect(bubble('travelling').className).not.toContain('bg-bc-accent');
  });
});
