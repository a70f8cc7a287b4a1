// Typed calls of the shell's facilities ({plugin, op, args} over the bridge).
// Every function rejects with the shell's error text, as the bridge does.
// Bytes travel as {"$bytes": base64} both ways; the bridge turns answers of
// that form into a Uint8Array.

import { invokeFacility, listen } from '../core/bridge'

export { encodeBase64 } from '../core/bridge'

// -- dialogs -----------------------------------------------------------------

export type MessageKind = 'info' | 'warning' | 'error'

export interface MessageOptions {
  title?: string
  kind?: MessageKind
  okLabel?: string
  cancelLabel?: string
}

export interface FileFilter {
  name: string
  extensions: string[] // without the dot
}

export interface OpenOptions {
  title?: string
  defaultPath?: string
  directory?: boolean
  multiple?: boolean
  filters?: FileFilter[]
}

export interface SaveOptions {
  title?: string
  defaultPath?: string
  filters?: FileFilter[]
}

// Leaves out options the caller did not give, so the shell's defaults apply.
function defined<T extends object>(options: T): Partial<T> {
  return Object.fromEntries(Object.entries(options).filter(([, v]) => v !== undefined)) as Partial<T>
}

/** A message with one button; resolves once the user closed it. */
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await invokeFacility<boolean>('dialog', 'message', { message: text, buttons: 'Ok', ...defined(options) })
}

/** Asks a question; true when the user accepted (OK / Yes). */
export function confirm(text: string, options: MessageOptions & { yesNo?: boolean } = {}): Promise<boolean> {
  const { yesNo, ...rest } = options
  return invokeFacility<boolean>('dialog', 'message', {
    message: text,
    buttons: yesNo ? 'YesNo' : 'OkCancel',
    ...defined(rest),
  })
}

/** The picked path(s); null when cancelled. An array only with `multiple`. */
export function open(options: OpenOptions & { multiple: true }): Promise<string[] | null>
export function open(options?: OpenOptions): Promise<string | null>
export function open(options: OpenOptions = {}): Promise<string | string[] | null> {
  return invokeFacility<string | string[] | null>('dialog', 'open', {
    directory: false,
    multiple: false,
    ...defined(options),
  })
}

/** The path to save to; null when cancelled. */
export function save(options: SaveOptions = {}): Promise<string | null> {
  return invokeFacility<string | null>('dialog', 'save', defined(options))
}

// -- notifications ---------------------------------------------------------

export interface NotificationOptions {
  title: string
  body?: string
  icon?: string
}

/** Shows a system notification; resolves with its id. */
export function notify(options: NotificationOptions): Promise<number> {
  return invokeFacility<number>('notification', 'notify', { options: { body: '', ...defined(options) } })
}

export function cancelNotifications(ids: number[]): Promise<null> {
  return invokeFacility<null>('notification', 'cancel', { notifications: ids })
}

export function isPermissionGranted(): Promise<boolean> {
  return invokeFacility<boolean>('notification', 'is_permission_granted')
}

// -- file system -----------------------------------------------------------

export interface FileInfo {
  isFile: boolean
  isDirectory: boolean
  isSymlink: boolean
  size: number
  mtime: number | null
  atime: number | null
  birthtime: number | null
  readonly: boolean
  mode: number
  /** Names the file has; more than one means a second name of another file. */
  nlink?: number
  uid?: number
}

export interface DirEntry {
  name: string
  isDirectory: boolean
  isFile: boolean
  isSymlink: boolean
  /** With `withStatus`: the entry's own size and modification time (links not followed). */
  size?: number
  mtime?: number
}

export interface WriteOptions {
  append?: boolean
  create?: boolean
  createNew?: boolean
  mode?: number
}

export interface OpenFileOptions {
  read?: boolean
  write?: boolean
  append?: boolean
  truncate?: boolean
  create?: boolean
  createNew?: boolean
  mode?: number
}

export type SeekFrom = 0 | 1 | 2 // start, current, end

export interface WatchEvent {
  rid: number
  kind: 'create' | 'modify' | 'remove' | 'attributes'
  paths: string[]
}

/** A folder listing with status, as the shell writes it, turned into entries. */
export function parseStatusListing(text: string): DirEntry[] {
  const fields = text === '' ? [] : text.split('/')
  const entries: DirEntry[] = []
  for (let i = 0; i + 3 < fields.length; i += 4) {
    const kind = fields[i + 1]
    const entry: DirEntry = { name: fields[i], isFile: kind === 'f', isDirectory: kind === 'd', isSymlink: kind === 'l' }
    if (kind !== '?') Object.assign(entry, { size: Number(fields[i + 2]), mtime: Number(fields[i + 3]) })
    entries.push(entry)
  }
  return entries
}

