// Which rows of a long grid or list to draw: only those in or near the
// visible part, with spacers standing in for the rest, so that opening a
// folder costs the same whether it holds a hundred entries or ten thousand.

export interface GridWindow {
  /** The entries to draw, as the half-open range [start, end). */
  start: number
  end: number
  /** The height in pixels that stands for the rows above and below. */
  padTop: number
  padBottom: number
}

export interface GridGeometry {
  count: number
  columns: number
  /** One row's height including the gap below it. */
  rowHeight: number
  /** The visible part, in pixels from the top of the grid (may be negative). */
  viewTop: number
  viewHeight: number
  /** Rows drawn beyond each edge, so quick scrolling shows no gaps. */
  overscan: number
  /** How many of the `count` entries are there to draw (all when not given); the rest only take their room. */
  listed?: number
}

export function gridWindow(g: GridGeometry): GridWindow {
  const columns = Math.max(1, Math.floor(g.columns) || 1)
  const rows = Math.ceil(Math.max(0, g.count) / columns)
  if (rows === 0) return { start: 0, end: 0, padTop: 0, padBottom: 0 }
  const height = g.rowHeight > 0 ? g.rowHeight : 1
  const first = Math.floor(Math.max(0, g.viewTop) / height) - g.overscan
  const last = Math.ceil(Math.max(0, g.viewTop + Math.max(0, g.viewHeight)) / height) + g.overscan
  const startRow = Math.min(rows, Math.max(0, first))
  const endRow = Math.min(rows, Math.max(startRow, last))
  const start = startRow * columns
  const end = Math.max(start, Math.min(g.count, g.listed ?? g.count, endRow * columns))
  // Rows of the window with nothing to draw yet are padding too.
  const drawnRows = Math.ceil((end - start) / columns)
  return { start, end, padTop: startRow * height, padBottom: (rows - startRow - drawnRows) * height }
}

/** How many columns of at least `min` pixels with `gap` between fit in `width`. */
export function columnsFor(width: number, min: number, gap: number): number {
  if (!(width > 0)) return 1
  return Math.max(1, Math.floor((width + gap) / (min + gap)))
}

/** The scroll position that brings row `row` into view, or null when it already is. */
export function revealRow(row: number, rowHeight: number, gridTop: number, scrollTop: number, viewHeight: number): number | null {
  const top = gridTop + row * rowHeight
  const bottom = top + rowHeight
  if (top < scrollTop) return top
  if (bottom > scrollTop + viewHeight) return bottom - viewHeight
  return null
}

/**
 * How many pages of a listing to ask for now: none while the end of what is
 * listed (in pixels from the top of the scrolled content) lies more than
 * `margin` below the visible part's bottom, else enough pages of
 * `pageHeight` pixels to pass that point, one at least and `most` at most.
 */
export function pagesToAsk(listedEnd: number, viewBottom: number, margin: number, pageHeight: number, most: number): number {
  const short = viewBottom + margin - listedEnd
  if (!(short > 0)) return 0
  const pages = pageHeight > 0 ? Math.ceil(short / pageHeight) : 1
  return Math.max(1, Math.min(Math.max(1, most), pages))
}
