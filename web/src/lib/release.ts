// Memory the client can give back: caches that modules keep (rendered
// Markdown, decoded previews) register how to empty themselves, and the
// query cache drops what no view shows. Released when the window is hidden
// (closed to the tray, minimised) and when a closed chat's messages leave
// the query cache.

import type { QueryClient } from '@tanstack/react-query';

const releasers = new Set<() => void>();

/** Registers `release`, which empties a cache the view can rebuild; returns the undo. */
export function onRelease(release: () => void): () => void {
  releasers.add(release);
  return () => releasers.delete(release);
}

/** Empties every registered cache. */
export function releaseCaches(): void {
  for (const release of releasers) release();
}

/** Drops every query no view observes, and the registered caches. */
export function releaseMemory(queries: QueryClient): void {
  queries.removeQueries({ type: 'inactive' });
  releaseCaches();
}

// Query keys whose removal frees enough rendered text to empty the caches for.
const HEAVY = new Set(['desktop-messages']);

/**
 * Releases memory when the page is hidden, and the registered caches when a
 * heavy query leaves the cache. Returns the undo.
 */
export function installMemoryRelease(queries: QueryClient, doc: Document = document): () => void {
  const hidden = () => {
    if (doc.visibilityState === 'hidden') releaseMemory(queries);
  };
  doc.addEventListener('visibilitychange', hidden);
  const unsubscribe = queries.getQueryCache().subscribe((event) => {
    if (event.type === 'removed' && HEAVY.has(String(event.query.queryKey[0]))) releaseCaches();
  });
  return () => {
    doc.removeEventListener('visibilitychange', hidden);
    unsubscribe();
  };
}
