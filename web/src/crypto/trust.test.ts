import { describe, expect, it } from 'vitest';

import {
  accept,
  observe,
  observeDevicesIn,
  parsePins,
  stateOf,
  usable,
  verify,
  type Pin,
} from './trust';

const K1 = 'sha256:1';
const K2 = 'sha256:2';
const K3 = 'sha256:3';

type Step = ['see', string] | ['accept'] | ['verify', string];

function run(steps: Step[]): Pin | undefined {
  let pin: Pin | undefined;
  for (const step of steps) {
    if (step[0] === 'see') pin = observe(pin, step[1]);
    else if (step[0] === 'accept') pin = pin && accept(pin);
    else pin = pin && verify(pin, step[1]);
  }
  return pin;
}

describe('trust on first use', () => {
  it.each<[string, Step[], ReturnType<typeof stateOf>, string | undefined]>([
    ['nothing seen', [], 'trusted', undefined],
    ['the first key is trusted', [['see', K1]], 'trusted', K1],
    [
      'the same key again',
      [
        ['see', K1],
        ['see', K1],
      ],
      'trusted',
      K1,
    ],
    [
      'another key is a change',
      [
        ['see', K1],
        ['see', K2],
      ],
      'changed',
      K1,
    ],
    [
      'the change stays until accepted',
      [
        ['see', K1],
        ['see', K2],
        ['see', K2],
      ],
      'changed',
      K1,
    ],
    ['accepted, the new key is trusted', [['see', K1], ['see', K2], ['accept']], 'trusted', K2],
    [
      'the old key back undoes the change',
      [
        ['see', K1],
        ['see', K2],
        ['see', K1],
      ],
      'trusted',
      K1,
    ],
    [
      'a third key replaces the pending one',
      [['see', K1], ['see', K2], ['see', K3], ['accept']],
      'trusted',
      K3,
    ],
    [
      'verified',
      [
        ['see', K1],
        ['verify', K1],
      ],
      'verified',
      K1,
    ],
    [
      'a verified key that changes blocks',
      [
        ['see', K1],
        ['verify', K1],
        ['see', K2],
      ],
      'verified-changed',
      K1,
    ],
    [
      'accepting a verified change drops the verification',
      [['see', K1], ['verify', K1], ['see', K2], ['accept']],
      'trusted',
      K2,
    ],
    [
      'a changed key cannot be verified before it is accepted',
      [
        ['see', K1],
        ['see', K2],
        ['verify', K2],
      ],
      'changed',
      K1,
    ],
    [
      'only the trusted key can be verified',
      [
        ['see', K1],
        ['verify', K2],
      ],
      'trusted',
      K1,
    ],
    ['accepting without a change changes nothing', [['see', K1], ['accept']], 'trusted', K1],
  ])('%s', (_, steps, state, fingerprint) => {
    const pin = run(steps);
    expect(stateOf(pin)).toBe(state);
    expect(pin?.fingerprint).toBe(fingerprint);
  });

  it('only trusted and verified people are sealed to', () => {
    expect(
      ['trusted', 'verified', 'changed', 'verified-changed'].map((s) => usable(s as never)),
    ).toEqual([true, true, false, false]);
  });

  it('stored pins read back; malformed ones are dropped, never trusted', () => {
    const text = JSON.stringify({
      a: { fingerprint: K1, verified: true },
      b: { fingerprint: K1, verified: 'yes', changedTo: K2 },
      c: { verified: true },
      d: null,
    });
    expect(parsePins(text)).toEqual({
      a: { fingerprint: K1, verified: true },
      b: { fingerprint: K1, verified: false, changedTo: K2 },
    });
    expect(parsePins('not json')).toEqual({});
    expect(parsePins(null)).toEqual({});
  });
});

describe('a person’s new devices', () => {
  const pin: Pin = { fingerprint: K1, verified: false };

  it('the first list is taken as it is; a device added later is noticed, per account', () => {
    const first = observeDevicesIn('a', pin, ['a/laptop']);
    expect(first.newDevice).toBeUndefined();
    expect(observeDevicesIn('a', first, ['a/laptop'])).toBe(first);
    // Another account's first list is no new device either.
    const both = observeDevicesIn('b', first, ['b/laptop']);
    expect(both.newDevice).toBeUndefined();
    expect(both.devices).toEqual(['a/laptop', 'b/laptop']);
    const added = observeDevicesIn('a', both, ['a/laptop', 'a/desktop']);
    expect(added.newDevice).toBe(true);
    expect(added.devices).toEqual(['a/desktop', 'a/laptop', 'b/laptop']);
    // Dismissed, it stays dismissed until yet another device comes.
    const dismissed = { ...added, newDevice: false };
    expect(observeDevicesIn('a', dismissed, ['a/laptop', 'a/desktop'])).toBe(dismissed);
    expect(observeDevicesIn('a', dismissed, ['a/laptop', 'a/desktop', 'a/phone']).newDevice).toBe(
      true,
    );
  });

  it('pins keep their devices through the vault', () => {
    const text = JSON.stringify({
      a: { fingerprint: K1, verified: false, devices: ['x/1'], newDevice: true },
    });
    expect(parsePins(text).a).toEqual({
      fingerprint: K1,
      verified: false,
      devices: ['x/1'],
      newDevice: true,
    });
  });
});
