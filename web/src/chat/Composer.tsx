// The composer: attachment chips, the active skill bar, and the text field
// with its attach and send (or stop) buttons.

import { Paperclip, Plug, Send, Sparkles, Square, X } from 'lucide-react';
import { useRef, useState } from 'react';

import type { Tool } from '../services/hub';
import { ToolPicker } from '../mcp/ToolPicker';
import { Button } from '../ui/Button';
import type { Attachment } from './useAttachments';
import { FileInput, TextArea } from '../ui/Field';
import { t } from '../ui/i18n';

export interface ComposerProps {
  text: string;
  onText(text: string): void;
  attachments: Attachment[];
  onAttach(files: File[]): void;
  onRemoveAttachment(key: string): void;
  skill: { name: string; provider: string | null; model: string | null } | null;
  onClearSkill(): void;
  sending: boolean;
  scanning: boolean;
  blocked: boolean;
  onSend(): void;
  onStop(): void;
  /** ↑ in the empty field: edit the last question. */
  onEditLast?(): void;
  /** The account's MCP tools; none while the hub is unavailable. */
  tools?: Tool[];
}

function Chip({ a, onRemove }: { a: Attachment; onRemove(): void }) {
  const tone =
    a.status === 'blocked' || a.status === 'error'
      ? 'border-bc-danger/40 bg-bc-danger-light text-bc-danger'
      : a.status === 'sanitised'
        ? 'border-bc-warning/40 bg-bc-warning-light text-bc-text'
        : 'border-bc-border bg-bc-surface-alt text-bc-text';
  return (
    <div
      data-status={a.status}
      className={`flex max-w-[280px] items-center gap-1.5 rounded-md border px-2 py-1 text-sm ${tone}`}
    >
      <Paperclip size={12} aria-hidden className="shrink-0" />
      <span className="max-w-[140px] shrink-0 truncate" title={a.name}>
        {a.name}
      </span>
      {a.status === 'scanning' && (
        <span className="shrink-0 text-bc-text-muted">{t('chat.scanning')}</span>
      )}
      {a.status === 'sanitised' && <span className="shrink-0">{t('chat.sanitised')}</span>}
      {(a.status === 'blocked' || a.status === 'error') && a.detail && (
        <span className="truncate" title={a.detail}>
          {a.detail}
        </span>
      )}
      <Button
        variant="row"
        size="none"
        aria-label={`Remove ${a.name}`}
        onClick={onRemove}
        className="shrink-0 rounded p-0.5 hover:bg-bc-surface-hover"
      >
        <X size={12} aria-hidden />
      </Button>
    </div>
  );
}

export function Composer(p: ComposerProps) {
  const picker = useRef<HTMLInputElement>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const [toolsOpen, setToolsOpen] = useState(false);
  const tools = p.tools ?? [];
  const canSend = !!p.text.trim() && !p.sending && !p.blocked && !p.scanning;
  return (
    <div className="border-t border-bc-border bg-bc-surface px-4 pt-2 pb-3">
      {p.attachments.length > 0 && (
        <div className="mb-2 flex flex-wrap gap-1.5" aria-label={t('chat.attachments')}>
          {p.attachments.map((a) => (
            <Chip key={a.key} a={a} onRemove={() => p.onRemoveAttachment(a.key)} />
          ))}
        </div>
      )}
      {toolsOpen && tools.length > 0 && (
        <ToolPicker
          tools={tools}
          onClose={() => setToolsOpen(false)}
          onChoose={(name) => {
            p.onText(`/tool ${name} `);
            setToolsOpen(false);
            field.current?.focus();
          }}
        />
      )}
      {p.skill && (
        <div className="mb-2 flex items-center gap-1.5 text-sm text-bc-accent">
          <Sparkles size={13} aria-hidden />
          <span className="font-medium">{p.skill.name}</span>
          {p.skill.provider && (
            <span className="text-bc-text-muted">
              ({p.skill.provider}
              {p.skill.model ? ` / ${p.skill.model}` : ''})
            </span>
          )}
          <Button
            variant="row"
            size="none"
            title={t('chat.removeSkill')}
            aria-label={t('chat.removeSkill')}
            onClick={p.onClearSkill}
            className="rounded p-0.5 text-bc-text-muted hover:text-bc-text"
          >
            <X size={12} aria-hidden />
          </Button>
        </div>
      )}
      <div className="flex items-end gap-2 rounded-lg border border-bc-border bg-bc-surface px-2 py-1.5 focus-within:border-bc-accent">
        <FileInput
          ref={picker}
          onChange={(e) => {
            const files = [...(e.target.files ?? [])];
            e.target.value = '';
            if (files.length) p.onAttach(files);
          }}
        />
        <Button
          size="icon"
          variant="ghost"
          title={t('chat.attach')}
          aria-label={t('chat.attach')}
          disabled={p.sending || p.scanning}
          onClick={() => picker.current?.click()}
        >
          <Paperclip size={16} aria-hidden />
        </Button>
        {tools.length > 0 && (
          <Button
            size="icon"
            variant={toolsOpen ? 'outline' : 'ghost'}
            title={t('nav.mcpTools')}
            aria-label={t('nav.mcpTools')}
            aria-expanded={toolsOpen}
            onClick={() => setToolsOpen((o) => !o)}
          >
            <Plug size={16} aria-hidden />
          </Button>
        )}
        <TextArea
          bare
          ref={field}
          value={p.text}
          onChange={(e) => p.onText(e.target.value)}
          placeholder={tools.length ? t('chat.placeholderWithTools') : t('chat.placeholder')}
          aria-label={t('chat.message')}
          rows={1}
          disabled={p.sending}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              if (canSend) p.onSend();
            } else if (e.key === 'ArrowUp' && !p.text && p.onEditLast) {
              e.preventDefault();
              p.onEditLast();
            }
          }}
          onPaste={(e) => {
            const files = [...e.clipboardData.files];
            if (!files.length) return;
            e.preventDefault();
            p.onAttach(files);
          }}
          className="max-h-40 min-h-[32px] flex-1 resize-none bg-transparent py-1.5 text-base outline-none [field-sizing:content] disabled:opacity-60"
        />
        {p.sending ? (
          <Button
            size="icon"
            variant="outline"
            title={t('chat.stop')}
            aria-label={t('chat.stop')}
            onClick={p.onStop}
          >
            <Square size={14} aria-hidden />
          </Button>
        ) : (
          <Button
            size="icon"
            title={t('chat.send')}
            aria-label={t('chat.send')}
            disabled={!canSend}
            onClick={p.onSend}
          >
            <Send size={15} aria-hidden />
          </Button>
        )}
      </div>
    </div>
  );
}
