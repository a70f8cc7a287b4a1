import { describe, expect, it } from 'vitest'
import { arrowTarget, decideKey, decideSidebarKey, dropDeduper, isTypingTarget, placeMenu, showFileRequest } from './windowKeys'

const state = { isMac: false, selectedCount: 1, singleSelectedIsFile: true }

describe('keyboard table', () => {
  it.each([
    [{ key: 'Escape' }, 'escape', false],
    [{ key: ' ' }, 'quickLook', true],
    [{ key: 'N', ctrlKey: true, shiftKey: true }, 'newFolder', true],
    [{ key: 'o', metaKey: true }, 'uploadFiles', true],
    [{ key: 'O', ctrlKey: true, shiftKey: true }, 'uploadFolder', true],
    [{ key: 'r', ctrlKey: true }, 'refresh', true],
    [{ key: 'R', ctrlKey: true, shiftKey: true }, 'batchRename', true],
    [{ key: 'A', ctrlKey: true, shiftKey: true }, 'selectAll', true],
    [{ key: '2', ctrlKey: true }, 'viewList', true],
    [{ key: 'Backspace', ctrlKey: true }, 'deleteSelection', true],
    [{ key: 'Delete' }, 'deleteSelection', true],
    [{ key: 'ArrowUp', altKey: true }, 'navigateUp', true],
    [{ key: 'ArrowUp', ctrlKey: true }, 'navigateUp', true],
    [{ key: 'ArrowDown', ctrlKey: true }, 'openSelected', true],
    [{ key: 'ArrowLeft', shiftKey: true }, 'arrowLeft', true],
    [{ key: 'F2' }, 'renameSelection', true],
    [{ key: 'Enter' }, 'openSelected', true],
  ])('%o → %s', (event, action, prevent) => expect(decideKey(event, state)).toEqual({ action, prevent }))

  it('splits Enter by platform and ignores keys that need a selection', () => {
    expect(decideKey({ key: 'Enter' }, { ...state, isMac: true })?.action).toBe('renameSelection')
    expect(decideKey({ key: 'Enter', metaKey: true }, { ...state, isMac: true })?.action).toBe('openSelected')
    const none = { ...state, selectedCount: 0, singleSelectedIsFile: false }
    for (const key of ['Delete', 'F2', ' ', 'x']) expect(decideKey({ key }, none)).toBeNull()
  })

  it('toggles the sidebar with Control+B either case and Control+\\', () => {
    expect(decideSidebarKey({ key: 'B', ctrlKey: true })?.action).toBe('toggleSidebar')
    expect(decideSidebarKey({ key: '\\', metaKey: true })?.action).toBe('toggleSidebar')
    expect(decideSidebarKey({ key: 'b' })).toBeNull()
  })

  it('leaves typing targets alone but not checkboxes', () => {
    expect(isTypingTarget({ tagName: 'INPUT', type: 'text' })).toBe(true)
    expect(isTypingTarget({ tagName: 'DIV', isContentEditable: true })).toBe(true)
    expect(isTypingTarget({ tagName: 'INPUT', type: 'checkbox' })).toBe(false)
    expect(isTypingTarget({ tagName: 'BUTTON' })).toBe(false)
  })
})

describe('arrow cursor', () => {
  const ids = Array.from({ length: 10 }, (_, i) => i + 1)
  const sel = (first: number | null, anchor: number | null = first) => ({ has: (id: unknown) => id === first, first, anchor })
  it.each([
    ['grid Down from the 9th', 9, sel(9), 'down', 4, 9],
    ['grid Up from the 2nd', 2, sel(2), 'up', 4, 0],
    ['list Down', 3, sel(3), 'down', 1, 3],
    ['Right at the end', 10, sel(10), 'right', 4, 9],
    ['cursor gone, anchor used', 77, sel(5), 'right', 1, 5],
  ] as const)('%s', (_, cursor, selected, dir, step, index) => expect(arrowTarget(ids, cursor, selected, dir, step)?.index).toBe(index))
  it('starts at the first entry with nothing selected', () => expect(arrowTarget(ids, null, sel(null), 'down', 4)).toEqual({ index: 0, fresh: true }))
})

describe('small window rules', () => {
  it.each([
    ['near the bottom right, moved by its own size', { x: 900, y: 700 }, { width: 230, height: 297 }, { x: 760, y: 493 }],
    ['a short menu near the bottom moves up only as far as it must', { x: 400, y: 700 }, { width: 230, height: 80 }, { x: 400, y: 700 }],
    ['at the pointer where it fits', { x: 20, y: 30 }, { width: 230, height: 297 }, { x: 20, y: 30 }],
    ['taller than the window: from the top', { x: 20, y: 30 }, { width: 230, height: 900 }, { x: 20, y: 0 }],
  ])('places the context menu %s', (_, at, menu, placed) => expect(placeMenu(at, menu, { width: 1000, height: 800 })).toEqual(placed))
  it('ignores one drop reported twice within 500 ms', () => {
    let now = 0
    const fresh = dropDeduper(500, () => now)
    expect(fresh('a|b|c')).toBe(true)
    now = 300
    expect(fresh('a|b|c')).toBe(false)
    now = 900
    expect(fresh('a|b|c')).toBe(true)
    expect(fresh('other')).toBe(true)
  })
  it('reads the show-file payload in both forms', () => {
    expect(showFileRequest(7)).toEqual({ id: 7, file: null })
    expect(showFileRequest({ file: { id: 3, name: 'x' } })).toEqual({ id: 3, file: { id: 3, name: 'x' } })
    expect(showFileRequest(undefined)).toEqual({ id: null, file: null })
  })
})