export const fs = {
  exists: (path: string) => invokeFacility<boolean>('fs', 'exists', { path }),
  stat: (path: string) => invokeFacility<FileInfo>('fs', 'stat', { path }),
  lstat: (path: string) => invokeFacility<FileInfo>('fs', 'lstat', { path }),
  mkdir: (path: string, options: { recursive?: boolean } = {}) =>
    invokeFacility<null>('fs', 'mkdir', { path, options: defined(options) }),
  remove: (path: string, options: { recursive?: boolean } = {}) =>
    invokeFacility<null>('fs', 'remove', { path, options: defined(options) }),
  rename: (oldPath: string, newPath: string) => invokeFacility<null>('fs', 'rename', { oldPath, newPath }),
  copyFile: (fromPath: string, toPath: string) => invokeFacility<null>('fs', 'copy_file', { fromPath, toPath }),
  readDir: async (path: string, options: { withStatus?: boolean } = {}): Promise<DirEntry[]> => {
    if (!options.withStatus) return invokeFacility<DirEntry[]>('fs', 'read_dir', { path })
    // With status the shell answers one text, "name/kind/size/mtime" per
    // entry, all joined by "/" (no name holds one): a large folder crosses
    // the bridge as a single string.
    return parseStatusListing(await invokeFacility<string>('fs', 'read_dir', { path, withStatus: true }))
  },
  readFile: (path: string) => invokeFacility<Uint8Array>('fs', 'read_file', { path }),
  readTextFile: (path: string) => invokeFacility<string>('fs', 'read_text_file', { path }),
  writeFile: (path: string, data: Uint8Array, options: WriteOptions = {}) =>
    invokeFacility<null>('fs', 'write_file', { path, data, options: defined(options) }),
  writeTextFile: (path: string, data: string, options: WriteOptions = {}) =>
    invokeFacility<null>('fs', 'write_text_file', { path, data, options: defined(options) }),
  truncate: (path: string, len = 0) => invokeFacility<null>('fs', 'truncate', { path, len }),

  /** Every line of a text file, read one at a time and closed at the end. */
  async readTextFileLines(path: string): Promise<string[]> {
    const rid = await invokeFacility<number>('fs', 'read_text_file_lines', { path })
    const lines: string[] = []
    try {
      for (;;) {
        const line = await invokeFacility<string | null>('fs', 'read_text_file_lines_next', { rid })
        if (line === null) return lines
        lines.push(line)
      }
    } finally {
      await invokeFacility<null>('resources', 'close', { rid }).catch(() => null)
    }
  },

  /** An open file; close() releases it. */
  async open(path: string, options: OpenFileOptions = {}): Promise<FileHandle> {
    return new FileHandle(await invokeFacility<number>('fs', 'open', { path, options: defined(options) }))
  },
  async create(path: string): Promise<FileHandle> {
    return new FileHandle(await invokeFacility<number>('fs', 'create', { path }))
  },

  /** Watches paths; the returned function stops watching. */
  async watch(
    paths: string | string[],
    onEvent: (event: WatchEvent) => void,
    options: { recursive?: boolean } = {},
  ): Promise<() => Promise<void>> {
    const pending: WatchEvent[] = []
    let rid: number | undefined
    // Listening starts first so that no event between the answer and here is lost.
    const stop = listen<WatchEvent>('fs-watch', (event) => {
      if (rid === undefined) pending.push(event)
      else if (event.rid === rid) onEvent(event)
    })
    try {
      rid = await invokeFacility<number>('fs', 'watch', {
        paths: Array.isArray(paths) ? paths : [paths],
        options: defined(options),
      })
    } catch (error) {
      stop()
      throw error
    }
    for (const event of pending.splice(0)) if (event.rid === rid) onEvent(event)
    const id = rid
    return async () => {
      stop()
      await invokeFacility<null>('fs', 'unwatch', { rid: id })
    }
  },
}

export class FileHandle {
  constructor(readonly rid: number) {}
  read(len: number): Promise<Uint8Array> {
    return invokeFacility<Uint8Array>('fs', 'read', { rid: this.rid, len })
  }
  write(data: Uint8Array): Promise<number> {
    return invokeFacility<number>('fs', 'write', { rid: this.rid, data })
  }
  seek(offset: number, whence: SeekFrom = 0): Promise<number> {
    return invokeFacility<number>('fs', 'seek', { rid: this.rid, offset, whence })
  }
  stat(): Promise<FileInfo> {
    return invokeFacility<FileInfo>('fs', 'fstat', { rid: this.rid })
  }
  truncate(len = 0): Promise<null> {
    return invokeFacility<null>('fs', 'ftruncate', { rid: this.rid, len })
  }
  close(): Promise<null> {
    return invokeFacility<null>('resources', 'close', { rid: this.rid })
  }
}

// -- opener, process ---------------------------------------------------------

/** Opens an http(s), mailto or tel address, or a file, in its default application. */
export function openUrl(url: string): Promise<null> {
  return invokeFacility<null>('opener', 'open', { url })
}

