// What the client knows of providers and models without asking anyone: the
// provider catalogue with its default models, the context limit of a model,
// and the rough token estimate the context gauge uses.

export interface ModelEntry {
  id: string;
  displayName: string;
}

export interface CatalogueProvider {
  id: string;
  defaultModel: string;
  models: ModelEntry[];
}

export const PROVIDER_CATALOGUE: readonly CatalogueProvider[] = [
  {
    id: 'anthropic',
    defaultModel: 'claude-sonnet-4-5-20250929',
    models: [
      { id: 'claude-sonnet-4-5-20250929', displayName: 'Claude Sonnet 4.5' },
      { id: 'claude-opus-4-5-20250929', displayName: 'Claude Opus 4.5' },
      { id: 'claude-haiku-4-5-20251001', displayName: 'Claude Haiku 4.5' },
    ],
  },
  {
    id: 'openai',
    defaultModel: 'gpt-4o',
    models: [
      { id: 'gpt-4o', displayName: 'GPT-4o' },
      { id: 'gpt-4o-mini', displayName: 'GPT-4o Mini' },
      { id: 'gpt-4-turbo', displayName: 'GPT-4 Turbo' },
    ],
  },
  {
    id: 'mistral',
    defaultModel: 'mistral-large-latest',
    models: [
      { id: 'mistral-large-latest', displayName: 'Mistral Large' },
      { id: 'mistral-medium-latest', displayName: 'Mistral Medium' },
      { id: 'mistral-small-latest', displayName: 'Mistral Small' },
    ],
  },
];

export function catalogueProvider(id: string | null | undefined): CatalogueProvider | null {
  return PROVIDER_CATALOGUE.find((p) => p.id === id) ?? null;
}

/** Checked in this order: the first prefix the model id starts with decides. */
const CONTEXT_LIMITS: readonly [string, number][] = [
  ['claude-sonnet-4-5', 200_000],
  ['claude-opus-4-5', 200_000],
  ['claude-haiku-4-5', 200_000],
  ['gpt-4o', 128_000],
  ['gpt-4o-mini', 128_000],
  ['gpt-4-turbo', 128_000],
];
export const DEFAULT_CONTEXT_LIMIT = 128_000;
/** The share of the limit at which the gauge warns. */
export const CONTEXT_WARNING_FRACTION = 0.85;

export function contextLimit(modelId: string | null | undefined): number {
  if (!modelId) return DEFAULT_CONTEXT_LIMIT;
  return (
    CONTEXT_LIMITS.find(([prefix]) => modelId.startsWith(prefix))?.[1] ?? DEFAULT_CONTEXT_LIMIT
  );
}

/** A text's length in characters divided by 4, rounded up. */
export function estimateTokens(text: string): number {
  return Math.ceil(text.length / 4);
}

export function contextWarns(tokens: number, modelId: string | null | undefined): boolean {
  return tokens / contextLimit(modelId) >= CONTEXT_WARNING_FRACTION;
}

/** Models known to read text only; any other is taken to accept images. */
const TEXT_ONLY_MODELS = ['mistral-large', 'codestral', 'gpt-3.5', 'o1-mini', 'o3-mini'];

export function acceptsImages(modelId: string | null | undefined): boolean {
  return !TEXT_ONLY_MODELS.some((prefix) => modelId?.startsWith(prefix));
}
