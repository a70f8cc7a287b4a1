// Reading several pages of a listing at once: which pages exist after the
// first answer, and a reader that keeps a few requests in flight and hands
// the answers back in page order.

import { listingCounts, listingHasMore } from './normalize'

/** The pages after `page`, up to `through`, that the answer for `page` says may exist. */
export function laterPages(answer: unknown, page: number, through: number): number[] {
  if (!listingHasMore(answer)) return []
  const { total, perPage } = listingCounts(answer)
  const last = total !== null && perPage !== null ? Math.max(1, Math.ceil(total / perPage)) : Infinity
  const out: number[] = []
  for (let p = page + 1; p <= Math.min(through, last); p++) out.push(p)
  return out
}

/** Reads every page with at most `width` requests at a time; the answers come in the order of `pages`. */
export async function readPages<T>(pages: readonly number[], read: (page: number) => Promise<T>, width: number): Promise<T[]> {
  const answers: T[] = new Array(pages.length)
  let next = 0
  const worker = async () => {
    while (next < pages.length) {
      const i = next++
      answers[i] = await read(pages[i])
    }
  }
  await Promise.all(Array.from({ length: Math.max(1, Math.min(width, pages.length)) }, worker))
  return answers
}
