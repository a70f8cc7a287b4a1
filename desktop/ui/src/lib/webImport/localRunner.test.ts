import { describe, expect, it, vi } from 'vitest'
import {
  acceptDownloadedPath,
  nameFromPath,
  runLocalImports,
  titleFromAddress,
  UNSAFE_PATH_TEXT,
  type LocalImportItem,
  type PathInfo,
  type RunnerDeps,
  type UploadRequest,
} from './localRunner'

const TMP = '/tmp'
const DIR = '/tmp/korvantis-vesper-1000'

const file = (size: number, extra: Partial<PathInfo> = {}): PathInfo => ({ isFile: true, isDirectory: false, isSymlink: false, size, nlink: 1, ...extra })
const dir: PathInfo = { isFile: false, isDirectory: true, isSymlink: false, size: 0 }
const link: PathInfo = { isFile: false, isDirectory: false, isSymlink: true, size: 0 }

/** A daemon that answers the scripted statuses in turn, a file system of given entries, and a queue of plain items. */
function world(script: Record<string, unknown[]>, entries: Record<string, PathInfo> = {}) {
  const items: LocalImportItem[] = []
  const controllers = new Map<string, AbortController>()
  const calls: Array<[string, Record<string, unknown>]> = []
  const removed: string[] = []
  const uploads: UploadRequest[] = []
  const notes: string[] = []
  let nextTask = 1
  const polls = new Map<string, number>()
  const deps: RunnerDeps = {
    invoke: async <T,>(cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args])
      if (cmd === 'start_local_download') {
        const answer = script.start?.shift()
        if (answer instanceof Error) throw answer
        return (answer ?? { task_id: `t${nextTask++}` }) as T
      }
      if (cmd === 'get_local_task_status') {
        const id = String(args.taskId)
        const n = polls.get(id) ?? 0
        polls.set(id, n + 1)
        const list = script[id] ?? []
        const answer = list[Math.min(n, list.length - 1)]
        if (answer instanceof Error) throw answer
        if (typeof answer === 'function') return (answer as () => T)()
        return answer as T
      }
      return null as T
    },
    lstat: async (path) => {
      const info = entries[path]
      if (!info) throw new Error(`cannot stat ${path}: No such file or directory`)
      return info
    },
    remove: async (path) => void removed.push(path),
    tempDir: async () => TMP,
    uploadFile: vi.fn(async (request: UploadRequest) => {
      uploads.push(request)
      request.onProgress(request.source.size / 2, request.source.size, 2048)
      request.onProgress(request.source.size, request.source.size, 4096)
      return { entry: { id: 9 } }
    }),
    queue: {
      trackLocalRemoteDownload: (record) => {
        const item: LocalImportItem = {
          id: record.id, name: record.title, size: 0, transferredBytes: 0, progress: 0, speed: '', speedBytesPerSec: 0,
          status: 'transferring', direction: 'download', phase: 'downloading', localTaskId: null, remoteSourceUrl: record.url,
          targetFolderName: record.targetFolderName,
        }
        items.push(item)
        return item
      },
      cancellationSignal: (id) => {
        const c = new AbortController()
        controllers.set(id, c)
        return c.signal
      },
      notifyTransferComplete: (title, body) => void notes.push(`${title}: ${body}`),
    },
    refreshOpenFolder: vi.fn(async () => undefined),
    sleep: async () => undefined,
    log: () => undefined,
  }
  return { deps, items, calls, removed, uploads, notes, controllers }
}

const entries = (name: string, size: number) => ({ [DIR]: dir, [`${DIR}/${name}`]: file(size) })

describe('naming', () => {
  it.each([
    ['https://media.test/videos/clip.mp4?x=1#t', 'clip.mp4'],
    ['https://media.test/videos/', 'videos'],
    ['https://media.test/', 'https://media.test/'],
    ['https://media.test', 'https://media.test'],
  ])('the first name of %s is %s', (address, name) => {
    expect(titleFromAddress(address)).toBe(name)
  })

  it.each([
    ['/tmp/d/clip.mp4', 'clip.mp4'],
    ['C:\\Users\\me\\Temp\\clip one.webm', 'clip one.webm'],
    ['/tmp/d/', 'media.mp4'],
    ['C:\\Temp\\', 'media.mp4'],
  ])('a downloaded path %s is named %s', (path, name) => {
    expect(nameFromPath(path)).toBe(name)
  })
})

