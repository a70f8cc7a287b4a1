import { afterEach, describe, expect, it, vi } from 'vitest'
import { emitLocal } from '../core/bridge'
import {
  BiometryType,
  autostart,
  biometry,
  cancelNotifications,
  checkForUpdate,
  confirm,
  downloadAndInstallUpdate,
  downloadUpdate,
  encodeBase64,
  exit,
  fs,
  installUpdate,
  message,
  notify,
  open,
  openUrl,
  paths,
  relaunch,
  save,
  UPDATER_PROGRESS_EVENT,
  type DownloadEvent,
} from './facilities'

type Message = { plugin: string; op: string; args: Record<string, unknown> }
type Reply = (message: Message) => unknown

// The fake bridge answers each message through `reply` and records it; what
// the page says it listens to is no call and is left out.
function installShell(reply: Reply = () => null) {
  const postMessage = vi.fn(async (m: Message) => reply(m))
  const bridge = { postMessage: (m: Message | { listening: string[] }) => ('listening' in m ? Promise.resolve(null) : postMessage(m)) }
  window.webkit = { messageHandlers: { bridge } }
  return postMessage
}

afterEach(() => {
  delete window.webkit
  vi.restoreAllMocks()
})

describe('facility calls', () => {
  // [name, call, plugin, op, args]
  const cases: Array<[string, () => Promise<unknown>, string, string, Record<string, unknown>]> = [
    ['message', () => message('Saved', { title: 'Korvantis' }), 'dialog', 'message',
      { message: 'Saved', buttons: 'Ok', title: 'Korvantis' }],
    ['message without options', () => message('Hi'), 'dialog', 'message', { message: 'Hi', buttons: 'Ok' }],
    ['confirm', () => confirm('Delete?', { kind: 'warning', okLabel: 'Delete' }), 'dialog', 'message',
      { message: 'Delete?', buttons: 'OkCancel', kind: 'warning', okLabel: 'Delete' }],
    ['confirm yes/no', () => confirm('Keep?', { yesNo: true }), 'dialog', 'message',
      { message: 'Keep?', buttons: 'YesNo' }],
    ['open a file', () => open({ defaultPath: '/home/u', filters: [{ name: 'Text', extensions: ['txt'] }] }),
      'dialog', 'open',
      { directory: false, multiple: false, defaultPath: '/home/u', filters: [{ name: 'Text', extensions: ['txt'] }] }],
    ['open folders', () => open({ directory: true, multiple: true, title: 'Pick' }), 'dialog', 'open',
      { directory: true, multiple: true, title: 'Pick' }],
    ['save', () => save({ defaultPath: '/home/u/a.txt' }), 'dialog', 'save', { defaultPath: '/home/u/a.txt' }],
    ['notify', () => notify({ title: 'Synced', body: '3 files' }), 'notification', 'notify',
      { options: { title: 'Synced', body: '3 files' } }],
    ['notify without body', () => notify({ title: 'Synced' }), 'notification', 'notify',
      { options: { title: 'Synced', body: '' } }],
    ['cancel notifications', () => cancelNotifications([4, 5]), 'notification', 'cancel', { notifications: [4, 5] }],
    ['exists', () => fs.exists('/a'), 'fs', 'exists', { path: '/a' }],
    ['stat', () => fs.stat('/a'), 'fs', 'stat', { path: '/a' }],
    ['lstat', () => fs.lstat('/a'), 'fs', 'lstat', { path: '/a' }],
    ['mkdir', () => fs.mkdir('/a/b', { recursive: true }), 'fs', 'mkdir',
      { path: '/a/b', options: { recursive: true } }],
    ['remove', () => fs.remove('/a'), 'fs', 'remove', { path: '/a', options: {} }],
    ['rename', () => fs.rename('/a', '/b'), 'fs', 'rename', { oldPath: '/a', newPath: '/b' }],
    ['copy', () => fs.copyFile('/a', '/b'), 'fs', 'copy_file', { fromPath: '/a', toPath: '/b' }],
    ['read_dir', () => fs.readDir('/a'), 'fs', 'read_dir', { path: '/a' }],
    ['read_file', () => fs.readFile('/a'), 'fs', 'read_file', { path: '/a' }],
    ['read_text_file', () => fs.readTextFile('/a'), 'fs', 'read_text_file', { path: '/a' }],
    ['write_file', () => fs.writeFile('/a', new Uint8Array([0, 1, 255])), 'fs', 'write_file',
      { path: '/a', data: { $bytes: 'AAH/' }, options: {} }],
    ['write_text_file appending', () => fs.writeTextFile('/a', 'hé', { append: true }), 'fs', 'write_text_file',
      { path: '/a', data: 'hé', options: { append: true } }],
    ['truncate', () => fs.truncate('/a', 3), 'fs', 'truncate', { path: '/a', len: 3 }],
    ['opener', () => openUrl('https://example.org/'), 'opener', 'open', { url: 'https://example.org/' }],
    ['exit', () => exit(3), 'process', 'exit', { code: 3 }],
    ['exit with 0', () => exit(), 'process', 'exit', { code: 0 }],
    ['restart', () => relaunch(), 'process', 'restart', {}],
    ['check', () => checkForUpdate(), 'updater', 'check', {}],
    ['install', () => installUpdate({ rid: 2 }), 'updater', 'install', { rid: 2 }],
    ['autostart enable', () => autostart.enable(), 'autostart', 'enable', {}],
    ['autostart disable', () => autostart.disable(), 'autostart', 'disable', {}],
    ['autostart is_enabled', () => autostart.isEnabled(), 'autostart', 'is_enabled', {}],
    ['biometry status', () => biometry.status(), 'biometry', 'status', {}],
    ['biometry authenticate', () => biometry.authenticate('Unlock'), 'biometry', 'authenticate', { reason: 'Unlock' }],
    ['has_data', () => biometry.hasData({ domain: 'd', name: 'n' }), 'biometry', 'has_data', { domain: 'd', name: 'n' }],
    ['get_data', () => biometry.getData({ domain: 'd', name: 'n', reason: 'r' }), 'biometry', 'get_data',
      { domain: 'd', name: 'n', reason: 'r' }],
    ['set_data', () => biometry.setData({ domain: 'd', name: 'n', data: 'x', reason: 'r' }), 'biometry', 'set_data',
      { domain: 'd', name: 'n', data: 'x', reason: 'r' }],
    ['cancel', () => biometry.cancel(), 'biometry', 'cancel', {}],
    ['remove_data', () => biometry.removeData({ domain: 'd', name: 'n' }), 'biometry', 'remove_data',
      { domain: 'd', name: 'n' }],
    ['resolve_directory', () => paths.resolveDirectory('download'), 'path', 'resolve_directory',
      { directory: 'download', path: '' }],
    ['resolve_directory below', () => paths.resolveDirectory('appData', 'logs'), 'path', 'resolve_directory',
      { directory: 'appData', path: 'logs' }],
    ['join', () => paths.join('/a', 'b'), 'path', 'join', { paths: ['/a', 'b'] }],
    ['basename', () => paths.basename('/a/b.txt'), 'path', 'basename', { path: '/a/b.txt' }],
    ['basename with ext', () => paths.basename('/a/b.txt', '.txt'), 'path', 'basename', { path: '/a/b.txt', ext: '.txt' }],
    ['is_absolute', () => paths.isAbsolute('a'), 'path', 'is_absolute', { path: 'a' }],
  ]

  it.each(cases)('%s posts its operation and arguments', async (_name, call, plugin, op, args) => {
    const post = installShell()
    await call()
    expect(post.mock.calls).toEqual([[{ plugin, op, args }]])
  })

  it.each([
    ['message', () => message('x')],
    ['open', () => open()],
    ['readTextFile', () => fs.readTextFile('/missing')],
    ['checkForUpdate', () => checkForUpdate()],
  ])('%s rejects with the shell error text', async (_name, call) => {
    installShell(() => Promise.reject(new Error('cannot read /missing: No such file or directory')))
    await expect(call()).rejects.toBe('cannot read /missing: No such file or directory')
  })

  it('turns a listing with status into entries, names as they are', async () => {
    const post = installShell(() => 'a b.txt/f/12/1700000000123/sub/d/4096/5/link/l/9/6/gone/?///line\nbreak/o/0/7')
    await expect(fs.readDir('/x', { withStatus: true })).resolves.toEqual([
      { name: 'a b.txt', isFile: true, isDirectory: false, isSymlink: false, size: 12, mtime: 1700000000123 },
      { name: 'sub', isFile: false, isDirectory: true, isSymlink: false, size: 4096, mtime: 5 },
      { name: 'link', isFile: false, isDirectory: false, isSymlink: true, size: 9, mtime: 6 },
      { name: 'gone', isFile: false, isDirectory: false, isSymlink: false },
      { name: 'line\nbreak', isFile: false, isDirectory: false, isSymlink: false, size: 0, mtime: 7 },
    ])
    expect(post.mock.calls).toEqual([[{ plugin: 'fs', op: 'read_dir', args: { path: '/x', withStatus: true } }]])
    installShell(() => '')
    await expect(fs.readDir('/empty', { withStatus: true })).resolves.toEqual([])
  })

  it('passes answers through, bytes decoded', async () => {
    installShell((m) => (m.op === 'read_file' ? { $bytes: 'AAH/' } : m.op === 'open' ? ['/a', '/b'] : true))
    await expect(fs.readFile('/a')).resolves.toEqual(new Uint8Array([0, 1, 255]))
    await expect(open({ multiple: true })).resolves.toEqual(['/a', '/b'])
    await expect(confirm('?')).resolves.toBe(true)
    installShell(() => ({ isAvailable: false, biometryType: 0, error: 'none' }))
    await expect(biometry.status()).resolves.toEqual({ isAvailable: false, biometryType: BiometryType.None, error: 'none' })
  })

  it('encodes bytes of any length as Base64', () => {
    const big = new Uint8Array(100_000).map((_, i) => i % 256)
    expect(atob(encodeBase64(big)).length).toBe(big.length)
    expect(encodeBase64(new Uint8Array())).toBe('')
    expect(encodeBase64(new TextEncoder().encode('héllo'))).toBe('aMOpbGxv')
  })
})

