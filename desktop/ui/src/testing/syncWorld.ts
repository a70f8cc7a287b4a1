// A sync root on disk, an account on the real local service, and an engine
// between them; with the checker that no version of any file was lost.

import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { api } from '../api/client'
import { ENDPOINTS, withParams } from '../api/endpoints'
import { SyncEngine, type SyncEnginePorts } from '../lib/sync/engine'
import { SyncManifestManager } from '../lib/sync/manifest'
import { TEMP_PREFIX } from '../lib/sync/scan'
import type { DrivePort, SyncFs, TransferPort } from '../lib/sync/ports'
import { serviceDrive, serviceTransfers } from '../lib/sync/servicePorts'
import type { Id } from '../lib/sync/types'
import { STORAGE_KEYS } from '../lib/storage'
import { installTestUploadHost } from './uploadHost'
import { installBridgeDouble, type BridgeDouble } from './bridgeDouble'
import { fileAnswers } from './fileBridge'
import { nodeSyncFs } from './nodeSyncFs'
import type { TestService } from './service'

const require = createRequire(import.meta.url)

export const sha = (text: string | Uint8Array) => createHash('sha256').update(text).digest('hex')

export interface WorldOptions {
  /** Wraps the ports, to inject faults or count calls. */
  wrap?: (ports: { fs: SyncFs; drive: DrivePort; transfers: TransferPort }) => { fs: SyncFs; drive: DrivePort; transfers: TransferPort }
  perPage?: number
  accountId?: () => string | null
  /** How long a drive request may take (the program's default otherwise). */
  timeoutMs?: number
  /** How long a pass may go without progress (the program's default otherwise). */
  stallMs?: number
}

export class SyncWorld {
  readonly root: string
  engine!: SyncEngine
  /** Versions a test names as ones to keep to the end. */
  readonly versions = new Set<string>()
  /** Versions that were here when a pass began and were nowhere when it ended. */
  private readonly lost: string[] = []
  /** What each version held, to name a lost one. */
  readonly contents = new Map<string, string>()
  userId = 0
  token = ''
  badges: [string, string][] = []
  private db: import('better-sqlite3').Database | null = null
  /** Downloads write through the shell's file access; here it is the test process's own. */
  private bridge: { double: BridgeDouble; before: unknown } | null = null

  /** The user's trash: what sync removes here lands in it, whole. */
  readonly trashDir: string

  constructor(readonly service: TestService, readonly options: WorldOptions = {}) {
    this.root = mkdtempSync(join(tmpdir(), 'korvantis-sync-'))
    this.trashDir = mkdtempSync(join(tmpdir(), 'korvantis-trash-'))
  }

  /**
   * Signs in as a new account. The service is not reset between worlds: the
   * test DOM's fetch keeps a response cache by address, and ids used again
   * after a reset would be answered from it.
   */
  async signIn(email = `sync-${Date.now()}-${Math.random().toString(36).slice(2, 8)}@example.test`): Promise<void> {
    const seeded = (await this.service.harness.seed({ user: { email, password: 'secret-pass-1' }, entries: [] })) as unknown as {
      user: { id: number }
      token: string
    }
    this.userId = seeded.user.id
    this.token = seeded.token
    localStorage.setItem(STORAGE_KEYS.token, seeded.token)
  }

  makeEngine(): SyncEngine {
    this.engine?.dispose()
    if (!this.bridge) {
      const before = (window as { webkit?: unknown }).webkit
      this.bridge = { double: installBridgeDouble(fileAnswers()), before }
    }
    // Uploads go through the upload engine, as in the program; a small file's call badges it as the core does.
    const host = installTestUploadHost()
    const fs = nodeSyncFs({ trashDir: this.trashDir })
    host.badgeWithStatus = async (path, badge) => {
      this.badges.push([path.slice(this.root.length + 1), badge])
      return fs.lstat(path)
    }
    const base = { fs, drive: serviceDrive(() => api, { perPage: this.options.perPage, timeoutMs: this.options.timeoutMs }), transfers: null as unknown as TransferPort }
    base.transfers = serviceTransfers()
    const ports = this.options.wrap ? this.options.wrap(base) : base
    const full: SyncEnginePorts = {
      ...ports,
      native: {
        setSyncBadge: async (path, status) => void this.badges.push([path.slice(this.root.length + 1), status]),
        registerSyncRoot: async () => {},
        unregisterSyncRoot: async () => {},
      },
      manifestFor: (account) => new SyncManifestManager(null, { account, fs: ports.fs }),
      accountId: this.options.accountId ?? (() => String(this.userId)),
      retryDelayMs: 1,
      taskLingerMs: 0,
      stallMs: this.options.stallMs,
    }
    this.engine = new SyncEngine(full)
    return this.engine
  }

