// The stores that a window's first view does without (the sync engine, the
// transfer queue, the drive's listings) stay out of the entry script: the
// sign-in view draws without them. They load on first use, through here.
//
// Each of these modules registers its store here as it loads, however it was
// reached (the drive manager imports them directly). Code that acts on them
// from outside, such as the sign-out, acts at once on a store whose module is
// loaded, as if it had imported it; a module not loaded yet means this window
// has not used that store, and `loadedStore` leaves it unloaded.

import type { useDriveStore } from './drive'
import type { useSyncStore } from './sync'
import type { useUploaderStore } from './uploader'

export interface LazyStores {
  sync: ReturnType<typeof useSyncStore>
  uploader: ReturnType<typeof useUploaderStore>
  drive: ReturnType<typeof useDriveStore>
}

export type LazyStoreName = keyof LazyStores

const loaders: { [K in LazyStoreName]: () => Promise<unknown> } = {
  sync: () => import('./sync'),
  uploader: () => import('./uploader'),
  drive: () => import('./drive'),
}

const registered: { [K in LazyStoreName]?: () => LazyStores[K] } = {}

/** Called by each of the modules above when it loads. */
export function registerLazyStore<K extends LazyStoreName>(name: K, use: () => LazyStores[K]): void {
  registered[name] = use as (typeof registered)[K]
}

/** The store, loading its module first when no code has loaded it yet. */
export async function loadStore<K extends LazyStoreName>(name: K): Promise<LazyStores[K]> {
  if (!registered[name]) await loaders[name]()
  const use = registered[name]
  if (!use) throw new Error(`the ${name} store did not register itself`)
  return use()
}

/**
 * Runs `act` with the store: at once when its module is loaded, otherwise
 * after loading it. What `act` returns, or its failure, comes back as a promise
 * either way.
 */
export function withStore<K extends LazyStoreName, R>(name: K, act: (store: LazyStores[K]) => R): Promise<Awaited<R>> {
  const use = registered[name]
  if (use) {
    try {
      return Promise.resolve(act(use()))
    } catch (error) {
      return Promise.reject(error)
    }
  }
  return loadStore(name).then(act) as Promise<Awaited<R>>
}

/** The store if its module is loaded; undefined without loading anything. */
export function loadedStore<K extends LazyStoreName>(name: K): LazyStores[K] | undefined {
  return registered[name]?.()
}
