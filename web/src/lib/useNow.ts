// The current time, refreshed on an interval, for clocks, ages and countdowns.

import { useEffect, useState } from 'react';

import { localDay } from './format';

export function useNow(intervalMs = 1000): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}

/** Today's local calendar day ("2026-12-17"), turning over at midnight. */
export function useToday(): string {
  return localDay(useNow(60_000))!;
}