  async start(): Promise<SyncEngine> {
    const engine = this.makeEngine()
    await engine.setSyncRoot(this.root)
    await engine.getManifestManager().whenLoaded()
    return engine
  }

  /** Every version on either side now, with where it is. */
  private versionsNow(): Map<string, string> {
    const out = new Map<string, string>()
    for (const [path, v] of this.localTree()) out.set(v, `here at ${path}`)
    for (const r of this.rows()) if (r.hash && !r.is_folder && !out.has(r.hash)) out.set(r.hash, `on the drive as ${r.name}`)
    return out
  }

  private watched = 0

  /**
   * Runs what drives the engine (a pass, an abandoned pass, a change of root)
   * and notes every version that was on either side before and is nowhere
   * afterwards. Between passes a test may overwrite its own files: that loss
   * was never the engine's.
   */
  async watch<T>(run: () => Promise<T>): Promise<T> {
    const before = this.versionsNow()
    const step = ++this.watched
    try {
      return await run()
    } finally {
      const present = this.present()
      for (const [v, where] of before) {
        if (!present.has(v)) this.lost.push(`${this.contents.get(v) ?? v}, ${where} before pass ${step}`)
      }
    }
  }

  async sync(times = 1): Promise<void> {
    for (let i = 0; i < times; i++) {
      await this.watch(async () => {
        await this.engine.triggerReconcile()
        await this.engine.getManifestManager().flush()
      })
    }
  }

  close(): void {
    this.engine?.dispose()
    if (this.bridge) {
      this.bridge.double.uninstall()
      if (this.bridge.before !== undefined) (window as { webkit?: unknown }).webkit = this.bridge.before
      this.bridge = null
    }
    this.db?.close()
    rmSync(this.root, { recursive: true, force: true })
    rmSync(this.trashDir, { recursive: true, force: true })
  }

  // -- the local side ---------------------------------------------------------

  path(rel: string): string {
    return join(this.root, rel)
  }

  write(rel: string, content: string, mtimeMs?: number): void {
    mkdirSync(dirname(this.path(rel)), { recursive: true })
    writeFileSync(this.path(rel), content)
    if (mtimeMs !== undefined) utimesSync(this.path(rel), mtimeMs / 1000, mtimeMs / 1000)
    this.contents.set(sha(content), `${content} (here at ${rel})`)
  }

  /** An edit that moves the modification time well past the tolerance. */
  edit(rel: string, content: string): void {
    const before = existsSync(this.path(rel)) ? statSync(this.path(rel)).mtimeMs : Date.now()
    this.write(rel, content, Math.max(Date.now(), before + 5000))
  }

  read(rel: string): string {
    return readFileSync(this.path(rel), 'utf8')
  }

  exists(rel: string): boolean {
    return existsSync(this.path(rel))
  }

  remove(rel: string): void {
    rmSync(this.path(rel), { recursive: true, force: true })
  }

  move(from: string, to: string): void {
    mkdirSync(dirname(this.path(to)), { recursive: true })
    renameSync(this.path(from), this.path(to))
  }

  /** Every file below the root, by path, with its content's hash. */
  localTree(): Map<string, string> {
    return this.treeOf(this.root)
  }

  /** Every file in the user's trash, by path, with its content's hash. */
  trashTree(): Map<string, string> {
    return this.treeOf(this.trashDir)
  }

  private treeOf(top: string): Map<string, string> {
    const out = new Map<string, string>()
    const walk = (dir: string, rel: string) => {
      for (const e of readdirSync(dir, { withFileTypes: true })) {
        const r = rel ? `${rel}/${e.name}` : e.name
        // The record, and a download not yet finished: the engine's own, never a user's.
        if (r === '.korvantis_sync' || e.name.startsWith(TEMP_PREFIX)) continue
        if (e.isDirectory()) {
          try {
            walk(join(dir, e.name), r)
          } catch {
            out.set(r + '/', '?')
          }
        } else if (e.isFile()) out.set(r, sha(readFileSync(join(dir, e.name))))
      }
    }
    walk(top, '')
    return out
  }

  // -- the drive ------------------------------------------------------------

  private database() {
    if (!this.db) {
      const Database = require('better-sqlite3')
      this.db = new Database(join(this.service.dataDir, 'service.sqlite'), { readonly: true, fileMustExist: true })
    }
    return this.db!
  }

  private rows(): { id: number; parent_id: number | null; name: string; is_folder: number; hash: string | null; in_trash: number }[] {
    return this.database()
      .prepare('SELECT id, parent_id, name, is_folder, hash, in_trash FROM entries WHERE user_id = ? AND is_vault = 0')
      .all(this.userId) as never
  }

