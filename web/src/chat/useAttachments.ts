// The composer's attachments of one conversation: each file is shown at once
// as "scanning" and turns "ready", "sanitised", "blocked" or "error" when
// its scan and upload settle. Files that passed belong to the
// conversation's draft (the UI store keeps them across chat changes and
// restarts, and the bytes of a file uploaded in an earlier run are read
// back from storage when it is sent). An upload whose chip is removed is
// removed too; leftovers older than a day that no draft holds (sends that
// never finished) are swept once per account and session.

import { useCallback, useEffect, useMemo, useState } from 'react';

import { log } from '../bridge/desktop';
import { errorText, logFailure } from '../lib/errors';
import {
  downloadBlob,
  removeUploads,
  scanAndUpload,
  sweepEphemeral,
} from '../services/attachments';
import { useUiStore, type DraftFile } from '../state/uiStore';

export type AttachmentStatus = 'scanning' | 'ready' | 'sanitised' | 'blocked' | 'error';

export interface Attachment {
  key: string;
  name: string;
  type: string;
  status: AttachmentStatus;
  storagePath?: string;
  /** The block reason or the error text. */
  detail?: string;
}

const swept = new Set<string>();
/** What was stored for an upload of this run (the file, or its sanitised version). */
const bodies = new Map<string, Blob>();
let nextKey = 1;
const NO_FILES: readonly DraftFile[] = [];

/** The bytes of a draft's file: kept from this run, else read back from storage. */
export function draftFileBody(file: DraftFile): Promise<Blob> {
  const kept = bodies.get(file.storagePath);
  return kept ? Promise.resolve(kept) : downloadBlob(file.storagePath);
}

export function useAttachments(
  conversation: string,
  accountId: string,
  getAccessToken: () => Promise<string | null>,
) {
  const passed = useUiStore((s) => s.draftFiles[conversation] ?? NO_FILES);
  // Files still being scanned, and those refused, of this conversation.
  const [pending, setPending] = useState<(Attachment & { conversation: string })[]>([]);

  const add = useCallback(
    (files: Iterable<File>) => {
      for (const file of files) {
        const key = `pending:${nextKey++}`;
        const name = file.name;
        setPending((list) => [
          ...list,
          { key, conversation, name, type: file.type, status: 'scanning' },
        ]);
        const settle = (change: Partial<Attachment> | null) =>
          setPending((list) =>
            change
              ? list.map((a) => (a.key === key ? { ...a, ...change } : a))
              : list.filter((a) => a.key !== key),
          );
        scanAndUpload({ file, target: { accountId }, getAccessToken })
          .then((r) => {
            if (r.verdict === 'blocked' || !r.storagePath) {
              settle({ status: 'blocked', detail: r.reason });
              return;
            }
            if (r.body) bodies.set(r.storagePath, r.body);
            // It joins the draft of the conversation it was attached to.
            const ui = useUiStore.getState();
            ui.setDraftFiles(conversation, [
              ...(ui.draftFiles[conversation] ?? []),
              {
                name,
                type: r.body?.type || file.type,
                size: r.body?.size ?? file.size,
                storagePath: r.storagePath,
                status: r.verdict === 'sanitised' ? 'sanitised' : 'ready',
              },
            ]);
            settle(null);
          })
          .catch((e: unknown) =>
            settle({ status: 'error', detail: errorText(e) || 'Upload failed' }),
          );
      }
    },
    [conversation, accountId, getAccessToken],
  );

  useEffect(() => {
    if (swept.has(accountId)) return;
    swept.add(accountId);
    const kept = () =>
      new Set(
        Object.values(useUiStore.getState().draftFiles).flatMap((l) => l.map((f) => f.storagePath)),
      );
    sweepEphemeral(accountId, kept())
      .then((n) => n && log('info', `[chat] Removed ${n} unused uploads older than a day`))
      .catch(logFailure('[chat] Sweeping unused uploads failed'));
  }, [accountId]);

  const remove = useCallback(
    (key: string) => {
      const ui = useUiStore.getState();
      const list = ui.draftFiles[conversation] ?? [];
      const gone = list.find((f) => f.storagePath === key);
      if (gone) {
        ui.setDraftFiles(
          conversation,
          list.filter((f) => f !== gone),
        );
        bodies.delete(gone.storagePath);
        void removeUploads([gone.storagePath]).catch(
          logFailure('[chat] Removing an upload failed'),
        );
      }
      setPending((l) => l.filter((a) => a.key !== key));
    },
    [conversation],
  );

  /** The draft's files leave it (they were sent); their uploads stay until the turn is over. */
  const clear = useCallback(() => {
    for (const f of useUiStore.getState().draftFiles[conversation] ?? [])
      bodies.delete(f.storagePath);
    useUiStore.getState().setDraftFiles(conversation, []);
    setPending((l) => l.filter((a) => a.conversation !== conversation || a.status === 'scanning'));
  }, [conversation]);

  const mine = useMemo(
    () => pending.filter((a) => a.conversation === conversation),
    [pending, conversation],
  );
  const items: Attachment[] = useMemo(
    () => [
      ...passed.map((f) => ({
        key: f.storagePath,
        name: f.name,
        type: f.type,
        status: f.status,
        storagePath: f.storagePath,
      })),
      ...mine,
    ],
    [passed, mine],
  );

  return {
    items,
    /** The files that go with a question. */
    passed,
    add,
    remove,
    clear,
    scanning: mine.some((a) => a.status === 'scanning'),
    /** A file was refused or failed: the question does not go until it is removed. */
    blocked: mine.some((a) => a.status === 'blocked' || a.status === 'error'),
  };
}
