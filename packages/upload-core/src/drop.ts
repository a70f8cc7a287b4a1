// Files of a drag and drop, each with its path inside the dropped folder.

const IGNORED = new Set(['Thumbs.db', 'desktop.ini', '__MACOSX'])

interface Entry {
  name: string
  isFile: boolean
  isDirectory: boolean
}
interface FileEntry extends Entry {
  file(ok: (file: File) => void, fail: (error: unknown) => void): void
}
interface DirectoryEntry extends Entry {
  createReader(): { readEntries(ok: (entries: Entry[]) => void, fail: (error: unknown) => void): void }
}

/** At most `limit` reads at a time; waiting callers are served in order. */
export function limiter(limit: number) {
  let running = 0
  const waiting: Array<() => void> = []
  return async function run<T>(job: () => Promise<T>): Promise<T> {
    if (running >= limit) await new Promise<void>((resolve) => waiting.push(resolve))
    running++
    try {
      return await job()
    } finally {
      running--
      waiting.shift()?.()
    }
  }
}

function attachPath(file: File, relativePath: string): File {
  try {
    Object.defineProperty(file, 'webkitRelativePath', { value: relativePath, configurable: true })
  } catch {
    // a file whose path cannot be attached goes as it is
  }
  return file
}

async function collect(entry: Entry, prefix: string, run: ReturnType<typeof limiter>): Promise<File[]> {
  if (entry.name.startsWith('.') || IGNORED.has(entry.name)) return []
  if (entry.isFile) {
    try {
      const file = await run(() => new Promise<File>((ok, fail) => (entry as FileEntry).file(ok, fail)))
      return [attachPath(file, prefix + entry.name)]
    } catch (error) {
      console.warn('Failed to read file from entry:', entry.name, error)
      return []
    }
  }
  if (!entry.isDirectory) return []
  const reader = (entry as DirectoryEntry).createReader()
  const children: Entry[] = []
  for (;;) {
    let batch: Entry[]
    try {
      batch = await run(() => new Promise<Entry[]>((ok, fail) => reader.readEntries(ok, fail)))
    } catch (error) {
      console.warn('Failed to read directory entries batch:', error)
      break
    }
    if (batch.length === 0) break
    children.push(...batch)
  }
  const nested = await Promise.all(children.map((child) => collect(child, `${prefix}${entry.name}/`, run)))
  return nested.flat()
}

export async function filesFromDrop(data: DataTransfer | null | undefined): Promise<File[]> {
  if (!data) return []
  const items = data.items ? Array.from(data.items) : []
  const withEntries = items.some((item) => typeof (item as { webkitGetAsEntry?: unknown }).webkitGetAsEntry === 'function')
  if (!withEntries) return Array.from(data.files ?? [])
  const run = limiter(16)
  // Entries must be taken before the first wait: the drop's items go stale
  // after it. A file dropped by itself is the item's own file; only folders
  // are read through their entries (a file's entry may have no path to read
  // it from, as for a file the page made).
  const tops = items.map((item) => {
    const entry = (item as { webkitGetAsEntry(): Entry | null }).webkitGetAsEntry()
    const file = item.kind === 'file' && !entry?.isDirectory ? item.getAsFile() : null
    return { entry, file }
  })
  const lists = await Promise.all(
    tops.map(({ entry, file }) => {
      if (!entry) return Promise.resolve(file ? [file] : [])
      if (!file) return collect(entry, '', run)
      return Promise.resolve(entry.name.startsWith('.') || IGNORED.has(entry.name) ? [] : [attachPath(file, entry.name)])
    }),
  )
  return lists.flat()
}
