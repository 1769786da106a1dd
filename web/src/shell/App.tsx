// The client root. Until sign-in and the session arrive, it shows the frame
// with no account.

import { AppShell } from './AppShell';

export function App() {
  return <AppShell accounts={[]} onSwitchAccount={() => undefined} />;
}
