// Local storage that never throws: a page without storage (or one whose
// storage refuses writes) reads null and drops writes.

export interface SafeStorage {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
  /** Every key stored now. */
  keys(): string[]
}

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

export const safeStorage: SafeStorage = {
  getItem(key) {
    try {
      return store()?.getItem(key) ?? null
    } catch {
      return null
    }
  },
  setItem(key, value) {
    try {
      store()?.setItem(key, value)
    } catch {
      // full or disabled storage: the value lives in memory only
    }
  },
  removeItem(key) {
    try {
      store()?.removeItem(key)
    } catch {
      // nothing to remove from storage that is not there
    }
  },
  keys() {
    try {
      const s = store()
      if (!s) return []
      const out: string[] = []
      for (let i = 0; i < s.length; i++) {
        const k = s.key(i)
        if (k !== null) out.push(k)
      }
      return out
    } catch {
      return []
    }
  },
}

export function readJson<T>(key: string): T | null {
  const text = safeStorage.getItem(key)
  if (text === null) return null
  try {
    return JSON.parse(text) as T
  } catch {
    return null
  }
}

export const STORAGE_KEYS = {
  token: 'korvantis_auth_token',
  cachedUser: 'korvantis_cached_user',
  clientSettings: 'korvantis_client_settings',
  deviceId: 'korvantis_device_id',
  appSettings: 'korvantis_app_settings',
  driveCaches: [
    'korvantis_cached_tree',
    'korvantis_cached_root_entries',
    'korvantis_cached_favorite_entries',
    'korvantis_cached_recent_entries',
  ],
} as const
