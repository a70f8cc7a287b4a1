// The stores that a window's first view does without (the sync engine, the
// transfer queue, the drive's listings) stay out of the entry script: the
// sign-in view draws without them. They load on first use, through here.
//
// Each of these modules registers its store here as it loads, however it was
// reached (the drive manager imports them directly). What is asked of a store
// whose module is still on its way runs once it has landed, in the order it was
// asked, so code that acted on the store at once before keeps its order (the
// start of periodic sync at mount, then a sign-out that stops it).

import type { useDriveStore } from './drive'
import type { useSyncStore } from './sync'
import type { useUploaderStore } from './uploader'

export interface LazyStores {
  sync: ReturnType<typeof useSyncStore>
  uploader: ReturnType<typeof useUploaderStore>
  drive: ReturnType<typeof useDriveStore>
}

export type LazyStoreName = keyof LazyStores

type Act<K extends LazyStoreName> = (store: LazyStores[K]) => void

const loaders: { [K in LazyStoreName]: () => Promise<unknown> } = {
  sync: () => import('./sync'),
  uploader: () => import('./uploader'),
  drive: () => import('./drive'),
}

const registered: { [K in LazyStoreName]?: () => LazyStores[K] } = {}
// Stores in use whose module has not landed yet, with what waits for them.
const waiting: { [K in LazyStoreName]?: Act<K>[] } = {}

/** Called by each of the modules above when it loads. */
export function registerLazyStore<K extends LazyStoreName>(name: K, use: () => LazyStores[K]): void {
  registered[name] = use as (typeof registered)[K]
  const acts = (waiting[name] ?? []) as Act<K>[]
  delete waiting[name]
  for (const act of acts) {
    try {
      act(use())
    } catch (error) {
      console.error(`[Stores] A deferred call on the ${name} store failed:`, error)
    }
  }
}

function whenRegistered<K extends LazyStoreName>(name: K, act: Act<K>): void {
  const use = registered[name]
  if (use) return act(use())
  ;((waiting[name] ??= []) as Act<K>[]).push(act)
}

/**
 * The store, in use from this call on; its module loads once `after` has
 * settled (at once by default) unless some code loaded it already.
 */
export function loadStore<K extends LazyStoreName>(name: K, after: Promise<unknown> = Promise.resolve()): Promise<LazyStores[K]> {
  const store = new Promise<LazyStores[K]>((resolve) => whenRegistered(name, resolve))
  if (!registered[name]) {
    void after
      .catch(() => {})
      .then(() => (registered[name] ? undefined : loaders[name]()))
      .catch((error) => console.error(`[Stores] The ${name} store could not be loaded:`, error))
  }
  return store
}

/**
 * Runs `act` with the store: at once when its module is loaded, otherwise when
 * it lands (loading it now unless a load is already asked for). What `act`
 * returns, or its failure, comes back as a promise either way.
 */
export function withStore<K extends LazyStoreName, R>(name: K, act: (store: LazyStores[K]) => R): Promise<Awaited<R>> {
  const inUse = !!registered[name] || !!waiting[name]
  const result = new Promise<Awaited<R>>((resolve, reject) =>
    whenRegistered(name, (store) => {
      try {
        Promise.resolve(act(store)).then(resolve, reject)
      } catch (error) {
        reject(error)
      }
    }),
  )
  if (!inUse) void loadStore(name)
  return result
}

/**
 * Runs `act` on a store this window uses: at once when loaded, or once it lands
 * when it is on its way. A store nobody asked for holds nothing to act on, and
 * stays unloaded.
 */
export function ifInUse<K extends LazyStoreName>(name: K, act: Act<K>): void {
  if (registered[name] || waiting[name]) whenRegistered(name, act)
}