describe('line reader and handles', () => {
  it('reads every line, then closes the reader', async () => {
    const lines = ['one', 'two']
    const post = installShell((m) => {
      if (m.op === 'read_text_file_lines') return 7
      if (m.op === 'read_text_file_lines_next') return lines.shift() ?? null
      return null
    })
    await expect(fs.readTextFileLines('/a')).resolves.toEqual(['one', 'two'])
    expect(post.mock.calls.map(([m]) => [m.plugin, m.op, m.args])).toEqual([
      ['fs', 'read_text_file_lines', { path: '/a' }],
      ['fs', 'read_text_file_lines_next', { rid: 7 }],
      ['fs', 'read_text_file_lines_next', { rid: 7 }],
      ['fs', 'read_text_file_lines_next', { rid: 7 }],
      ['resources', 'close', { rid: 7 }],
    ])
  })

  it('closes the reader when a line fails', async () => {
    const post = installShell((m) => {
      if (m.op === 'read_text_file_lines') return 8
      if (m.op === 'read_text_file_lines_next') return Promise.reject(new Error('The file is not valid UTF-8 text'))
      return null
    })
    await expect(fs.readTextFileLines('/a')).rejects.toBe('The file is not valid UTF-8 text')
    expect(post).toHaveBeenLastCalledWith({ plugin: 'resources', op: 'close', args: { rid: 8 } })
  })

  it('addresses every handle operation by its id', async () => {
    const post = installShell((m) => (m.op === 'open' ? 5 : null))
    const h = await fs.open('/a', { read: true, write: true })
    await h.write(new Uint8Array([65]))
    await h.seek(0)
    await h.read(10)
    await h.stat()
    await h.truncate()
    await h.close()
    expect(post.mock.calls.map(([m]) => [m.plugin, m.op, m.args])).toEqual([
      ['fs', 'open', { path: '/a', options: { read: true, write: true } }],
      ['fs', 'write', { rid: 5, data: { $bytes: 'QQ==' } }],
      ['fs', 'seek', { rid: 5, offset: 0, whence: 0 }],
      ['fs', 'read', { rid: 5, len: 10 }],
      ['fs', 'fstat', { rid: 5 }],
      ['fs', 'ftruncate', { rid: 5, len: 0 }],
      ['resources', 'close', { rid: 5 }],
    ])
  })
})