export function exit(code = 0): Promise<null> {
  return invokeFacility<null>('process', 'exit', { code })
}

export function relaunch(): Promise<null> {
  return invokeFacility<null>('process', 'restart')
}

// -- updater -------------------------------------------------------------------

export interface Update {
  rid: number
  version: string
  currentVersion: string
  notes: string
  body: string
  date: string | null
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data: null }

export const UPDATER_PROGRESS_EVENT = 'updater-download-progress'

/** The available update, or null when this version is the newest. */
export function checkForUpdate(): Promise<Update | null> {
  return invokeFacility<Update | null>('updater', 'check')
}

async function withProgress(
  op: 'download' | 'download_and_install',
  update: Pick<Update, 'rid'>,
  onProgress?: (event: DownloadEvent) => void,
): Promise<null> {
  // The shell sends the progress of every download under one event name; only
  // this update's reach the caller.
  const stop = onProgress
    ? listen<{ rid: number } & DownloadEvent>(UPDATER_PROGRESS_EVENT, (payload) => {
        if (payload && payload.rid === update.rid) {
          onProgress({ event: payload.event, data: payload.data } as DownloadEvent)
        }
      })
    : undefined
  try {
    return await invokeFacility<null>('updater', op, { rid: update.rid })
  } finally {
    stop?.()
  }
}

/** Downloads the update and verifies its signature. */
export function downloadUpdate(update: Pick<Update, 'rid'>, onProgress?: (event: DownloadEvent) => void) {
  return withProgress('download', update, onProgress)
}

export function downloadAndInstallUpdate(update: Pick<Update, 'rid'>, onProgress?: (event: DownloadEvent) => void) {
  return withProgress('download_and_install', update, onProgress)
}

export function installUpdate(update: Pick<Update, 'rid'>): Promise<null> {
  return invokeFacility<null>('updater', 'install', { rid: update.rid })
}

// -- start at login ----------------------------------------------------------

export const autostart = {
  enable: () => invokeFacility<null>('autostart', 'enable'),
  disable: () => invokeFacility<null>('autostart', 'disable'),
  isEnabled: () => invokeFacility<boolean>('autostart', 'is_enabled'),
}

// -- biometry --------------------------------------------------------------

export enum BiometryType {
  None = 0,
  Auto = 1,
  Fingerprint = 2,
  Face = 3,
  Iris = 4,
}

export interface BiometryStatus {
  isAvailable: boolean
  biometryType: BiometryType
  error?: string
  /** Why it is unavailable: no-service, no-reader, no-finger, not-permitted. */
  reason?: string
}

export interface SecretName {
  domain: string
  name: string
}

export const biometry = {
  status: () => invokeFacility<BiometryStatus>('biometry', 'status'),
  authenticate: (reason: string) => invokeFacility<null>('biometry', 'authenticate', { reason }),
  hasData: (key: SecretName) => invokeFacility<boolean>('biometry', 'has_data', { ...key }),
  /** Reading asks for the biometric check first. */
  getData: (key: SecretName & { reason: string }) =>
    invokeFacility<string | null>('biometry', 'get_data', { ...key }),
  /** Keeping asks for the biometric check first, too. */
  setData: (key: SecretName & { data: string; reason: string }) => invokeFacility<null>('biometry', 'set_data', { ...key }),
  removeData: (key: SecretName) => invokeFacility<null>('biometry', 'remove_data', { ...key }),
  /** Ends the running check as cancelled (its call then fails with "userCancel"). */
  cancel: () => invokeFacility<null>('biometry', 'cancel'),
}

// -- paths -----------------------------------------------------------------

export type BaseDirectory =
  | 'home'
  | 'desktop'
  | 'document'
  | 'download'
  | 'picture'
  | 'audio'
  | 'video'
  | 'public'
  | 'template'
  | 'data'
  | 'localData'
  | 'config'
  | 'cache'
  | 'appData'
  | 'appLocalData'
  | 'appConfig'
  | 'appCache'
  | 'appLog'
  | 'temp'
  | 'runtime'

export const paths = {
  /** A base folder, or a relative path below it. */
  resolveDirectory: (directory: BaseDirectory, path = '') =>
    invokeFacility<string>('path', 'resolve_directory', { directory, path }),
  join: (...parts: string[]) => invokeFacility<string>('path', 'join', { paths: parts }),
  resolve: (...parts: string[]) => invokeFacility<string>('path', 'resolve', { paths: parts }),
  normalize: (path: string) => invokeFacility<string>('path', 'normalize', { path }),
  dirname: (path: string) => invokeFacility<string>('path', 'dirname', { path }),
  basename: (path: string, ext?: string) =>
    invokeFacility<string>('path', 'basename', ext === undefined ? { path } : { path, ext }),
  extname: (path: string) => invokeFacility<string>('path', 'extname', { path }),
  isAbsolute: (path: string) => invokeFacility<boolean>('path', 'is_absolute', { path }),
}
