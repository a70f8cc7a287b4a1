import { describe, expect, it } from 'vitest'
import { previewRename, type RenameOptions } from './batchRename'

const base: RenameOptions = { mode: 'pattern', baseName: 'Item', startNumber: 1, find: '', replace: '', prefix: '', suffix: '' }
const file = (name: string) => ({ id: name, name, size: 1 })
const run = (names: string[], o: Partial<RenameOptions>) => previewRename(names.map(file), { ...base, ...o }).map((r) => r.next)

describe('batch rename', () => {
  it.each([
    ['numbering from 9 keeps each extension', ['a.jpg', 'b.png', 'c'], { startNumber: 9 }, ['Item_009.jpg', 'Item_010.png', 'Item_011']],
    ['numbering past 999 has four digits', ['a.txt', 'b.txt'], { startNumber: 999 }, ['Item_999.txt', 'Item_1000.txt']],
    ['a start number below 1 counts from 1', ['a.txt'], { startNumber: 0 }, ['Item_001.txt']],
    ['replace every occurrence, case-sensitive', ['banana.txt', 'BANANA.txt'], { mode: 'replace', find: 'a', replace: '' }, ['bnn.txt', 'BANANA.txt']],
    ['an empty find text changes nothing', ['banana.txt'], { mode: 'replace', find: '', replace: 'x' }, ['banana.txt']],
    ['prefix and suffix around the stem', ['photo.jpg'], { mode: 'prefix_suffix', prefix: 'x_', suffix: '_v2' }, ['x_photo_v2.jpg']],
    ['a leading dot or no dot: around the whole name', ['.bashrc', 'README', 'arch.tar.gz'], { mode: 'prefix_suffix', prefix: 'x_', suffix: '_v2' }, ['x_.bashrc_v2', 'x_README_v2', 'x_arch.tar_v2.gz']],
    ['a result of spaces keeps the current name', ['a b.txt'], { mode: 'replace', find: 'a b.txt', replace: '   ' }, ['a b.txt']],
    ['the result is trimmed', ['x.txt'], { mode: 'prefix_suffix', prefix: '  ' }, ['x.txt']],
  ] as const)('%s', (_, names, o, expected) => {
    expect(run([...names], o)).toEqual(expected)
  })

  it('keeps the whole name as stem for an entry with neither size nor extension', () => {
    const [row] = previewRename([{ id: 1, name: 'Docs.old' }], { ...base, mode: 'prefix_suffix', suffix: '_v2' })
    expect(row.next).toBe('Docs.old_v2')
  })
})
