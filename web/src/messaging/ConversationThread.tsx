// A conversation's thread with everything around it: the error of the last
// change, the messages with their controls, who is typing, the input (with
// the reply being written and the files attached), and the confirmation a
// deletion asks for. Direct messages and team chats both show it.

import { AlertCircle } from 'lucide-react';
import type { ReactNode } from 'react';

import type { GapEntry } from '../outbox/model';
import { Banner } from '../ui/Banner';
import { ConfirmDialog } from '../ui/Dialog';
import { t } from '../ui/i18n';
import type { AccountMember } from '../data/accounts';
import { ThreadInput, ThreadMessages } from './Thread';
import type { useConversation } from './useConversation';

/** "Bea is typing…", "Bea and Mark are typing…", "Several people are typing…". */
export function typingText(names: readonly string[]): string {
  if (!names.length) return '';
  if (names.length === 1) return t('messaging.isTyping', { name: names[0]! });
  if (names.length === 2)
    return t('messaging.twoAreTyping', { first: names[0]!, second: names[1]! });
  return t('messaging.severalAreTyping');
}

export function ConversationThread({
  threadKey,
  conversation,
  features,
  userId,
  nameOf,
  gaps,
  onCancelled,
  loading,
  empty,
  earlier,
  onShowEarlier,
  onSend,
  mentionables,
  focus,
}: {
  threadKey: string;
  /** The pending store's and the drafts' key of the conversation. */
  conversation: string;
  features: ReturnType<typeof useConversation>;
  userId: string;
  nameOf(senderId: string | null): string | null;
  gaps: readonly GapEntry[];
  onCancelled(outboxId: string): void;
  loading: ReactNode;
  empty: ReactNode;
  earlier: number;
  onShowEarlier(): void;
  onSend(text: string, files: File[]): Promise<void>;
  mentionables?: readonly AccountMember[];
  /** A message to bring into view (a search hit). */
  focus?: { id: string; terms?: readonly string[]; done(): void } | null;
}) {
  const typing = typingText(features.typing);
  return (
    <>
      {features.error && (
        <Banner tone="danger" icon={AlertCircle} onDismiss={features.dismissError}>
          {features.error}
        </Banner>
      )}
      <ThreadMessages
        key={threadKey}
        messages={features.messages}
        earlier={earlier}
        onShowEarlier={onShowEarlier}
        userId={userId}
        nameOf={nameOf}
        gaps={gaps}
        onCancelled={onCancelled}
        loading={loading}
        empty={empty}
        actions={features.actions}
        focus={focus}
      />
      <p data-typing="" aria-live="polite" className="h-5 px-6 text-xs text-bc-text-muted italic">
        {typing}
      </p>
      <ThreadInput
        conversation={conversation}
        mentionables={mentionables}
        reply={features.reply}
        onCancelReply={features.cancelReply}
        onTyping={features.onTyping}
        onStopped={features.onStopped}
        canAttach
        onSend={onSend}
      />
      <ConfirmDialog
        open={features.deleting}
        onOpenChange={(open) => !open && features.cancelDelete()}
        title={t('messaging.deleteMessage')}
        description={t('messaging.deleteMessageQuestion')}
        confirmLabel={t('messaging.delete')}
        destructive
        onConfirm={features.confirmDelete}
      />
    </>
  );
}