describe('the reported file', () => {
  const fsWith = (e: Record<string, PathInfo>) => ({ lstat: async (p: string) => { if (!e[p]) throw new Error('ENOENT'); return e[p] }, tempDir: async () => TMP + '/' })

  it('is accepted as a regular file below the temporary folder, reached through real folders', async () => {
    await expect(acceptDownloadedPath(`${DIR}/clip.mp4`, fsWith(entries('clip.mp4', 42)))).resolves.toBe(42)
  })

  it.each([
    ['outside the temporary folder', '/home/me/Documents/tax.pdf', { '/home/me/Documents/tax.pdf': file(1) }],
    ['a sibling that shares the prefix', '/tmpfoo/x', { '/tmpfoo/x': file(1) }],
    ['the temporary folder itself', '/tmp', { '/tmp': dir }],
    ['a relative path', 'korvantis-vesper-1000/clip.mp4', {}],
    ['a path stepping out with ..', `${DIR}/../../home/me/tax.pdf`, { [DIR]: dir, '/home/me/tax.pdf': file(1) }],
    ['a link as the file', `${DIR}/clip.mp4`, { [DIR]: dir, [`${DIR}/clip.mp4`]: link }],
    ['a link as a folder on the way', `${DIR}/clip.mp4`, { [DIR]: link, [`${DIR}/clip.mp4`]: file(1) }],
    ['a second name of another file', `${DIR}/clip.mp4`, { [DIR]: dir, [`${DIR}/clip.mp4`]: file(1, { nlink: 2 }) }],
    ['a folder', `${DIR}/sub`, { [DIR]: dir, [`${DIR}/sub`]: dir }],
    ['a file that is not there', `${DIR}/gone.mp4`, { [DIR]: dir }],
    ['a NUL byte', `${DIR}/a\0b`, {}],
  ] as Array<[string, string, Record<string, PathInfo>]>)('is refused when it is %s', async (_what, path, e) => {
    await expect(acceptDownloadedPath(path, fsWith(e))).rejects.toThrow(UNSAFE_PATH_TEXT)
  })
})

