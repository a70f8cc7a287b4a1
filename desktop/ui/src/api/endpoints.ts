// Paths of the service's client interface. "{id}" and "{provider}" are
// filled with `withParams`.

const P = '/api/client/v1/'

export const ENDPOINTS = {
  AUTH: {
    LOGIN: `${P}login`,
    REGISTER: `${P}register`,
    SOCIAL_EXCHANGE: `${P}social/exchange`,
    USER: `${P}user`,
    LOGOUT: `${P}logout`,
  },
  DRIVE: {
    ENTRIES: `${P}drive/entries`,
    INDEX: `${P}drive/entries`,
    DELETE_ENTRIES: `${P}drive/entries`,
    ENTRY: `${P}drive/entries/{id}`,
    PREVIEW: `${P}drive/entries/{id}/preview`,
    FAVORITE_ENTRY: `${P}drive/entries/{id}/favorite`,
    SHARES: `${P}drive/entries/{id}/shares`,
    FAVORITES: `${P}drive/favorites`,
    FAVORITE: `${P}drive/favorite`,
    RECENT: `${P}drive/recent`,
    TRASH: `${P}drive/trash`,
    EMPTY_TRASH: `${P}drive/trash/empty`,
    RESTORE: `${P}drive/restore`,
    BATCH_RENAME: `${P}drive/batch-rename`,
    SEARCH: `${P}drive/search`,
    TREE: `${P}drive/tree`,
    FOLDERS: `${P}drive/folders`,
    NEW_FOLDER: `${P}drive/folders`,
    DOWNLOADS_FOLDER: `${P}drive/folders/downloads`,
    MOVE: `${P}drive/move`,
    UPLOAD: `${P}drive/upload`,
    UPLOAD_SINGLE: `${P}drive/upload`,
    UPLOAD_INIT: `${P}drive/upload/init`,
    UPLOAD_FINALIZE: `${P}drive/upload/finalize`,
    DOWNLOAD: `${P}drive/download`,
    DIRECT_DOWNLOAD: `${P}drive/download`,
    DOWNLOAD_URLS: `${P}drive/download-urls`,
    SHARE: `${P}drive/share`,
    SHARE_ITEM: `${P}drive/share/{id}`,
    SHARE_REROLL: `${P}drive/share/{id}/reroll`,
    SAVE_SHARED_TO_DRIVE: `${P}share/{id}/save-to-drive`,
    REQUESTS: {
      INDEX: `${P}drive/requests`,
      ITEM: `${P}drive/requests/{id}`,
    },
    DUPLICATES: {
      INDEX: `${P}drive/duplicates`,
      KEEP_OLDEST: `${P}drive/duplicates/keep-oldest`,
      DELETE_NEWEST: `${P}drive/duplicates/delete-newest`,
      PURGE: `${P}drive/duplicates/purge`,
      KEEP_ONLY: `${P}drive/duplicates/keep-only`,
      BATCH: `${P}drive/duplicates/batch`,
    },
  },
  VAULT: {
    SETUP: `${P}drive/vault/setup`,
    UNLOCK: `${P}drive/vault/unlock`,
    LOCK: `${P}drive/vault/lock`,
    CHANGE_PIN: `${P}drive/vault/change-pin`,
    MOVE_IN: `${P}drive/vault/move-in`,
    MOVE_OUT: `${P}drive/vault/move-out`,
  },
  REMOTE_DOWNLOAD: {
    CAPABILITIES: `${P}drive/remote-downloads/capabilities`,
    CREDENTIALS: `${P}drive/remote-downloads/credentials`,
    SYNC_CREDENTIAL: `${P}drive/remote-downloads/credentials/{provider}`,
    DELETE_CREDENTIAL: `${P}drive/remote-downloads/credentials/{provider}`,
    INSPECT: `${P}drive/remote-downloads/inspect`,
    START: `${P}drive/remote-downloads`,
    LIST: `${P}drive/remote-downloads`,
    STATUS: `${P}drive/remote-downloads/{id}/status`,
    CANCEL: `${P}drive/remote-downloads/{id}/cancel`,
    RETRY: `${P}drive/remote-downloads/{id}/retry`,
    DELETE: `${P}drive/remote-downloads/{id}`,
  },
  SETTINGS: `${P}settings`,
} as const

export const BROADCASTING_AUTH = `${P}broadcasting/auth`

/** Fills the placeholders of an endpoint path; each value is one encoded path segment. */
export function withParams(path: string, params: Record<string, string | number>): string {
  return path.replace(/\{(\w+)\}/g, (whole, name: string) =>
    name in params ? encodeURIComponent(String(params[name])) : whole,
  )
}
