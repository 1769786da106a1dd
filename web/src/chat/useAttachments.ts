// The composer's attachments: each file is shown at once as "scanning" and
// turns "ready", "sanitised", "blocked" or "error" when its scan and upload
// settle.

import { useCallback, useState } from 'react';

import { errorText } from '../lib/errors';
import { scanAndUpload } from '../services/attachments';

export type AttachmentStatus = 'scanning' | 'ready' | 'sanitised' | 'blocked' | 'error';

export interface Attachment {
  key: number;
  file: File;
  status: AttachmentStatus;
  storagePath?: string;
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

  const remove = useCallback(
    (key: number) => setItems((list) => list.filter((a) => a.key !== key)),
    [],
  );
  const clear = useCallback(() => setItems([]), []);

  return {
    items,
    add,
    remove,
    clear,
    scanning: items.some((a) => a.status === 'scanning'),
    blocked: items.some((a) => a.status === 'blocked'),
  };
}
