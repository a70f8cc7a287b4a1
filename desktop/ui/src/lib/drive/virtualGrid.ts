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
  return {
    start: startRow * columns,
    end: Math.min(g.count, endRow * columns),
    padTop: startRow * height,
    padBottom: (rows - endRow) * height,
  }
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
