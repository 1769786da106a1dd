import './styles.css';

import { QueryClientProvider } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './shell/App';
import { createQueryClient } from './shell/queryClient';
import { initTheme } from './shell/theme';
import { restoreUiStore } from './shell/uiStore';

// The theme applies before the first screen is drawn.
initTheme();
// The remembered account comes back in the background; nothing waits for it.
void restoreUiStore();

window.addEventListener('error', (e) => reportError(e.error ?? e.message));
window.addEventListener('unhandledrejection', (e) => reportError(e.reason));

// Uncaught errors are collected here; nothing is sent anywhere.
function reportError(error: unknown): void {
  void error;
}

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <QueryClientProvider client={createQueryClient()}>
        <App />
      </QueryClientProvider>
    </StrictMode>,
  );
}
