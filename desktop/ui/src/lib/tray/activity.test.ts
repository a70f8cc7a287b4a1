// @vitest-environment node
import { describe, expect, it } from 'vitest'
import type { DriveFile } from '../drive/normalize'
import { buildActivity, fileIconKind, revealPath, stripPairPrefix, trayStorageMeter, type ActivitySources } from './activity'

const NOW = Date.parse('2026-12-16T12:00:00Z')
const file = (over: Partial<DriveFile>): DriveFile => ({ id: 1, name: 'a', size: 10, extension: '', is_favorite: false, ...over })

function sources(over: Partial<ActivitySources> = {}): ActivitySources {
  return { manifestEntries: null, syncRoot: null, transfers: [], recentFiles: [], driveFiles: [], files: [], now: NOW, ...over }
}

describe('the activity list', () => {
  it('lists an uploaded file that is also a recent cloud file once, with the local path and the entry id', () => {
    const cloud = file({ id: 42, name: 'report', extension: 'pdf', size: 2048, created_at: '2026-12-16T11:00:00Z' })
    const list = buildActivity(
      sources({
        transfers: [
          { id: 't1', name: 'report.pdf', size: 2048, status: 'completed', direction: 'upload', completedAt: NOW - 1000, localPath: '/home/u/report.pdf' },
        ],
        recentFiles: [cloud],
      }),
    )
    expect(list).toHaveLength(1)
    expect(list[0]).toMatchObject({ id: 'transfer-t1', type: 'upload', localPath: '/home/u/report.pdf', fileId: 42, driveFile: cloud })
  })

  it('merges by lower-cased name and size into the newest row, which takes what it lacks', () => {
    const list = buildActivity(
      sources({
        syncRoot: '/sync',
        manifestEntries: { 'docs/Notes.TXT': { status: 'synced', lastSyncedAt: NOW - 5000, localSize: 7 } },
        transfers: [{ id: 'd', name: 'notes.txt', size: 7, status: 'completed', direction: 'download', completedAt: NOW - 100, shareUrl: 'https://s/x' }],
      }),
    )
    expect(list).toHaveLength(1)
    expect(list[0]).toMatchObject({ type: 'download', shareUrl: 'https://s/x', localPath: '/sync/docs/Notes.TXT' })
  })

  it('keeps the 20 newest rows, newest first', () => {
    const recentFiles = Array.from({ length: 30 }, (_, i) =>
      file({ id: i, name: `f${i}`, created_at: new Date(NOW - i * 60_000).toISOString() }),
    )
    const list = buildActivity(sources({ recentFiles }))
    expect(list.map((i) => i.id)).toEqual(Array.from({ length: 20 }, (_, i) => `cloud-${i}`))
  })

  it.each([
    ['a folder', { isFolder: true, status: 'synced', lastSyncedAt: 1 }],
    ['an error entry', { status: 'error' }],
    ['an entry never synced', { status: 'synced' }],
  ])('leaves out %s of the manifest', (_, entry) => {
    expect(buildActivity(sources({ manifestEntries: { 'x.txt': entry } }))).toEqual([])
  })

  it('shows a folder pair entry by its path inside the pair and skips an empty path', () => {
    const list = buildActivity(
      sources({
        manifestEntries: {
          'pair:pair-1-abcde:/photos/cat.png': { status: 'synced', lastSyncedAt: NOW, localSize: 1 },
          'pair:pair-1-abcde:': { status: 'synced', lastSyncedAt: NOW, localSize: 1 },
        },
      }),
    )
    expect(list.map((i) => [i.name, i.path])).toEqual([['cat.png', 'photos/cat.png']])
  })

  it('takes a cloud time from created_at, then updated_at, and now when neither is valid', () => {
    const list = buildActivity(
      sources({
        recentFiles: [
          file({ id: 1, name: 'a', created_at: 'not a date', updated_at: undefined }),
          file({ id: 2, name: 'b', updated_at: '2026-12-01T00:00:00Z' }),
        ],
      }),
    )
    expect(Object.fromEntries(list.map((i) => [i.id, i.time]))).toEqual({ 'cloud-1': NOW, 'cloud-2': Date.parse('2026-12-01T00:00:00Z') })
  })

  it('matches a synced file to a drive entry by size within 512 bytes when no name list has it', () => {
    const near = file({ id: 9, name: 'big.bin', size: 10_300 })
    const list = buildActivity(
      sources({ manifestEntries: { 'big.bin': { status: 'synced', lastSyncedAt: NOW, localSize: 10_000 } }, files: [near] }),
    )
    expect(list[0].fileId).toBe(9)
    const far = buildActivity(
      sources({ manifestEntries: { 'big.bin': { status: 'synced', lastSyncedAt: NOW, localSize: 9_000 } }, files: [near] }),
    )
    expect(far[0].fileId).toBeUndefined()
  })
})

describe('the popup helpers', () => {
  it.each([
    [0, 0, 0, 'normal'],
    [50, 0, 0, 'normal'],
    [76, 100, 76, 'warning'],
    [91, 100, 91, 'danger'],
    [300, 100, 100, 'danger'],
  ])('storage %d of %d is %d%% (%s)', (used, limit, percent, tone) => {
    expect(trayStorageMeter(used, limit)).toEqual({ percent, tone })
  })

  it.each([
    ['pair:pair-1-x:/a/b.txt', 'a/b.txt'],
    ['//a.txt', 'a.txt'],
    ['a.txt', 'a.txt'],
  ])('strips %s to %s', (key, path) => expect(stripPairPrefix(key)).toBe(path))

  it('reveals a row at its local path, else under the sync root, else nowhere', () => {
    const base = { id: 'x', name: 'b', size: 0, time: 0, type: 'synced' as const, statusLabel: '' }
    expect(revealPath({ ...base, localPath: '/l/b' }, '/root')).toBe('/l/b')
    expect(revealPath({ ...base, path: 'pair:p:/a/b' }, '/root')).toBe('/root/a/b')
    expect(revealPath({ ...base, path: 'a/b' }, null)).toBeNull()
  })

  it.each([
    ['x.JPG', 'image'],
    ['x.avi', 'video'],
    ['x.m4a', 'audio'],
    ['x.tar', 'archive'],
    ['x.md', 'document'],
    ['x.heic', 'generic'],
    ['noext', 'generic'],
  ])('%s has the %s icon', (name, kind) => expect(fileIconKind(name)).toBe(kind))
})