describe('running local imports', () => {
  it('downloads, uploads into the target, removes the file, drops the task, notifies and refreshes', async () => {
    const w = world(
      {
        t1: [
          { status: 'queued' },
          { status: 'downloading', current_file: 'clip.mp4', total_bytes: 1000, bytes_written: 1000, speed: 2048 },
          { status: 'completed', current_file: 'clip.mp4', file_path: `${DIR}/clip.mp4` },
        ],
      },
      entries('clip.mp4', 1000),
    )
    const seen: Array<Pick<LocalImportItem, 'status' | 'phase' | 'progress'>> = []
    const inner = w.deps.invoke
    w.deps.invoke = async (cmd, args) => {
      const r = await inner(cmd, args)
      if (w.items[0]) seen.push({ status: w.items[0].status, phase: w.items[0].phase, progress: w.items[0].progress })
      return r as never
    }
    await runLocalImports(['https://media.test/v/clip'], 7, false, { quality: '720p', limit: 0 }, w.deps)
    const item = w.items[0]
    expect(item).toMatchObject({ status: 'completed', progress: 100, name: 'clip.mp4', size: 1000, localTaskId: 't1', targetFolderName: 'Web Imports' })
    expect(item.id).toMatch(/^local-remote-/)
    // the download never shows 100 before the upload
    expect(Math.max(...seen.filter((s) => s.phase === 'downloading').map((s) => s.progress))).toBe(99)
    expect(w.calls[0]).toEqual(['start_local_download', { value: 'https://media.test/v/clip', quality: '720p', limit: 0 }])
    expect(w.uploads).toHaveLength(1)
    expect(w.uploads[0]).toMatchObject({ source: { localPath: `${DIR}/clip.mp4`, size: 1000, name: 'clip.mp4' }, targetFolderId: 7, isVault: false })
    expect(w.removed).toEqual([`${DIR}/clip.mp4`])
    expect(w.calls.at(-1)).toEqual(['cancel_local_download', { taskId: 't1' }])
    expect(w.notes).toEqual(['Download Complete: clip.mp4 saved to Drive'])
    expect(w.deps.refreshOpenFolder).toHaveBeenCalledTimes(1)
  })

  it('runs the links one after the other, each failure ending only its own', async () => {
    const w = world(
      {
        start: [{ task_ids: [11] }, {}, new Error('Vesper daemon is not running'), { task_id: 't4' }],
        '11': [{ status: 'failed', error_message: 'HTTP Error 500: boom' }],
        t4: [{ status: 'failed' }],
      },
    )
    await runLocalImports(['https://a.test/1', '  ', 'https://a.test/2', 'https://a.test/3', 'https://a.test/4'], null, false, {}, w.deps)
    expect(w.items.map((i) => [i.status, i.error])).toEqual([
      ['failed', 'HTTP Error 500: boom'],
      ['failed', 'Failed to obtain task ID from local downloader'],
      // a command's own text is not shown
      ['failed', 'Download failed'],
      ['failed', 'Local download failed'],
    ])
    const starts = w.calls.filter(([c]) => c === 'start_local_download').map(([, a]) => a.value)
    expect(starts).toEqual(['https://a.test/1', 'https://a.test/2', 'https://a.test/3', 'https://a.test/4'])
    expect(w.calls.find(([c]) => c === 'start_local_download')![1]).toMatchObject({ quality: 'best', limit: 0 })
  })

  it.each([
    ['a finished task without a file', { status: 'completed' }, {}, 'No downloaded media file found on disk'],
    ['a file outside the download folder', { status: 'completed', file_path: '/home/me/tax.pdf' }, { '/home/me/tax.pdf': file(5) }, UNSAFE_PATH_TEXT],
    ['a link planted in the folder', { status: 'completed', file_path: `${DIR}/x` }, { [DIR]: dir, [`${DIR}/x`]: link }, UNSAFE_PATH_TEXT],
  ] as Array<[string, unknown, Record<string, PathInfo>, string]>)('%s fails the item and uploads and deletes nothing', async (_what, status, e, text) => {
    const w = world({ t1: [status] }, e)
    await runLocalImports(['https://a.test/1'], null, false, {}, w.deps)
    expect(w.items[0]).toMatchObject({ status: 'failed', error: text })
    expect(w.uploads).toEqual([])
    expect(w.removed).toEqual([])
  })

  it('an upload failure shows the upload error and keeps the downloaded file', async () => {
    const w = world({ t1: [{ status: 'completed', file_path: `${DIR}/a.bin` }] }, entries('a.bin', 3))
    w.deps.uploadFile = async () => { throw new Error('Storage quota exceeded') }
    await runLocalImports(['https://a.test/1'], null, false, {}, w.deps)
    expect(w.items[0]).toMatchObject({ status: 'failed', error: 'Storage quota exceeded' })
    expect(w.removed).toEqual([])
  })

  it('keeps waiting on an unknown daemon status, and stops when the daemon reports the task cancelled', async () => {
    const w = world({ t1: [{ status: 'paused' }, { status: 'something' }, { status: 'canceled' }], t2: [{ status: 'completed', file_path: `${DIR}/b.bin` }] }, entries('b.bin', 2))
    await runLocalImports(['https://a.test/1', 'https://a.test/2'], null, false, {}, w.deps)
    expect(w.items.map((i) => i.status)).toEqual(['cancelled', 'completed'])
    expect(w.calls.filter(([c, a]) => c === 'get_local_task_status' && a.taskId === 't1')).toHaveLength(3)
  })

  it('a cancel while downloading cancels the task and goes on with the next link', async () => {
    const w = world({ t1: [{ status: 'downloading', bytes_written: 5 }], t2: [{ status: 'completed', file_path: `${DIR}/b.bin` }] }, entries('b.bin', 2))
    let polls = 0
    const inner = w.deps.invoke
    w.deps.invoke = async (cmd, args) => {
      if (cmd === 'get_local_task_status' && args.taskId === 't1' && ++polls === 2) w.controllers.get(w.items[0].id)!.abort('Cancelled by user')
      return inner(cmd, args)
    }
    await runLocalImports(['https://a.test/1', 'https://a.test/2'], null, false, {}, w.deps)
    expect(w.items.map((i) => i.status)).toEqual(['cancelled', 'completed'])
    expect(w.calls).toContainEqual(['cancel_local_download', { taskId: 't1' }])
    expect(w.uploads.map((u) => u.source.name)).toEqual(['b.bin'])
  })

  it('a cancel while uploading aborts the upload through the item signal and removes the downloaded file', async () => {
    const w = world({ t1: [{ status: 'completed', file_path: `${DIR}/big.bin` }] }, entries('big.bin', 10))
    w.deps.uploadFile = (request) =>
      new Promise((_ok, fail) => {
        request.signal.addEventListener('abort', () => fail(Object.assign(new Error('Transfer cancelled'), { name: 'CanceledError' })))
        w.controllers.get(w.items[0].id)!.abort('Cancelled by user')
      })
    await runLocalImports(['https://a.test/1'], null, false, {}, w.deps)
    expect(w.items[0].status).toBe('cancelled')
    expect(w.removed).toEqual([`${DIR}/big.bin`])
    expect(w.calls.at(-1)).toEqual(['cancel_local_download', { taskId: 't1' }])
    expect(w.notes).toEqual([])
  })

  it('a file that cannot be removed is only logged', async () => {
    const w = world({ t1: [{ status: 'completed', file_path: `${DIR}/a.bin` }] }, entries('a.bin', 1))
    const log = vi.fn()
    w.deps.log = log
    w.deps.remove = async () => { throw new Error('EBUSY') }
    await runLocalImports(['https://a.test/1'], null, false, {}, w.deps)
    expect(w.items[0].status).toBe('completed')
    expect(log).toHaveBeenCalledWith('[LocalDownloader]', 'Could not purge temp file:', 'Error: EBUSY')
  })
})
