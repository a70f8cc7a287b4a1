import { afterEach, describe, expect, it } from 'vitest'
import { dragEntryIds, dragPayload, setInWindowDrag } from './dragData'

const carrying = (data: Record<string, string>) => ({ getData: (type: string) => data[type] ?? '' })

afterEach(() => setInWindowDrag(null))

describe('what a drop carries', () => {
  it.each([
    ['the window’s own payload', carrying({ 'application/json': dragPayload([3, '4']) }), null, [3, '4']],
    ['the payload as plain text', carrying({ 'text/plain': dragPayload([5]) }), null, [5]],
    ['files from the desktop', carrying({ Files: 'x' }), null, null],
    ['a link or text from elsewhere', carrying({ 'text/plain': 'https://example.test/a' }), null, null],
    ['JSON that is not ours', carrying({ 'application/json': '{"type":"other","ids":[1]}' }), null, null],
    ['an empty id list', carrying({ 'application/json': dragPayload([]) }), null, null],
    ['a drag in progress in the window whose data the browser hides', carrying({}), [7, 8], [7, 8]],
    ['no data transfer at all', null, null, null],
  ] as const)('%s', (_, data, inWindow, expected) => {
    setInWindowDrag(inWindow ? [...inWindow] : null)
    expect(dragEntryIds(data)).toEqual(expected === null ? null : [...expected])
  })
})
