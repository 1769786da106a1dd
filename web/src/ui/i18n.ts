// The translation table: one language, English, which is also the fallback.
// Values are plain text and inserted as such.

const en = {
  app: { name: 'Brindlecot', tagline: 'AI chat with compliance protection' },
  auth: {
    signIn: 'Sign In',
    signOut: 'Sign Out',
    signingIn: 'Signing in…',
    mfaChallenge: 'Enter your verification code',
    mfaSubmit: 'Verify',
    sessionExpired: 'Your session has expired. Please sign in again.',
    switchAccount: 'Switch Account',
  },
  chat: {
    newChat: 'New Chat',
    sendMessage: 'Send Message',
    regenerate: 'Regenerate',
    copy: 'Copy',
    pin: 'Pin',
    unpin: 'Unpin',
    export: 'Export',
    search: 'Search chats…',
    noChats: 'No chats yet. Start a conversation.',
    blocked: 'This message was blocked by Brindlecot compliance policy.',
    redacted: 'Content redacted',
    contextWarning: 'Approaching context limit. Consider summarising or starting a new chat.',
    title: 'Chat title',
    renameHint: 'Double-click to rename',
    rename: 'Rename',
    dropFiles: 'Drop files to attach',
    summarise: 'Summarise',
    summariseHint: 'Summarise conversation to free context',
    tokensHint: 'Estimated tokens in this conversation',
    provider: 'Provider',
    model: 'Model',
    noProviders: 'No providers configured',
    team: 'Team',
    removeSkill: 'Remove active skill',
    attach: 'Attach file',
    message: 'Message',
    placeholder: 'Type a message…',
    placeholderWithTools: 'Type a message or /tool <name> <args>…',
    stop: 'Stop generating',
    send: 'Send',
    searchChats: 'Search chats',
    searchMessages: 'Search messages',
    searchMessagesPlaceholder: 'Search messages…',
    newChatAction: 'New chat',
    titles: 'Titles',
    messages: 'Messages',
    noTitleMatch: 'No chat titles match.',
    deleteChat: 'Delete chat',
    deleteChatNamed: 'Delete chat {title}',
    deleteChatText: '"{title}" and all its messages will be deleted.',
    editMessage: 'Edit message',
    pinned: 'Pinned',
    fork: 'Fork',
    rerun: 'Re-run',
    tokens: '~{count} tokens',
    remaining: '· {remaining}/{total} remaining',
    toolCalls: 'Tool calls',
  },
  nav: {
    workspace: 'Workspace',
    compliance: 'Compliance',
    account: 'Account',
    aiChat: 'AI Chat',
    teamChat: 'Team Chat',
    projects: 'Projects',
    mcpTools: 'MCP Tools',
    auditLog: 'Audit Log',
    notifications: 'Notifications',
    adminPanel: 'Admin Panel',
    settings: 'Settings',
    skills: 'Skills',
    collapse: 'Collapse',
  },
  sidebar: {
    chats: 'Chats',
    dms: 'Direct Messages',
    projects: 'Projects',
    skills: 'Skills',
    admin: 'Admin Panel',
    settings: 'Settings',
    notifications: 'Notifications',
  },
  project: {
    create: 'Create Project',
    archive: 'Archive',
    invite: 'Invite Members',
    files: 'Project Files',
    noProjects: 'No projects yet.',
  },
  admin: {
    title: 'Admin Panel',
    team: 'Team Management',
    rollout: 'User Rollout',
    mcp: 'MCP Hub',
    gateway: 'Gateway',
    audit: 'Audit & Compliance',
    monitoring: 'Monitoring',
    updates: 'Update Management',
    notAvailable: 'This feature is not yet available.',
  },
  notifications: {
    title: 'Notifications',
    markRead: 'Mark as Read',
    clearAll: 'Clear All',
    empty: 'No notifications.',
  },
  updates: {
    available: 'Update available',
    downloading: 'Downloading update…',
    ready: 'Update ready — restart to apply',
    critical: 'Critical security update',
  },
  common: {
    save: 'Save',
    cancel: 'Cancel',
    delete: 'Delete',
    edit: 'Edit',
    loading: 'Loading…',
    error: 'An error occurred',
    retry: 'Retry',
    confirm: 'Confirm',
    back: 'Back',
    dismiss: 'Dismiss',
  },
} as const;

type Table = Record<string, Record<string, string>>;
const tables: Record<string, Table> = { en };

export type Vars = Record<string, string | number>;

/**
 * Fills the named placeholders of `template`: "{n} results" with {n: 3}
 * gives "3 results". Placeholders without a value stay as written, so a
 * missing value shows rather than vanishes.
 */
export function fill(template: string, vars?: Vars): string {
  if (!vars) return template;
  return template.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole,
  );
}

/**
 * The English text of `key` ("namespace.name"); else `fallback`; else the
 * key itself; with its placeholders filled from `vars`.
 */
export function t(key: string, fallback?: string | Vars, vars?: Vars): string {
  if (typeof fallback === 'object') return t(key, undefined, fallback);
  const dot = key.indexOf('.');
  if (dot > 0) {
    const text = tables.en?.[key.slice(0, dot)]?.[key.slice(dot + 1)];
    if (text !== undefined) return fill(text, vars);
  }
  return fill(fallback ?? key, vars);
}

export const translations = tables;
