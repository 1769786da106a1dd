import { useEffect, useState } from 'react';

import { appInfo, type AppInfo } from '../bridge/desktop';
import { buildConfig } from '../config';

export function App() {
  const [native, setNative] = useState<AppInfo | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    appInfo().then(setNative, (e: unknown) => setError(String(e)));
  }, []);

  return (
    <main style={{ fontFamily: 'system-ui, sans-serif', padding: 24 }}>
      <h1>Brindlecot</h1>
      <p>Version {buildConfig.version}</p>
      <p data-testid="native-status">
        {native
          ? `Native core ${native.version} (${native.identifier})`
          : (error ?? 'Connecting to the native core…')}
      </p>
    </main>
  );
}
