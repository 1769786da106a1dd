// The end-to-end encryption format both the desktop client and the
// devstack's demo devices speak: sealed boxes to a device's P-256 key, chat
// keys, encrypted texts, key fingerprints, and the signatures of identity
// and device keys over devices and messages. Web Crypto only, so it runs
// in the page and in Node alike.

export * from './base64';
export * from './keys';
export * from './seal';
export * from './sign';
