import { describe, expect, it } from 'vitest'
import { brakeThreshold, foldersOverlap, lastPathComponent, pairValues, ignorePatternAnswer, type PairFormState } from './settingsForm'

describe('the overlap of the sync and download folders', () => {
  it.each([
    ['/home/u/Korvantis', '/home/u/Korvantis', true],
    ['/home/u/Korvantis/', '/home/u/Korvantis', true],
    [' /home/u/Korvantis ', '/home/u/Korvantis//', true],
    ['C:\\Users\\u\\Korvantis\\', 'C:\\Users\\u\\Korvantis', true],
    ['/home/u/Korvantis', '/home/u/Korvantis-Sync', false],
    ['/home/u/Korvantis', '/home/u/korvantis', false],
    [null, '/home/u/Korvantis', false],
    ['/', '/', false], // nothing left after the separators: no folder to compare
    ['', '', false],
  ])('%j and %j overlap: %s', (root, download, expected) => {
    expect(foldersOverlap(root, download)).toBe(expected)
  })
})

describe('adding an ignore pattern', () => {
  it.each([
    [[], '*.bak', { add: ['*.bak'] }],
    [['*.bak'], '  *.bak ', { already: 'listed', pattern: '*.bak' }],
    [[], ' *.tmp ', { already: 'builtin', pattern: '*.tmp' }],
    [['*.bak'], 'node_modules/**', { already: 'builtin', pattern: 'node_modules/**' }],
    [['*.bak'], '   ', null],
    [[], '', null],
    [['*.bak'], ' build/** ', { add: ['*.bak', 'build/**'] }],
  ])('to %j, typing %j gives %j', (list, typed, expected) => {
    expect(ignorePatternAnswer(list, typed)).toEqual(expected)
  })
})

describe('the safety brake threshold typed', () => {
  it.each([
    ['1', 3],
    ['-20', 3],
    ['3', 3],
    ['25', 25],
    ['7.6', 8],
    [250, 250],
    ['', null],
    ['  ', null],
    ['abc', null],
    ['Infinity', null],
  ])('%j is kept as %j', (typed, expected) => {
    expect(brakeThreshold(typed)).toBe(expected)
  })
})

describe('saving the folder-pair form', () => {
  const roots = [
    { id: 7, name: 'Photos' },
    { id: 'x9', name: 'Work' },
  ]
  const form = (over: Partial<PairFormState>): PairFormState => ({
    localPath: '/home/u/Pictures',
    remoteFolderId: null,
    remoteFolderName: '',
    syncDirection: 'upload_only',
    createNewFolder: false,
    ...over,
  })
  it.each([
    ['an existing folder wins over a typed name', form({ remoteFolderId: '7', remoteFolderName: 'Typed' }), { remoteFolderId: 7, remoteFolderName: 'Photos' }],
    ['a typed name for a new folder', form({ createNewFolder: true, remoteFolderId: 7, remoteFolderName: ' Holiday ' }), { remoteFolderId: null, remoteFolderName: 'Holiday' }],
    ['no name: the local folder’s own', form({ localPath: ' /home/u/Pictures/ ' }), { localPath: '/home/u/Pictures/', remoteFolderId: null, remoteFolderName: 'Pictures' }],
    ['a folder not at the root keeps its id and given name', form({ remoteFolderId: 55, remoteFolderName: 'Deep' }), { remoteFolderId: 55, remoteFolderName: 'Deep' }],
  ])('%s', (_, state, expected) => {
    expect(pairValues(state, roots, 'Korvantis')).toMatchObject(expected)
  })
  it('refuses a blank local path', () => {
    expect(pairValues(form({ localPath: '   ' }), roots, 'Korvantis')).toBe('no-local-path')
  })
  it.each([
    ['/', 'Korvantis'],
    ['C:\\Data\\Scans\\', 'Scans'],
    ['/srv/a b', 'a b'],
  ])('the last component of %j is %j', (path, expected) => {
    expect(lastPathComponent(path, 'Korvantis')).toBe(expected)
  })
})
