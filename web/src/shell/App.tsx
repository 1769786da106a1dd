import { buildConfig } from '../config';

export function App() {
  return (
    <main style={{ fontFamily: 'system-ui, sans-serif', padding: 24 }}>
      <h1>Brindlecot</h1>
      <p>Version {buildConfig.version}</p>
    </main>
  );
}