describe('watch', () => {
  it('delivers only its own watch events and stops on unwatch', async () => {
    const post = installShell((m) => (m.op === 'watch' ? 3 : null))
    const seen: unknown[] = []
    const stop = await fs.watch('/a', (e) => seen.push(e), { recursive: true })
    emitLocal('fs-watch', { rid: 3, kind: 'create', paths: ['/a/x'] })
    emitLocal('fs-watch', { rid: 4, kind: 'create', paths: ['/b/y'] })
    await stop()
    emitLocal('fs-watch', { rid: 3, kind: 'remove', paths: ['/a/x'] })
    expect(seen).toEqual([{ rid: 3, kind: 'create', paths: ['/a/x'] }])
    expect(post.mock.calls.map(([m]) => [m.op, m.args])).toEqual([
      ['watch', { paths: ['/a'], options: { recursive: true } }],
      ['unwatch', { rid: 3 }],
    ])
  })

  it('keeps events that arrive before the watch id is known', async () => {
    installShell((m) => {
      if (m.op !== 'watch') return null
      emitLocal('fs-watch', { rid: 9, kind: 'modify', paths: ['/a'] })
      return 9
    })
    const seen: unknown[] = []
    await fs.watch(['/a'], (e) => seen.push(e))
    expect(seen).toEqual([{ rid: 9, kind: 'modify', paths: ['/a'] }])
  })
})

