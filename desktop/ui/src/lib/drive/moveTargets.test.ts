import { describe, expect, it } from 'vitest'
import { destinationText, disabledTargetIds, searchTargets, topFolders } from './moveTargets'
import type { TreeNode } from './helpers'

// My Drive ─┬ Docs (1) ─┬ Work (2) ── Old (3)
//           │           └ Home (4)
//           └ Photos (5)
const tree: TreeNode[] = [
  {
    id: null,
    name: 'My Drive',
    children: [
      { id: 1, name: 'Docs', children: [{ id: 2, name: 'Work', children: [{ id: 3, name: 'Old', children: [] }] }, { id: 4, name: 'Home', children: [] }] },
      { id: 5, name: 'Photos', children: [] },
    ],
  },
]

describe('move targets', () => {
  it.each([
    ['a moved folder and everything below it', [2], ['2', '3']],
    ['ids sent as text match numeric tree ids', ['1'], ['1', '2', '3', '4']],
    ['two moved folders', [3, 5], ['3', '5']],
    ['a file (not in the tree) disables nothing', [99], []],
    ['no ids', [], []],
  ])('%s', (_, moved, disabled) => {
    expect([...disabledTargetIds(tree, moved)].sort()).toEqual(disabled)
  })

  it('lists the children of the top node under the root row', () => {
    expect(topFolders(tree).map((n) => n.name)).toEqual(['Docs', 'Photos'])
    expect(topFolders(null)).toEqual([])
  })

  it('searches names and paths, case-insensitively, with disabled rows marked', () => {
    const off = disabledTargetIds(tree, [2])
    const rows = searchTargets(tree, '  WORK ', 'My Drive', off)
    expect(rows).toEqual([
      { id: 2, name: 'Work', path: 'Docs / Work', disabled: true },
      { id: 3, name: 'Old', path: 'Docs / Work / Old', disabled: true },
    ])
    expect(searchTargets(tree, 'docs / h', 'My Drive', off).map((r) => r.name)).toEqual(['Home'])
    expect(searchTargets(tree, 'my', 'My Drive', off).map((r) => r.id)).toEqual([null])
    expect(searchTargets(tree, '   ', 'My Drive', off)).toEqual([])
    expect(searchTargets(tree, 'nothing', 'My Drive', off)).toEqual([])
  })

  it.each([
    ['the root', null, 'My Drive'],
    ['a nested folder, from the root down', 3, 'My Drive › Docs › Work › Old'],
    ['a folder the tree does not hold', 42, 'Selected folder'],
  ])('destination of %s', (_, target, text) => {
    expect(destinationText(tree, target, 'My Drive', 'Selected folder')).toBe(text)
  })
})
