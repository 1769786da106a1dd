/// <reference types="vite/client" />

/** True in development-profile builds. */
declare const __BRINDLECOT_DEV__: boolean;
