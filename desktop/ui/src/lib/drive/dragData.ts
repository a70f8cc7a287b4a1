// The drag payload of entries dragged inside the window.

export const DRAG_TYPE = 'drive-entries'

let inWindowDrag: Array<string | number> | null = null

/** Marks the start and end of a drag that began in the window. */
export function setInWindowDrag(ids: Array<string | number> | null): void {
  inWindowDrag = ids
}

/**
 * The entry ids a drop carries: the window's own payload, else the drag in
 * progress in the window; null for anything else (desktop files, text,
 * links), which must never move the selection.
 */
export function dragEntryIds(data: Pick<DataTransfer, 'getData'> | null | undefined): Array<string | number> | null {
  for (const type of ['application/json', 'text/plain']) {
    try {
      const text = data?.getData(type)
      if (!text) continue
      const parsed = JSON.parse(text)
      if (parsed?.type === DRAG_TYPE && Array.isArray(parsed.ids) && parsed.ids.length) return parsed.ids
    } catch {
      // not ours
    }
  }
  return inWindowDrag && inWindowDrag.length ? inWindowDrag : null
}

export const dragPayload = (ids: Array<string | number>) => JSON.stringify({ type: DRAG_TYPE, ids })
