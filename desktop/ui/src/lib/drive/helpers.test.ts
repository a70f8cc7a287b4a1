import { describe, expect, it } from 'vitest'
import { entryDisplayName, findPathInTree, formatBytes } from './helpers'

// The system-folder rules and capability predicates that helpers re-exports
// are tested in their own package (packages/capabilities).

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [undefined, '0 B'],
    ['abc', '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5_242_880, '5 MB'],
    [1024 ** 3, '1 GB'],
    [1024 ** 8, '1 YB'],
    [1024 ** 9, '1024 YB'],
  ])('%s → %s', (size, want) => expect(formatBytes(size)).toBe(want))

  it('honours the decimals', () => expect(formatBytes(1_234_567, 2)).toBe('1.18 MB'))
})

describe('entryDisplayName', () => {
  it.each([
    [{ name: 'notes', extension: 'txt' }, 'notes.txt'],
    [{ name: '.env', extension: 'txt' }, '.env.txt'],
    [{ name: 'a.b', extension: 'c' }, 'a.b'],
    [{ name: 'report', extension: '..pdf ' }, 'report.pdf'],
    [{ name: '', extension: '' }, 'unnamed'],
    [{ name: 'x', extension: '' }, 'x'],
  ])('%o → %s', (entry, want) => expect(entryDisplayName(entry)).toBe(want))
})

describe('findPathInTree', () => {
  const tree = [{ id: null, name: 'My Drive', children: [{ id: 5, name: 'Docs', children: [{ id: '7', name: 'Deep', children: [] }] }] }]
  it('finds ids as text or number, and the root', () => {
    expect(findPathInTree(tree, '5')).toEqual([{ id: null, name: 'My Drive' }, { id: 5, name: 'Docs' }])
    expect(findPathInTree(tree, 7)?.map((c) => c.name)).toEqual(['My Drive', 'Docs', 'Deep'])
    expect(findPathInTree(tree, null)).toEqual([{ id: null, name: 'My Drive' }])
    expect(findPathInTree(tree, 99)).toBeNull()
  })
})