describe('update download progress', () => {
  const progressOf = (rid: number): Array<[string, unknown]> => [
    [UPDATER_PROGRESS_EVENT, { rid, event: 'Started', data: { contentLength: 10 } }],
    [UPDATER_PROGRESS_EVENT, { rid: rid + 1, event: 'Progress', data: { chunkLength: 99 } }],
    [UPDATER_PROGRESS_EVENT, { rid, event: 'Progress', data: { chunkLength: 10 } }],
    [UPDATER_PROGRESS_EVENT, { rid, event: 'Finished', data: null }],
  ]

  it.each([
    ['download', downloadUpdate],
    ['download_and_install', downloadAndInstallUpdate],
  ])('%s reports the progress of its own update only, until it ends', async (op, fn) => {
    const post = installShell((m) => {
      for (const [event, payload] of progressOf(1)) emitLocal(event, payload)
      return m.op === op ? null : undefined
    })
    const seen: DownloadEvent[] = []
    await fn({ rid: 1 }, (e) => seen.push(e))
    emitLocal(UPDATER_PROGRESS_EVENT, { rid: 1, event: 'Progress', data: { chunkLength: 1 } })
    expect(post).toHaveBeenCalledWith({ plugin: 'updater', op, args: { rid: 1 } })
    expect(seen).toEqual([
      { event: 'Started', data: { contentLength: 10 } },
      { event: 'Progress', data: { chunkLength: 10 } },
      { event: 'Finished', data: null },
    ])
  })

  it('stops listening when the download fails', async () => {
    installShell(() => Promise.reject(new Error('The signature does not match')))
    const seen: DownloadEvent[] = []
    await expect(downloadUpdate({ rid: 2 }, (e) => seen.push(e))).rejects.toBe('The signature does not match')
    emitLocal(UPDATER_PROGRESS_EVENT, { rid: 2, event: 'Finished', data: null })
    expect(seen).toEqual([])
  })
})
