// A new chat's title, from its first exchange: the chosen model is asked
// for a short title once the first answer is in; when that cannot be done
// (offline, a failure, an empty reply) the question's first words serve.

export const DEFAULT_TITLE = 'New Chat';
export const TITLE_MAX = 60;
const FALLBACK_WORDS = 6;

export const TITLE_INSTRUCTION =
  'Write a title of at most six words for the conversation below. Reply with the title only: no quotes, no full stop.';

/** The request for a title: the instruction, then the exchange (each cut short). */
export function titlePrompt(question: string, answer: string): string {
  return `${TITLE_INSTRUCTION}\n\nuser: ${question.slice(0, 1500)}\n\nassistant: ${answer.slice(0, 1500)}`;
}

function shorten(text: string): string {
  if (text.length <= TITLE_MAX) return text;
  const cut = text.slice(0, TITLE_MAX - 1);
  const space = cut.lastIndexOf(' ');
  return `${(space > TITLE_MAX / 2 ? cut.slice(0, space) : cut).trimEnd()}…`;
}

/** What of a reply is read for a title: a model that goes on past it is stopped. */
export const TITLE_REPLY_LIMIT = 4 * TITLE_MAX;

/**
 * Whether a streaming reply holds all a title needs: a complete first line
 * with text, or as much as a title is ever made from.
 */
export function enoughForTitle(reply: string): boolean {
  if (reply.length >= TITLE_REPLY_LIMIT) return true;
  const text = reply.search(/\S/);
  return text >= 0 && reply.indexOf('\n', text) >= 0;
}

/** The model's reply as a title: one line, without quotes, a prefix or a full stop; null when empty. */
export function cleanTitle(reply: string): string | null {
  const line = reply
    .split('\n')
    .map((l) => l.trim())
    .find((l) => l);
  if (!line) return null;
  const title = line
    .replace(/^(title|subject)\s*:\s*/i, '')
    .replace(/^[#*"'“”‘’`\s]+|[*"'“”‘’`\s]+$/g, '')
    .replace(/[.。]+$/, '')
    .replace(/\s+/g, ' ')
    .trim();
  return title ? shorten(title) : null;
}

/** The question's first words (its own text, without attached files). */
export function fallbackTitle(question: string): string {
  const words = question.replace(/\s+/g, ' ').trim().split(' ').slice(0, FALLBACK_WORDS).join(' ');
  return shorten(words) || DEFAULT_TITLE;
}

export interface NamingDeps {
  /** Whether the AI service can be asked now. */
  online(): Promise<boolean>;
  /** The chosen model's reply to a prompt. */
  ask(prompt: string): Promise<string>;
  /** Sets the title unless the chat was named meanwhile. */
  name(title: string): Promise<unknown>;
}

/** Names a new chat from its first exchange (the model's title, else the question's words). */
export async function nameFromFirstExchange(
  deps: NamingDeps,
  question: string,
  answer: string | null,
): Promise<string> {
  let title: string | null = null;
  if (answer) {
    try {
      if (await deps.online()) title = cleanTitle(await deps.ask(titlePrompt(question, answer)));
    } catch {
      // The question's words serve.
    }
  }
  const chosen = title ?? fallbackTitle(question);
  await deps.name(chosen);
  return chosen;
}
