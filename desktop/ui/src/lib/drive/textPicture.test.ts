import { describe, expect, it } from 'vitest'
import { PICTURE_BYTES, textPicture } from './textPicture'

describe("a text file's picture", () => {
  it('draws Markdown as a page of headings, items and text, without its marks', () => {
    const md = '# Release *notes*\n\n- Faster [sync](https://x.test)\n1. `First`\n```\ncode\n```\n> quoted words\n'
    expect(textPicture('notes.md', md)).toEqual({
      form: 'page',
      blocks: [
        { kind: 'heading', text: 'Release notes' },
        { kind: 'item', text: 'Faster sync' },
        { kind: 'item', text: 'First' },
        { kind: 'text', text: 'code' },
        { kind: 'text', text: 'quoted words' },
      ],
    })
  })

  it.each([
    ['cities.csv', 'city,"Name, long","say ""hi"""\nBerlin,3.7M,x,extra,more\n\n', [['city', 'Name, long', 'say "hi"'], ['Berlin', '3.7M', 'x', 'extra']]],
    ['cities.tsv', 'a\tb\n1\t2', [['a', 'b'], ['1', '2']]],
  ])('draws %s as a table of its first rows and columns, quotes understood', (name, text, rows) => {
    expect(textPicture(name, text)).toEqual({ form: 'table', rows })
  })

  it('leaves out a last line the byte limit cut, and draws other text as its lines', () => {
    const text = 'line one\n\tindented\n' + 'x'.repeat(PICTURE_BYTES)
    expect(textPicture('run.log', text)).toEqual({ form: 'lines', lines: ['line one', '  indented'] })
  })
})
