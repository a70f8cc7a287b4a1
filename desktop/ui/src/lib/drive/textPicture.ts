// What the card of a Markdown or CSV file shows of it: the start of a
// Markdown file as a page (headings, list items, paragraphs), a CSV or TSV
// file as a table. Only the first bytes of a file are read for it.

export const PICTURE_BYTES = 2048
const MAX_LINES = 12
const MAX_ROWS = 7
const MAX_COLUMNS = 4

export type TextPicture =
  | { form: 'page'; blocks: { kind: 'heading' | 'item' | 'text'; text: string }[] }
  | { form: 'table'; rows: string[][] }
  | { form: 'lines'; lines: string[] }

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
}

/** Whether a file of this name gets a picture of its text. */
export function picturesText(name: string): boolean {
  return ['md', 'markdown', 'csv', 'tsv'].includes(extensionOf(name))
}

/** The cells of one CSV line: commas (tabs in TSV) outside double quotes split it; "" is a quote. */
function cells(line: string, separator: string): string[] {
  const out: string[] = []
  let cell = ''
  let quoted = false
  for (let i = 0; i < line.length; i++) {
    const c = line[i]
    if (quoted) {
      if (c === '"' && line[i + 1] === '"') {
        cell += '"'
        i++
      } else if (c === '"') quoted = false
      else cell += c
    } else if (c === '"') quoted = true
    else if (c === separator) {
      out.push(cell.trim())
      cell = ''
    } else cell += c
  }
  out.push(cell.trim())
  return out
}

// Markdown's inline marks, which a picture this small does not draw.
const inline = (s: string) => s.replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1').replace(/[*_`~]+/g, '').trim()

export function textPicture(name: string, text: string): TextPicture {
  // The last line may have been cut by the byte limit.
  const lines = text.replace(/\r\n?/g, '\n').split('\n')
  if (text.length >= PICTURE_BYTES) lines.pop()
  const ext = extensionOf(name)
  if (ext === 'csv' || ext === 'tsv') {
    const rows = lines.filter((l) => l.trim()).slice(0, MAX_ROWS).map((l) => cells(l, ext === 'tsv' ? '\t' : ',').slice(0, MAX_COLUMNS))
    return { form: 'table', rows }
  }
  if (ext === 'md' || ext === 'markdown') {
    const blocks: { kind: 'heading' | 'item' | 'text'; text: string }[] = []
    for (const raw of lines) {
      const line = raw.trim()
      if (!line || /^(```|---|\*\*\*|<!--)/.test(line)) continue
      const heading = /^#{1,6}\s+(.*)$/.exec(line)
      const item = /^([-*+]|\d+[.)])\s+(.*)$/.exec(line)
      if (heading) blocks.push({ kind: 'heading', text: inline(heading[1]) })
      else if (item) blocks.push({ kind: 'item', text: inline(item[2]) })
      else blocks.push({ kind: 'text', text: inline(line.replace(/^>\s*/, '')) })
      if (blocks.length >= MAX_LINES) break
    }
    return { form: 'page', blocks: blocks.filter((b) => b.text) }
  }
  return { form: 'lines', lines: lines.slice(0, MAX_LINES).map((l) => l.replace(/\t/g, '  ')) }
}
