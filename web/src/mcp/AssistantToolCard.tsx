// A tool the assistant called while it answered: the tool, the masked
// arguments, the compliance verdict, where the call stands (running, a
// result the user is asked about, a checkpoint waiting for a person) and,
// once it is over, what the model was given, the result folded away.

import { AlertCircle, Bot, Check, CircleSlash, Clock, Plug, ShieldOff, X } from 'lucide-react';

import type { AssistantToolCall } from '../services/toolCalls';
import { Button } from '../ui/Button';
import { t } from '../ui/i18n';
import { AWAITING_TEXT, BLOCKED_TEXT, ToolInput, VerdictBadge } from './ToolCallCard';

function Result({ text, isError }: { text: string; isError: boolean }) {
  return (
    <pre
      className={`max-h-48 overflow-auto rounded px-2 py-1.5 text-sm whitespace-pre-wrap ${
        isError
          ? 'border border-bc-danger/40 bg-bc-danger-light text-bc-danger'
          : 'bg-bc-surface-alt'
      }`}
    >
      {text}
    </pre>
  );
}

function Line({
  icon: Icon,
  tone,
  children,
}: {
  icon: typeof Check;
  tone: string;
  children: React.ReactNode;
}) {
  return (
    <p className={`flex items-center gap-1.5 text-sm ${tone}`}>
      <Icon size={13} aria-hidden />
      {children}
    </p>
  );
}

/** What became of a call the assistant made, once it is over. */
function Outcome({ call }: { call: AssistantToolCall }) {
  const checkpoint = call.checkpoint;
  const decided =
    checkpoint?.status === 'approved' ? (
      <Line icon={Check} tone="text-bc-accent">
        {t('tools.checkpointApproved')}
      </Line>
    ) : checkpoint?.status === 'rejected' ? (
      <Line icon={X} tone="text-bc-danger">
        {checkpoint.reason
          ? t('tools.checkpointRejectedWhy', { reason: checkpoint.reason })
          : t('tools.checkpointRejected')}
      </Line>
    ) : checkpoint?.status === 'expired' ? (
      <Line icon={Clock} tone="text-bc-danger">
        {t('tools.checkpointExpired')}
      </Line>
    ) : null;
  switch (call.sent?.kind) {
    case 'blocked':
      return (
        <>
          <p className="text-sm text-bc-danger">{call.message || BLOCKED_TEXT}</p>
          <Line icon={ShieldOff} tone="text-bc-text-muted">
            {t('tools.onlyTheBlockWasSent')}
          </Line>
        </>
      );
    case 'declined':
      return (
        <Line icon={CircleSlash} tone="text-bc-text-muted">
          {t('tools.notSentToTheModel')}
        </Line>
      );
    case 'stopped':
      return (
        <Line icon={CircleSlash} tone="text-bc-text-muted">
          {t('tools.notRunStopped')}
        </Line>
      );
    case 'rejected':
    case 'expired':
      return decided;
    default:
      return (
        <>
          {decided}
          {call.result && (
            <details className="group/result" open={call.result.isError}>
              <summary className="cursor-pointer text-xs font-medium text-bc-text-muted uppercase">
                {t('tools.result')}
              </summary>
              <div className="mt-1">
                <Result {...call.result} />
              </div>
            </details>
          )}
          {call.verdict === 'PASS' && !call.result?.isError && (
            <Line icon={Check} tone="text-xs text-bc-accent">
              {t('tools.varnelInspectionPassed')}
            </Line>
          )}
        </>
      );
  }
}

export function AssistantToolCard({
  call,
  onDecide,
}: {
  call: AssistantToolCall;
  /** The user's answer to "Send this result to the model?" (while it is asked). */
  onDecide?(callId: string, send: boolean): void;
}) {
  return (
    <div
      data-tool-call={call.id}
      data-assistant-call=""
      data-phase={call.phase}
      data-sent={call.sent?.kind}
      className="my-2 w-full overflow-hidden rounded-lg border border-bc-border bg-bc-surface"
    >
      <div className="flex items-center gap-2 bg-bc-surface-alt px-3 py-2 text-base">
        <Plug size={14} className="text-bc-accent" aria-hidden />
        <span className="font-mono font-medium">{call.name}</span>
        <span
          className="inline-flex items-center gap-1 text-xs text-bc-text-muted"
          title={t('tools.calledByTheAssistantHint')}
        >
          <Bot size={12} aria-hidden />
          {t('tools.calledByTheAssistant')}
        </span>
        <VerdictBadge verdict={call.verdict} category={call.category} />
      </div>
      <div className="flex flex-col gap-2 px-3 py-2">
        <ToolInput args={call.args} />
        {call.phase === 'running' && (
          <p className="animate-pulse text-sm text-bc-text-muted">{t('tools.running')}</p>
        )}
        {call.phase === 'awaiting' && (
          <>
            <Line icon={AlertCircle} tone="text-bc-warning">
              {AWAITING_TEXT}
            </Line>
            <p className="text-xs text-bc-text-muted">{t('tools.answerWaitsForReviewer')}</p>
          </>
        )}
        {call.phase === 'asking' && (
          <div
            role="group"
            aria-label={t('tools.sendResultQuestion')}
            className="flex flex-col gap-2 rounded border border-bc-warning/40 bg-bc-warning-light p-2"
          >
            {call.message && <p className="text-sm text-bc-warning">{call.message}</p>}
            {call.result && <Result {...call.result} />}
            <p className="text-sm font-medium">{t('tools.sendResultQuestion')}</p>
            <div className="flex gap-2">
              <Button size="sm" onClick={() => onDecide?.(call.id, true)}>
                {t('tools.sendResult')}
              </Button>
              <Button size="sm" variant="outline" onClick={() => onDecide?.(call.id, false)}>
                {t('tools.doNotSendResult')}
              </Button>
            </div>
          </div>
        )}
        {call.phase === 'done' && <Outcome call={call} />}
      </div>
    </div>
  );
}
