// The selection of the drive views. Ids arrive as numbers from one answer
// and as text from another, so 5 and "5" are one entry throughout.

export type Id = string | number

export interface SelectionState {
  ids: Set<Id>
  anchor: Id | null
}

function forms(id: Id): Id[] {
  const out: Id[] = [id, String(id)]
  const n = Number(id)
  if (typeof id === 'string' && id.trim() !== '' && Number.isFinite(n)) out.push(n)
  return out
}

export function hasId(set: ReadonlySet<Id>, id: Id | null | undefined): boolean {
  if (id === null || id === undefined) return false
  return forms(id).some((f) => set.has(f))
}

const indexOfId = (list: readonly Id[], id: Id) => list.findIndex((x) => String(x) === String(id))

export function selectSingle(id: Id | null | undefined): SelectionState {
  if (id === null || id === undefined) return { ids: new Set(), anchor: null }
  return { ids: new Set([id]), anchor: id }
}

export function toggle(state: SelectionState, id: Id | null | undefined, additive = false): SelectionState {
  if (id === null || id === undefined) return state
  if (!additive) return selectSingle(id)
  const ids = new Set(state.ids)
  if (hasId(ids, id)) {
    for (const f of forms(id)) ids.delete(f)
    const rest = [...ids]
    return { ids, anchor: rest.length ? rest[rest.length - 1] : null }
  }
  ids.add(id)
  return { ids, anchor: id }
}

export function selectAll(list: ReadonlyArray<Id | null | undefined>): SelectionState {
  const ids = list.filter((x): x is Id => x !== null && x !== undefined)
  return { ids: new Set(ids), anchor: ids.length ? ids[ids.length - 1] : null }
}

export function selectRange(state: SelectionState, id: Id | null | undefined, ordered: readonly Id[], additive = false): SelectionState {
  if (id === null || id === undefined || ordered.length === 0) return state
  let anchor = state.anchor
  if ((anchor === null || indexOfId(ordered, anchor) < 0) && state.ids.size > 0) {
    const first = ordered.find((x) => hasId(state.ids, x))
    if (first !== undefined) anchor = first
  }
  const from = anchor === null ? -1 : indexOfId(ordered, anchor)
  const to = indexOfId(ordered, id)
  if (from < 0 || to < 0) return selectSingle(id)
  const ids = additive ? new Set(state.ids) : new Set<Id>()
  const [lo, hi] = from <= to ? [from, to] : [to, from]
  for (let i = lo; i <= hi; i++) if (!hasId(ids, ordered[i])) ids.add(ordered[i])
  return { ids, anchor: state.anchor === null ? anchor : state.anchor }
}
