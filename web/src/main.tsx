import './styles.css';

import { QueryClientProvider } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { onNativeEvent } from './bridge/commands';
import { AuthContext } from './session/AuthContext';
import { forgetSessionState } from './session/forget';
import { SessionProvider } from './session/SessionProvider';
import { createAuthService, followRefreshHints } from './session/setup';
import { App } from './shell/App';
import { installMemoryRelease } from './lib/release';
import { createQueryClient } from './state/queryClient';
import { initTheme } from './state/theme';
import { restoreUiStore } from './state/uiStore';

if (__BRINDLECOT_DEV__) void import('./devtools').then((m) => m.installDevtools());

// The theme applies before the first screen is drawn.
initTheme();
// The remembered account comes back in the background; nothing waits for it.
void restoreUiStore();

// Uncaught errors are collected here; nothing is sent anywhere.
function reportError(error: unknown): void {
  void error;
}

async function start(): Promise<void> {
  window.addEventListener('error', (e) => reportError(e.error ?? e.message));
  window.addEventListener('unhandledrejection', (e) => reportError(e.reason));
  const auth = createAuthService();
  await auth.init().catch(reportError);
  followRefreshHints(auth, (handler) => onNativeEvent('scheduler://token-refresh-needed', handler));
  const queries = createQueryClient();
  if (__BRINDLECOT_DEV__) void import('./devtools').then((m) => m.attachQueries(queries));
  auth.subscribe('signed-out', () => forgetSessionState(queries));
  installMemoryRelease(queries);
  const root = document.getElementById('root');
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <QueryClientProvider client={queries}>
        <AuthContext.Provider value={auth}>
          <SessionProvider auth={auth}>
            <App />
          </SessionProvider>
        </AuthContext.Provider>
      </QueryClientProvider>
    </StrictMode>,
  );
}

void start();
