import { afterEach, describe, expect, it } from 'vitest';

import { useUiStore } from '../state/uiStore';
import {
  navigate,
  parseAppLink,
  parseNavigation,
  requestNavigation,
  NAVIGATE_EVENT,
  useNavigation,
} from './store';

afterEach(() => {
  useNavigation.getState().reset();
  useUiStore.setState({ activeChatId: null, activeDmPartnerId: null });
});

describe('navigation', () => {
  it('opens a view at a place', () => {
    navigate('ai-chat', { chatId: 'c1' });
    expect(useNavigation.getState().view).toBe('ai-chat');
    expect(useUiStore.getState().activeChatId).toBe('c1');

    navigate('team-chat', { dmPartnerId: 'u2' });
    expect(useNavigation.getState().view).toBe('team-chat');
    expect(useUiStore.getState().activeDmPartnerId).toBe('u2');
    expect(useUiStore.getState().activeChatId).toBe('c1');

    navigate('admin', { tab: 'audit' });
    navigate('settings', { section: 'notifications' });
    navigate('projects', { projectId: 'p1' });
    expect(useNavigation.getState()).toMatchObject({
      view: 'projects',
      adminTab: 'audit',
      settingsSection: 'notifications',
      projectId: 'p1',
    });
  });

  it('keeps a view’s place when it is opened again without one', () => {
    navigate('admin', { tab: 'devices' });
    navigate('settings');
    navigate('admin');
    expect(useNavigation.getState().adminTab).toBe('devices');
  });

  it('sends unknown view ids to the AI chat view and ignores places of other views', () => {
    navigate('settings');
    navigate('no-such-view', { tab: 'team' });
    expect(useNavigation.getState().view).toBe('ai-chat');
    expect(useNavigation.getState().adminTab).toBeNull();
  });

  it.each([
    ['projects', { view: 'projects', place: {} }],
    ['', null],
    [null, null],
    [42, null],
    [{ view: '' }, null],
    [{ chatId: 'c1' }, null],
    [
      { view: 'ai-chat', chatId: 'c1', tab: 5, section: '', extra: 'x' },
      { view: 'ai-chat', place: { chatId: 'c1' } },
    ],
  ])('reads the event detail %j', (detail, parsed) => {
    expect(parseNavigation(detail)).toEqual(parsed);
  });

  it('raises the window event with the view and the place', () => {
    const seen: unknown[] = [];
    const listener = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener(NAVIGATE_EVENT, listener);
    requestNavigation('projects');
    requestNavigation('ai-chat', { chatId: 'c9' });
    window.removeEventListener(NAVIGATE_EVENT, listener);
    expect(seen).toEqual(['projects', { view: 'ai-chat', chatId: 'c9' }]);
  });

  it.each([
    ['app://admin?tab=audit', { view: 'admin', place: { tab: 'audit' } }],
    ['APP://Settings?section=credentials', { view: 'settings', place: { section: 'credentials' } }],
    ['app://team-chat?dmPartnerId=u2&evil=1', { view: 'team-chat', place: { dmPartnerId: 'u2' } }],
    ['app:notifications', { view: 'notifications', place: {} }],
    ['app://nowhere', null],
    ['app://', null],
    ['https://admin', null],
    ['not a link', null],
  ])('reads the app link %s', (link, parsed) => {
    expect(parseAppLink(link, 'app')).toEqual(parsed);
  });
});
