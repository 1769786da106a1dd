// The demonstration model: a deterministic assistant that answers every
// question with a short, well-formed Markdown answer (a restatement, a list,
// a table and a code block), so the chat view has something real to show.

export interface ChatMessage {
  role: string;
  content: unknown;
}

export function lastUserText(messages: ChatMessage[]): string {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.role !== 'user') continue;
    if (typeof m.content === 'string') return m.content;
    if (Array.isArray(m.content)) {
      return m.content
        .map((part) =>
          part && typeof part === 'object' && 'text' in part
            ? String((part as { text: unknown }).text)
            : '',
        )
        .join('');
    }
  }
  return '';
}

const FILLER = new Set([
  'how',
  'what',
  'why',
  'when',
  'should',
  'could',
  'can',
  'we',
  'i',
  'do',
  'does',
  'is',
  'are',
  'me',
  'a',
  'an',
]);

/**
 * A title for the exchange a title request quotes ("… user: <question> …"):
 * the question's first words past the question words, as a clients asking
 * for a chat's title expect. Null when the text is no title request.
 */
export function demoTitle(prompt: string): string | null {
  if (!/^Write a title of at most six words/.test(prompt)) return null;
  const question = /\n\nuser: (.*)/.exec(prompt)?.[1] ?? '';
  const words = question
    .replace(/[?!.,]/g, '')
    .split(/\s+/)
    .filter(Boolean);
  let start = 0;
  while (start < words.length - 1 && FILLER.has(words[start]!.toLowerCase())) start++;
  const title = words.slice(start, start + 4).join(' ');
  return title ? title[0]!.toUpperCase() + title.slice(1) : 'A conversation';
}

export function demoAnswer(question: string): string {
  const title = demoTitle(question);
  if (title !== null) return title;
  const q = question.trim().replace(/\s+/g, ' ');
  const topic = q.length > 80 ? `${q.slice(0, 77)}…` : q || 'your question';
  const words = q
    .split(' ')
    .filter((w) => w.length > 3)
    .slice(0, 3);
  const keys = words.length ? words : ['context', 'options', 'next steps'];
  return [
    `You asked about **${topic}**. Here is a short answer from the Brindlecot demonstration model.`,
    '',
    'Three things to keep in mind:',
    '',
    ...keys.map(
      (k, i) => `${i + 1}. **${k}**: consider how it affects the outcome and who needs to know.`,
    ),
    '',
    '| Step | What to do | Why |',
    '|---|---|---|',
    '| 1 | Gather the facts | Decisions need evidence |',
    '| 2 | Compare the options | Trade-offs become visible |',
    '| 3 | Write it down | Others can review it |',
    '',
    'A small example:',
    '',
    '```python',
    'def summarise(points):',
    '    """Join the key points into one line."""',
    '    return "; ".join(p.strip() for p in points if p.strip())',
    '```',
    '',
    // "#math" in a question brings formulas into the answer.
    ...(/#math\b/.test(q)
      ? [
          'In formulas: the identity $e^{i\\pi} + 1 = 0$ and the area',
          '',
          '$$',
          '\\int_0^1 x^2 \\, dx = \\frac{1}{3}',
          '$$',
          '',
        ]
      : []),
    'Ask a follow-up question if you want more detail on any step.',
  ].join('\n');
}

/** The answer cut into the small pieces a streaming model sends. */
export function pieces(text: string): string[] {
  return text.match(/\S+\s*|\s+/g) ?? [];
}

export const DEMO_MODELS = {
  anthropic: [
    {
      id: 'brindlecot-demo',
      display_name: 'Brindlecot Demo',
      type: 'model',
      created_at: '2026-01-01T00:00:00Z',
    },
    {
      id: 'brindlecot-demo-fast',
      display_name: 'Brindlecot Demo Fast',
      type: 'model',
      created_at: '2026-01-01T00:00:00Z',
    },
  ],
  openai: [
    { id: 'brindlecot-demo-gpt', object: 'model', owned_by: 'brindlecot', created: 1767225600 },
  ],
};

/**
 * A long answer of about `kb` kilobytes for benchmarks: sections of prose
 * with 50 code blocks and 20 formulas among them, ending with the words
 * "rich-answer-end".
 */
export function richAnswer(kb: number): string {
  const sections: string[] = [];
  const size = () => sections.reduce((n, s) => n + s.length + 2, 0);
  const prose = (i: number) =>
    `Section ${i} looks at **step ${i}** of the plan: what to gather, who decides and when. ` +
    'It weighs the options against the budget, notes the risks and names an owner. '.repeat(4);
  for (let i = 0; i < 50; i++) {
    sections.push(`## Part ${i + 1}`, prose(i));
    sections.push(
      [
        i % 2 ? '```typescript' : '```python',
        i % 2
          ? `export function step${i}(items: number[]): number {\n  // Sum the items of step ${i}.\n  return items.reduce((a, b) => a + b, ${i});\n}`
          : `def step_${i}(items):\n    """Sum the items of step ${i}."""\n    return sum(items) + ${i}`,
        '```',
      ].join('\n'),
    );
    if (i % 5 === 2 || i % 5 === 4)
      sections.push(
        i % 2
          ? `The total for step ${i} is $T_{${i}} = \\sum_{k=1}^{n} x_k + ${i}$.`
          : `$$\n\\int_0^{${i}} x^2 \\, dx = \\frac{${i}^3}{3}\n$$`,
      );
  }
  let i = 50;
  while (size() < kb * 1024) sections.push(prose(i++));
  sections.push('That is all: rich-answer-end');
  return sections.join('\n\n');
}
