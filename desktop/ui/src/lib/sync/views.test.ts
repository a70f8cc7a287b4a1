import { describe, expect, it } from 'vitest'
import { relativeTime } from '../relativeTime'
import { syncStatusOf, type SyncStatusFacts } from './status'
import { allFolderIds, filterScopeFolders, foldersOverlap, lastPathSegment, vaultPinError, wizardSteps } from './wizard'

const idle: SyncStatusFacts = { syncEnabled: true, hasMassDeletionAlert: false, isPaused: false, conflictCount: 0, isSyncing: false, pendingCount: 0 }

describe('sync status', () => {
  it.each<[string, Partial<SyncStatusFacts>, string, string, number?]>([
    ['disabled wins over everything', { syncEnabled: false, hasMassDeletionAlert: true, isPaused: true, conflictCount: 3, isSyncing: true }, 'sync.status.disabled', 'slate'],
    ['an alert wins over a pause', { hasMassDeletionAlert: true, isPaused: true, conflictCount: 2 }, 'sync.status.safety_pause', 'amber'],
    ['a pause wins over conflicts', { isPaused: true, conflictCount: 2, isSyncing: true }, 'tray.status.paused', 'amber'],
    ['conflicts win over a running pass', { conflictCount: 2, isSyncing: true, pendingCount: 5 }, 'sync.status.conflicts', 'rose', 2],
    ['syncing counts the pending tasks', { isSyncing: true, pendingCount: 5 }, 'sync.status.syncing', 'sky', 5],
    ['otherwise up to date', {}, 'sync.status.up_to_date', 'emerald'],
  ])('%s', (_, facts, key, color, count) => {
    const s = syncStatusOf({ ...idle, ...facts })
    expect(s.key).toBe(key)
    expect(s.color).toBe(color)
    expect(s.args?.count).toBe(count)
  })
})

describe('set-up wizard rules', () => {
  it('declining sync drops the scope step and moves the vault forward', () => {
    expect(wizardSteps('enable')).toEqual({ scope: 3, vault: 4, total: 5 })
    expect(wizardSteps('decline')).toEqual({ scope: null, vault: 3, total: 4 })
  })

  it.each<[string | null, string | null, boolean]>([
    ['/home/ada/Korvantis', '/home/ada/Korvantis/', true],
    [' /home/ada/Korvantis\\ ', '/home/ada/Korvantis', true],
    ['/home/ada/Korvantis', '/home/ada/Downloads', false],
    ['/home/ada/korvantis', '/home/ada/Korvantis', false],
    ['', '', false],
    ['/', '/', false],
    [null, '/home/ada', false],
  ])('overlap of %j and %j: %s', (root, downloads, expected) => {
    expect(foldersOverlap(root, downloads)).toBe(expected)
  })

  it.each<[string, string, string | null]>([
    ['', '', 'sync.wizard.vault_error_required'],
    ['123', '123', 'sync.wizard.vault_error_required'],
    ['12a4', '12a4', 'sync.wizard.vault_error_numeric'],
    ['١٢٣٤', '١٢٣٤', 'sync.wizard.vault_error_numeric'],
    ['1234', '1235', 'sync.wizard.vault_error_mismatch'],
    ['0042', '0042', null],
  ])('PIN %j confirmed as %j', (pin, confirmation, error) => {
    expect(vaultPinError(pin, confirmation)).toBe(error)
  })

  it('the folder filter ignores case; select-all takes only folders with an id, as text', () => {
    const folders = [{ id: 7, name: 'Photos' }, { id: 'x9', name: 'photo archive' }, { id: null, name: 'Phantom' }, { id: 3, name: 'Docs' }]
    expect(filterScopeFolders(folders, '  PHOTO ').map((f) => f.name)).toEqual(['Photos', 'photo archive'])
    expect(filterScopeFolders(folders, '')).toHaveLength(4)
    expect(allFolderIds(folders)).toEqual(['7', 'x9', '3'])
  })

  it('a picked folder names the cloud folder by its last component', () => {
    expect(lastPathSegment('/home/ada/Pictures/Archive/')).toBe('Archive')
    expect(lastPathSegment('C:\\Users\\ada\\Creator')).toBe('Creator')
  })
})

describe('relative time', () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0)
  it.each<[number | string | null, string]>([
    [null, ''],
    ['not a date', ''],
    [now - 59_000, 'just now'],
    [now + 5_000, 'just now'],
    [now - 60_000, '1m ago'],
    [now - 3 * 3_600_000 - 1, '3h ago'],
    [new Date(now - 2 * 86_400_000).toISOString(), '2d ago'],
  ])('%j', (time, text) => {
    expect(relativeTime(time, now)).toBe(text)
  })
  it('a month or older shows the date; other languages use their own words', () => {
    expect(relativeTime(now - 31 * 86_400_000, now, 'en-US')).toBe('5/15/2026')
    expect(relativeTime(now - 10_000, now, 'de')).toBe('jetzt')
    expect(relativeTime(now - 2 * 86_400_000, now, 'de')).toBe('vorgestern')
    expect(relativeTime(now - 5 * 60_000, now, 'fr').replace(/\s/g, ' ')).toBe('il y a 5 min')
  })
})
