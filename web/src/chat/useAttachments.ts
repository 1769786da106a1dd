// The composer's attachments: each file is shown at once as "scanning" and
// turns "ready", "sanitised", "blocked" or "error" when its scan and upload
// settle. An upload whose chip is removed is removed too; leftovers older
// than a day (sends that never finished) are swept once per account and
// session.

import { useCallback, useEffect, useState } from 'react';

import { log } from '../bridge/desktop';
import { errorText, logFailure } from '../lib/errors';
import { removeUploads, scanAndUpload, sweepEphemeral } from '../services/attachments';

const swept = new Set<string>();

export type AttachmentStatus = 'scanning' | 'ready' | 'sanitised' | 'blocked' | 'error';

export interface Attachment {
  key: number;
  file: File;
  status: AttachmentStatus;
  storagePath?: string;
  /** What was stored: the file, or the gateway's sanitised version of it. */
  body?: Blob;
  /** The block reason or the error text. */
  detail?: string;
}

let nextKey = 1;

export function useAttachments(accountId: string, getAccessToken: () => Promise<string | null>) {
  const [items, setItems] = useState<Attachment[]>([]);

  const update = (key: number, change: Partial<Attachment>) =>
    setItems((list) => list.map((a) => (a.key === key ? { ...a, ...change } : a)));

  const add = useCallback(
    (files: Iterable<File>) => {
      for (const file of files) {
        const key = nextKey++;
        setItems((list) => [...list, { key, file, status: 'scanning' }]);
        scanAndUpload({ file, target: { accountId }, getAccessToken })
          .then((r) =>
            update(
              key,
              r.verdict === 'blocked'
                ? { status: 'blocked', detail: r.reason }
                : {
                    status: r.verdict === 'sanitised' ? 'sanitised' : 'ready',
                    storagePath: r.storagePath,
                    body: r.body,
                  },
            ),
          )
          .catch((e: unknown) =>
            update(key, { status: 'error', detail: errorText(e) || 'Upload failed' }),
          );
      }
    },
    [accountId, getAccessToken],
  );

  useEffect(() => {
    if (swept.has(accountId)) return;
    swept.add(accountId);
    sweepEphemeral(accountId)
      .then((n) => n && log('info', `[chat] Removed ${n} unused uploads older than a day`))
      .catch(logFailure('[chat] Sweeping unused uploads failed'));
  }, [accountId]);

  const remove = useCallback(
    (key: number) =>
      setItems((list) => {
        const path = list.find((a) => a.key === key)?.storagePath;
        if (path) void removeUploads([path]).catch(logFailure('[chat] Removing an upload failed'));
        return list.filter((a) => a.key !== key);
      }),
    [],
  );
  const clear = useCallback(() => setItems([]), []);

  return {
    items,
    add,
    remove,
    clear,
    scanning: items.some((a) => a.status === 'scanning'),
    /** A file was refused or failed: the question does not go until it is removed. */
    blocked: items.some((a) => a.status === 'blocked' || a.status === 'error'),
  };
}
