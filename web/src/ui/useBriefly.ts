// A flag that turns itself off again after a moment ("Copied" after a copy).

import { useEffect, useState } from 'react';

export function useBriefly(ms = 2000): [on: boolean, turnOn: () => void] {
  const [on, setOn] = useState(false);
  useEffect(() => {
    if (!on) return;
    const timer = setTimeout(() => setOn(false), ms);
    return () => clearTimeout(timer);
  }, [on, ms]);
  return [on, () => setOn(true)];
}