  /** Every live file on the drive, by path, with its content's hash. */
  remoteTree(): Map<string, string> {
    const rows = this.rows().filter((r) => r.in_trash === 0)
    const byId = new Map(rows.map((r) => [r.id, r]))
    const pathOf = (r: (typeof rows)[number]): string => (r.parent_id === null ? r.name : `${pathOf(byId.get(r.parent_id)!)}/${r.name}`)
    const out = new Map<string, string>()
    for (const r of rows) if (!r.is_folder) out.set(pathOf(r), r.hash ?? '')
    return out
  }

  remoteFolders(): Set<string> {
    const rows = this.rows().filter((r) => r.in_trash === 0)
    const byId = new Map(rows.map((r) => [r.id, r]))
    const pathOf = (r: (typeof rows)[number]): string => (r.parent_id === null ? r.name : `${pathOf(byId.get(r.parent_id)!)}/${r.name}`)
    return new Set(rows.filter((r) => r.is_folder).map(pathOf))
  }

  /** Every version that is still somewhere: here, in the user's trash, on the drive or in its trash. */
  private present(): Set<string> {
    const present = new Set<string>([...this.localTree().values(), ...this.trashTree().values()])
    for (const r of this.rows()) if (r.hash) present.add(r.hash)
    return present
  }

  /**
   * The invariant: every version of every file that existed when a pass
   * started is, when it ends, still here, in the user's trash, on the drive,
   * or in the drive's trash (conflict copies are files here and there); and
   * so is every version a test named. Gives the lost ones.
   */
  lostVersions(): string[] {
    const present = this.present()
    const named = [...this.versions].filter((v) => !present.has(v)).map((v) => this.contents.get(v) ?? v)
    return [...new Set([...this.lost, ...named])]
  }

  private async folderId(path: string, create: boolean): Promise<number | null> {
    let parent: number | null = null
    for (const name of path.split('/').filter(Boolean)) {
      const params: Record<string, unknown> = parent === null ? { per_page: 500 } : { parent_id: parent, per_page: 500 }
      const answer: { data: { folders: { id: number; name: string }[] } } = await api.get(ENDPOINTS.DRIVE.ENTRIES, { params })
      const hit: { id: number } | undefined = answer.data.folders.find((f) => f.name === name)
      if (hit) parent = hit.id
      else if (create) parent = (await api.post(ENDPOINTS.DRIVE.FOLDERS, { name, parent_id: parent })).data.data.id
      else throw new Error(`no folder ${path}`)
    }
    return parent
  }

  async remoteId(path: string): Promise<number> {
    const i = path.lastIndexOf('/')
    const parent = await this.folderId(i < 0 ? '' : path.slice(0, i), false)
    const name = path.slice(i + 1)
    const { data } = await api.get(ENDPOINTS.DRIVE.ENTRIES, { params: parent === null ? { per_page: 500 } : { parent_id: parent, per_page: 500 } })
    const hit = [...data.folders, ...data.files].find((f: { name: string }) => f.name === name)
    if (!hit) throw new Error(`no entry ${path}`)
    return hit.id
  }

  async remoteMkdir(path: string): Promise<number | null> {
    return this.folderId(path, true)
  }

  /** Adds a file on the drive, as another device would. */
  async remoteWrite(path: string, content: string): Promise<Id> {
    const i = path.lastIndexOf('/')
    const parent = await this.folderId(i < 0 ? '' : path.slice(0, i), true)
    const name = path.slice(i + 1)
    const form = new FormData()
    form.append('parent_id', parent === null ? '' : String(parent))
    form.append('name', name)
    form.append('file', new Blob([content]), name)
    const { data } = await api.post(ENDPOINTS.DRIVE.UPLOAD, form)
    this.contents.set(sha(content), `${content} (on the drive at ${path})`)
    return data.data.id
  }

  /** Replaces a file on the drive by a new version: the old one goes to the trash. */
  async remoteEdit(path: string, content: string): Promise<void> {
    const id = await this.remoteId(path)
    await api.delete(ENDPOINTS.DRIVE.DELETE_ENTRIES, { data: { ids: [id] } })
    await this.remoteWrite(path, content)
  }

  async remoteDelete(path: string): Promise<void> {
    await api.delete(ENDPOINTS.DRIVE.DELETE_ENTRIES, { data: { ids: [await this.remoteId(path)] } })
  }

  async remoteMove(path: string, toFolder: string): Promise<void> {
    await api.post(ENDPOINTS.DRIVE.MOVE, { ids: [await this.remoteId(path)], parent_id: await this.folderId(toFolder, true) })
  }

  async remoteRename(path: string, name: string): Promise<void> {
    await api.put(withParams(ENDPOINTS.DRIVE.ENTRY, { id: await this.remoteId(path) }), { name })
  }
}
