import { defineStore } from 'pinia'
import { computed, ref, shallowRef, type ShallowRef } from 'vue'
import { api, ENDPOINTS, shareUrl } from '../api/client'
import { i18n } from '../i18n'
import { safeStorage } from '../lib/storage'
import {
  DRIVE_KEYS,
  readFavoriteIds,
  readFavoritesCache,
  readRecentCache,
  readRootCache,
  readTreeCache,
  writeJson,
} from '../lib/drive/cacheKeys'
import {
  canMoveEntry,
  findPathInTree,
  isCameraUploadsFolder,
  isDownloadsFolder,
  isProtectedSystemFolder,
  type Crumb,
  type TreeNode,
} from '../lib/drive/helpers'
import { laterPages, readPages } from '../lib/drive/pages'
import {
  appendUnseen,
  listingHasMore,
  listingCounts,
  normalizeListing,
  wireId,
  type DriveEntry,
  type DriveFile,
  type DriveFolder,
  type Id,
} from '../lib/drive/normalize'
import * as sel from '../lib/drive/selection'
import { failureText } from '../lib/session'
import { answerData, folderOpeners, folderRecord } from './drive/openers'
import { vaultOperations } from './drive/vault'
import { registerLazyStore } from './lazy'

export { wireId }

export type DriveSection = 'drive' | 'shared' | 'favorites' | 'recent' | 'trash' | 'vault' | 'transfers' | 'requests'
type LoadedSection = 'drive' | 'shared' | 'favorites' | 'recent' | 'trash' | 'vault'

export interface FolderCacheEntry {
  folders: DriveFolder[]
  files: DriveFile[]
  currentFolder: DriveFolder | null
}

const t = (key: string) => i18n.global.t(key)

const keyOf = (id: Id | null | undefined) => (id === null || id === undefined ? 'root' : String(id))
const sameId = (a: unknown, b: unknown) => a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b)
const notIn = (ids: readonly Id[]) => {
  const set = new Set(ids.map(String))
  return (e: { id: Id }) => !set.has(String(e.id))
}
/** A folder record counting entries moved into it. */
function grownBy(folder: DriveFolder, folders: number, files: number): DriveFolder {
  const next = { ...folder }
  if (typeof next.folders_count === 'number') next.folders_count += folders
  if (typeof next.files_count === 'number') next.files_count += files
  if (typeof next.items_count === 'number') next.items_count += folders + files
  return next
}
const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error))

function defaultTree(): TreeNode[] {
  return [{ id: null, name: 'My Drive', children: [] }]
}

function withoutSystemRootFolders(list: DriveFolder[]): DriveFolder[] {
  return list.filter((f) => !isCameraUploadsFolder(f) && !isDownloadsFolder(f))
}

export const useDriveStore = defineStore('drive', () => {
  const myDriveRoot = (): DriveFolder => ({ id: null as unknown as Id, name: t('nav.my_drive'), parent_id: null, is_favorite: false })
  const sharedRoot = (): DriveFolder => ({ id: null as unknown as Id, name: t('nav.shared'), parent_id: null, is_favorite: false })
  const myDriveCrumb = (): Crumb => ({ id: null, name: t('nav.my_drive') })
  const sharedCrumb = (): Crumb => ({ id: null, name: t('nav.shared') })
  const vaultRoot = (): DriveFolder => ({ id: null as unknown as Id, name: t('nav.secure_vault'), parent_id: null, is_favorite: false, is_vault: true })

  const cachedRoot = readRootCache()
  const rootFolders = cachedRoot ? withoutSystemRootFolders(cachedRoot.folders) : []
  const rootFiles = cachedRoot?.files ?? []
  const cachedFavorites = readFavoritesCache()
  const cachedRecent = readRecentCache()

  const currentSection = ref<DriveSection>('drive')
  const currentFolder = ref<DriveFolder>(cachedRoot?.currentFolder ?? myDriveRoot())
  const breadcrumbs = ref<Crumb[]>([myDriveCrumb()])
  const folders = shallowRef<DriveFolder[]>(rootFolders)
  const files = shallowRef<DriveFile[]>(rootFiles)
  const driveFolders = shallowRef<DriveFolder[]>(rootFolders)
  const driveFiles = shallowRef<DriveFile[]>(rootFiles)
  const favoriteFolders = shallowRef<DriveFolder[]>(cachedFavorites.folders)
  const favoriteFiles = shallowRef<DriveFile[]>(cachedFavorites.files)
  const sharedFolders = shallowRef<DriveFolder[]>([])
  const sharedFiles = shallowRef<DriveFile[]>([])
  const sharedFilter = ref<string>('with_me')
  const recentFolders = shallowRef<DriveFolder[]>([])
  const recentFiles = shallowRef<DriveFile[]>(cachedRecent)
  const trashFolders = shallowRef<DriveFolder[]>([])
  const trashFiles = shallowRef<DriveFile[]>([])
  const vaultFolders = shallowRef<DriveFolder[]>([])
  const vaultFiles = shallowRef<DriveFile[]>([])
  const vaultUnlocked = ref(false)
  const vaultHasPin = ref(false)
  const vaultFolderTree = shallowRef<TreeNode[]>([])
  const folderTree = shallowRef<TreeNode[]>(readTreeCache() ?? defaultTree())
  const sectionsLoaded = ref<Record<LoadedSection, boolean>>({
    drive: rootFolders.length + rootFiles.length > 0,
    shared: false,
    favorites: cachedFavorites.folders.length + cachedFavorites.files.length > 0,
    recent: cachedRecent.length > 0,
    trash: false,
    vault: false,
  })
  const sectionLoading = ref<Record<LoadedSection, boolean>>({
    drive: false,
    shared: false,
    favorites: false,
    recent: false,
    trash: false,
    vault: false,
  })
  const globalLoading = ref(false)
  const currentPage = ref(1)
  const hasMorePages = ref(false)
  // The size of the paged listing on show and of its pages, when its answer gives them.
  const listingSize = ref<{ total: number | null; perPage: number | null }>({ total: null, perPage: null })
  const isLoadingMore = ref(false)
  const selection = shallowRef<sel.SelectionState>({ ids: new Set(), anchor: null })
  const folderEntriesCache = shallowRef<Record<string, FolderCacheEntry>>(
    cachedRoot && (rootFolders.length || rootFiles.length || cachedRoot.currentFolder)
      ? { root: { folders: rootFolders, files: rootFiles, currentFolder: cachedRoot.currentFolder } }
      : {},
  )
  let favoriteIds = readFavoriteIds()
  const favoriteVersion = ref(0)
  // What the service said when the last create, move or rename failed, so
  // that the dialog that asked can show it and stay open.
  const operationError = ref('')
  const failed = (log: string, error: unknown) => {
    console.error(log, errorText(error))
    operationError.value = failureText(error, t('common.error'))
  }
  // Each folder load takes a number; an answer older than the newest one
  // already applied for its folder changes nothing.
  let loadSeq = 0
  const appliedSeq = new Map<string, number>()
  // Each section load likewise, per section.
  const sectionSeq: Record<string, number> = {}

  const isSectionFlag = (s: string): s is LoadedSection => s in sectionLoading.value
  const isLoading = computed<boolean>({
    get: () => globalLoading.value || (isSectionFlag(currentSection.value) && sectionLoading.value[currentSection.value]),
    set: (v) => {
      globalLoading.value = v
      if (isSectionFlag(currentSection.value)) setLoading(currentSection.value, v)
    },
  })
  const selectedIds = computed(() => selection.value.ids)
  const selectedCount = computed(() => selection.value.ids.size)
  const lastSelectedId = computed(() => selection.value.anchor)
  const canNavigateUp = computed(() => breadcrumbs.value.length > 1)
  /** Entries of the listing on show that later pages will bring. */
  const pendingEntries = computed(() => {
    const total = listingSize.value.total
    return hasMorePages.value && total !== null ? Math.max(0, total - folders.value.length - files.value.length) : 0
  })
  /** How many entries a page of the listing on show brings. */
  const pageSize = computed(() => listingSize.value.perPage ?? Math.max(1, Math.ceil((folders.value.length + files.value.length) / Math.max(1, currentPage.value))))

  function setLoading(section: LoadedSection, v: boolean) {
    if (sectionLoading.value[section] !== v) sectionLoading.value = { ...sectionLoading.value, [section]: v }
  }
  function markLoaded(section: LoadedSection) {
    if (!sectionsLoaded.value[section]) sectionsLoaded.value = { ...sectionsLoaded.value, [section]: true }
  }
  function show(f: DriveFolder[], fi: DriveFile[]) {
    folders.value = f
    files.value = fi
  }
  function putCache(key: string, entry: FolderCacheEntry) {
    folderEntriesCache.value = { ...folderEntriesCache.value, [key]: entry }
  }
  function dropCache(...keys: string[]) {
    const next = { ...folderEntriesCache.value }
    let changed = false
    for (const k of keys) if (k in next) (delete next[k], (changed = true))
    if (changed) folderEntriesCache.value = next
  }
  /** Takes the ids out of each of the lists. */
  function removeIds(ids: readonly Id[], lists: ShallowRef<Array<{ id: Id }>>[]) {
    const drop = notIn(ids)
    for (const list of lists) list.value = list.value.filter(drop)
  }
  const lookup = (id: Id) => favoriteIds.has(String(id))
  const normalize = (data: unknown) => normalizeListing(data, lookup, shareUrl)
  const nothingShown = () => folders.value.length === 0 && files.value.length === 0
  const currentKey = () => keyOf(currentFolder.value?.id)
  const foldersShowHere = () => currentSection.value === 'drive' || (currentSection.value === 'shared' && currentFolder.value?.id != null)

  // ---- selection -------------------------------------------------------
  const isSelected = (id: Id | null | undefined) => sel.hasId(selection.value.ids, id)
  const selectSingle = (id: Id | null | undefined) => void (selection.value = sel.selectSingle(id))
  const toggleSelection = (id: Id | null | undefined, additive = false) => void (selection.value = sel.toggle(selection.value, id, additive))
  const selectAll = (ids: ReadonlyArray<Id | null | undefined>) => void (selection.value = sel.selectAll(ids))
  const selectRange = (id: Id | null | undefined, ordered: readonly Id[], additive = false) =>
    void (selection.value = sel.selectRange(selection.value, id, ordered, additive))
  const clearSelection = () => void (selection.value = { ids: new Set(), anchor: null })

  // ---- loading -----------------------------------------------------------
  // `throughPage` above `page` reads the pages up to it too, a few at a time,
  // and shows them at once: a refresh of a folder the user has paged deep
  // into keeps them all, and a view scrolled far ahead is filled quickly.
  const PAGE_READERS = 4
  async function fetchFolders(parentId: Id | null = null, showIndicator = true, page = 1, throughPage = page): Promise<void> {
    const key = keyOf(parentId)
    const seq = ++loadSeq
    const sectionAtStart = currentSection.value
    if (page === 1) {
      if (showIndicator && !(key in folderEntriesCache.value) && nothingShown()) setLoading('drive', true)
    } else isLoadingMore.value = true
    try {
      const params: Record<string, unknown> = { page }
      if (parentId !== null && parentId !== undefined) params.parent_id = wireId(parentId)
      const { data } = await api.get(ENDPOINTS.DRIVE.ENTRIES, { params })
      let listing = normalize(data)
      let lastData: unknown = data
      let lastPage = page
      const later = laterPages(data, page, throughPage)
      const answers = await readPages(later, async (p) => (await api.get(ENDPOINTS.DRIVE.ENTRIES, { params: { ...params, page: p } })).data, PAGE_READERS)
      if (answers.length) {
        const more = answers.map(normalize)
        listing = { folders: appendUnseen(listing.folders, more.flatMap((l) => l.folders)), files: appendUnseen(listing.files, more.flatMap((l) => l.files)) }
        lastData = answers[answers.length - 1]
        lastPage = later[later.length - 1]
      }
      if ((appliedSeq.get(key) ?? 0) > seq) return
      appliedSeq.set(key, seq)
      const body = (data && typeof data === 'object' ? data : {}) as Record<string, unknown>
      const isRoot = key === 'root'
      const inShared = sectionAtStart === 'shared'
      let folderRecord: DriveFolder | null = null
      if (body.current_folder && typeof body.current_folder === 'object') folderRecord = body.current_folder as DriveFolder
      else if (isRoot) folderRecord = inShared ? sharedRoot() : myDriveRoot()
      let list = listing.folders
      if (isRoot && sectionAtStart === 'drive') list = withoutSystemRootFolders(list)
      // Only an answer for the folder that is still open, in the section it
      // was asked for, reaches the view; any other only refreshes the cache.
      const stillHere = currentKey() === key && currentSection.value === sectionAtStart && foldersShowHere()
      const cached = folderEntriesCache.value[key]
      let nextFolders = list
      let nextFiles = listing.files
      if (page > 1) {
        const baseFolders = stillHere ? driveFolders.value : (cached?.folders ?? [])
        const baseFiles = stillHere ? driveFiles.value : (cached?.files ?? [])
        nextFolders = appendUnseen(baseFolders, list)
        nextFiles = appendUnseen(baseFiles, listing.files)
      }
      putCache(key, {
        folders: nextFolders,
        files: nextFiles,
        currentFolder: folderRecord ?? cached?.currentFolder ?? (stillHere ? currentFolder.value : null),
      })
      if (body.vault && typeof body.vault === 'object') {
        const v = body.vault as Record<string, unknown>
        vaultUnlocked.value = !!v.is_unlocked
        vaultHasPin.value = !!v.has_pin
      }
      if (isRoot && page === 1 && sectionAtStart === 'drive') {
        writeJson(DRIVE_KEYS.root, { folders: nextFolders, files: nextFiles, currentFolder: folderRecord })
      }
      if (!stillHere) return
      hasMorePages.value = listingHasMore(lastData)
      listingSize.value = listingCounts(lastData)
      currentPage.value = lastPage
      if (folderRecord) currentFolder.value = folderRecord
      driveFolders.value = nextFolders
      driveFiles.value = nextFiles
      markLoaded('drive')
      show(nextFolders, nextFiles)
      if (isRoot) breadcrumbs.value = [inShared ? sharedCrumb() : myDriveCrumb()]
      else {
        const ancestors = Array.isArray(body.ancestors) ? (body.ancestors as Array<{ id: Id; name: string }>) : []
        breadcrumbs.value = [
          inShared ? sharedCrumb() : myDriveCrumb(),
          ...ancestors.filter((a) => a && typeof a === 'object').map((a) => ({ id: a.id, name: String(a.name ?? '') })),
          { id: currentFolder.value.id, name: currentFolder.value.name },
        ]
      }
    } catch (error) {
      console.error('Failed to load drive entries:', errorText(error))
    } finally {
      setLoading('drive', false)
      globalLoading.value = false
      isLoadingMore.value = false
    }
  }

  type SectionLists = { folders: { value: DriveFolder[] }; files: { value: DriveFile[] } }
  const sectionLists: Record<'shared' | 'favorites' | 'recent' | 'trash' | 'vault', SectionLists> = {
    shared: { folders: sharedFolders, files: sharedFiles },
    favorites: { folders: favoriteFolders, files: favoriteFiles },
    recent: { folders: recentFolders, files: recentFiles },
    trash: { folders: trashFolders, files: trashFiles },
    vault: { folders: vaultFolders, files: vaultFiles },
  }

  /** The common pattern of the section loaders. */
  async function loadSection(
    section: 'shared' | 'favorites' | 'recent' | 'trash' | 'vault',
    request: () => Promise<unknown>,
    opts: {
      showIndicator: boolean
      page: number
      shapeFolders?: (f: DriveFolder[]) => DriveFolder[]
      shapeFiles?: (f: DriveFile[]) => DriveFile[]
      hasMore?: (data: unknown) => boolean
      failure?: string
      afterPageOne?: (lists: { folders: DriveFolder[]; files: DriveFile[] }) => void
      showsNow?: () => boolean
      read?: (data: unknown) => { folders: DriveFolder[]; files: DriveFile[] }
    },
  ): Promise<void> {
    const lists = sectionLists[section]
    const seq = (sectionSeq[section] = (sectionSeq[section] ?? 0) + 1)
    const showsNow = opts.showsNow ?? (() => currentSection.value === section)
    if (opts.page === 1) {
      if (opts.showIndicator) setLoading(section, true)
    } else isLoadingMore.value = true
    try {
      const data = await request()
      if (opts.page === 1 && sectionSeq[section] !== seq) return
      const listing = (opts.read ?? normalize)(data)
      let f = opts.shapeFolders ? opts.shapeFolders(listing.folders) : listing.folders
      let fi = opts.shapeFiles ? opts.shapeFiles(listing.files) : listing.files
      if (opts.page > 1) {
        f = appendUnseen(lists.folders.value, f)
        fi = appendUnseen(lists.files.value, fi)
      }
      lists.folders.value = f
      lists.files.value = fi
      markLoaded(section)
      if (opts.page === 1) opts.afterPageOne?.({ folders: f, files: fi })
      if (showsNow()) {
        if (opts.hasMore) {
          hasMorePages.value = opts.hasMore(data)
          listingSize.value = listingCounts(data)
          currentPage.value = opts.page
        }
        show(f, fi)
      }
    } catch (error) {
      if (opts.failure) console.error(opts.failure, errorText(error))
      if (showsNow()) show(lists.folders.value, lists.files.value)
    } finally {
      setLoading(section, false)
      globalLoading.value = false
      isLoadingMore.value = false
    }
  }

  const fetchShared = (showIndicator = true, filter: string = sharedFilter.value, page = 1) =>
    loadSection(
      'shared',
      async () => (await api.get(ENDPOINTS.DRIVE.ENTRIES, { params: { view: filter === 'with_me' ? 'shared' : 'shared-by-me', page } })).data,
      {
        showIndicator,
        page,
        hasMore: (d) => listingHasMore(d),
        failure: 'Failed to fetch shared entries:',
        showsNow: () => currentSection.value === 'shared' && (currentFolder.value?.id ?? null) === null,
      },
    )

  const fetchFavorites = (showIndicator = true) =>
    loadSection('favorites', async () => (await api.get(ENDPOINTS.DRIVE.FAVORITES)).data, {
      showIndicator,
      page: 1,
      // Everything in this answer is a favourite unless it says otherwise.
      read: (data) => normalizeListing(data, () => true, shareUrl),
      shapeFolders: (l) => l.map((e) => ({ ...e })),
      shapeFiles: (l) => l.map((e) => ({ ...e })),
      afterPageOne: (lists) => writeJson(DRIVE_KEYS.favorites, lists),
    })

  const fetchRecent = (showIndicator = true, page = 1) =>
    loadSection('recent', async () => (await api.get(ENDPOINTS.DRIVE.RECENT, { params: { page, type: 'files' } })).data, {
      showIndicator,
      page,
      shapeFolders: () => [],
      hasMore: (d) => listingHasMore(d, true),
      afterPageOne: (lists) => writeJson(DRIVE_KEYS.recent, { files: lists.files }),
    })

  const fetchTrash = (showIndicator = true) =>
    loadSection('trash', async () => (await api.get(ENDPOINTS.DRIVE.TRASH)).data, {
      showIndicator,
      page: 1,
      shapeFolders: (l) => l.map((e) => ({ ...e, trashed: true })),
      shapeFiles: (l) => l.map((e) => ({ ...e, trashed: true })),
    })

  async function fetchTree(vault = false): Promise<TreeNode[]> {
    try {
      const { data } = await api.get(ENDPOINTS.DRIVE.TREE, vault ? { params: { is_vault: 1 } } : undefined)
      const body = data as Record<string, unknown> | unknown[] | null
      let tree: unknown = null
      if (Array.isArray(body)) tree = body
      else if (body && typeof body === 'object') tree = [body.tree, body.data].find(Array.isArray) ?? null
      if (!Array.isArray(tree)) return []
      if (vault) vaultFolderTree.value = tree as TreeNode[]
      else {
        folderTree.value = tree as TreeNode[]
        writeJson(DRIVE_KEYS.tree, tree)
      }
      return tree as TreeNode[]
    } catch {
      return vault ? vaultFolderTree.value : folderTree.value
    }
  }

  function prefetchSections(): Promise<void> {
    return Promise.allSettled([fetchFavorites(false), fetchRecent(false)]).then(() => undefined)
  }

  /** Reads the next page, or in a folder the next `count` pages shown at once. */
  function fetchNextPage(count = 1): Promise<void> {
    if (isLoading.value || isLoadingMore.value || !hasMorePages.value) return Promise.resolve()
    const page = currentPage.value + 1
    const s = currentSection.value
    const inFolder = currentFolder.value?.id !== null && currentFolder.value?.id !== undefined
    const through = page + Math.max(1, Math.floor(count)) - 1
    if (s === 'drive' || (s === 'shared' && inFolder)) return fetchFolders(inFolder ? currentFolder.value.id : null, false, page, through)
    if (s === 'shared') return fetchShared(false, sharedFilter.value, page)
    if (s === 'recent') return fetchRecent(false, page)
    return Promise.resolve()
  }

  async function refresh(showIndicator = true): Promise<void> {
    if (showIndicator) globalLoading.value = true
    const s = currentSection.value
    const inFolder = currentFolder.value?.id !== null && currentFolder.value?.id !== undefined
    const jobs: Promise<unknown>[] = [fetchTree()]
    const shownPages = currentPage.value
    if (s === 'drive') jobs.push(fetchFolders(inFolder ? currentFolder.value.id : null, false, 1, shownPages))
    else if (s === 'shared') jobs.push(inFolder ? fetchFolders(currentFolder.value.id, false, 1, shownPages) : fetchShared(false))
    else if (s === 'favorites') jobs.push(fetchFavorites(false))
    else if (s === 'recent') jobs.push(fetchRecent(false))
    else if (s === 'trash') jobs.push(fetchTrash(false))
    else if (s === 'vault' && vaultUnlocked.value) jobs.push(vault.fetchVaultEntries(false))
    await Promise.allSettled(jobs)
    if (showIndicator) globalLoading.value = false
  }

  // ---- navigation --------------------------------------------------------
  function showSection(section: 'shared' | 'favorites' | 'recent' | 'trash', load: (indicator: boolean) => Promise<void>) {
    const lists = sectionLists[section]
    if (sectionsLoaded.value[section]) {
      show(section === 'recent' ? [] : lists.folders.value, lists.files.value)
      return load(false)
    }
    show([], [])
    return load(true)
  }

  /**
   * Shows a drive folder (null: the root) from the folder entries cache and
   * reads it again quietly, or, when it was never listed, empties the view
   * and loads it with the indicator.
   */
  function showCachedOrLoad(folderId: Id | null): Promise<void> {
    const cached = folderEntriesCache.value[keyOf(folderId)]
    if (cached) {
      if (cached.currentFolder) currentFolder.value = cached.currentFolder
      driveFolders.value = cached.folders
      driveFiles.value = cached.files
      show(cached.folders, cached.files)
      return fetchFolders(folderId, false)
    }
    driveFolders.value = []
    driveFiles.value = []
    show([], [])
    return fetchFolders(folderId, true)
  }

  function setSection(section: DriveSection): Promise<void> {
    currentSection.value = section
    currentPage.value = 1
    hasMorePages.value = false
    clearSelection()
    switch (section) {
      case 'drive':
        currentFolder.value = myDriveRoot()
        breadcrumbs.value = [myDriveCrumb()]
        return showCachedOrLoad(null)
      case 'shared':
        currentFolder.value = sharedRoot()
        breadcrumbs.value = [sharedCrumb()]
        return showSection('shared', (i) => fetchShared(i))
      case 'favorites':
        return showSection('favorites', (i) => fetchFavorites(i))
      case 'recent':
        return showSection('recent', (i) => fetchRecent(i))
      case 'trash':
        return showSection('trash', (i) => fetchTrash(i))
      case 'vault':
        // The vault's top level is where its own controls put things.
        currentFolder.value = vaultRoot()
        breadcrumbs.value = [{ id: null, name: vaultRoot().name }]
        show(vaultFolders.value, vaultFiles.value)
        if (!vaultUnlocked.value) return Promise.resolve()
        if (sectionsLoaded.value.vault) return vault.fetchVaultEntries(false)
        show([], [])
        return vault.fetchVaultEntries(true)
      default:
        // transfers, requests: nothing of the drive is shown
        if (section === 'transfers') show([], [])
        return Promise.resolve()
    }
  }

  function openSharedRoot(): Promise<void> {
    currentFolder.value = sharedRoot()
    breadcrumbs.value = [sharedCrumb()]
    clearSelection()
    return fetchShared(true, sharedFilter.value, 1)
  }

  function selectFolder(folder: DriveFolder | null | undefined): Promise<void> {
    if (!folder) return Promise.resolve()
    const isRoot = folder.id === null || folder.id === undefined
    if (currentSection.value === 'shared' && isRoot) return openSharedRoot()
    currentSection.value = 'drive'
    currentFolder.value = isRoot ? myDriveRoot() : folder
    currentPage.value = 1
    hasMorePages.value = false
    clearSelection()
    const path = findPathInTree(folderTree.value, isRoot ? null : folder.id)
    if (path) breadcrumbs.value = [myDriveCrumb(), ...path.slice(1)]
    else breadcrumbs.value = isRoot ? [myDriveCrumb()] : [myDriveCrumb(), { id: folder.id, name: folder.name }]
    return showCachedOrLoad(isRoot ? null : folder.id)
  }

  function navigateToBreadcrumb(index: number): Promise<void> {
    if (!Number.isInteger(index) || index < 0 || index >= breadcrumbs.value.length) return Promise.resolve()
    if (index === 0 && currentSection.value === 'shared') return openSharedRoot()
    const crumb = breadcrumbs.value[index]
    const isRoot = crumb.id === null || crumb.id === undefined
    currentFolder.value = isRoot ? myDriveRoot() : { id: crumb.id as Id, name: crumb.name, parent_id: null, is_favorite: false }
    breadcrumbs.value = breadcrumbs.value.slice(0, index + 1)
    currentPage.value = 1
    hasMorePages.value = false
    clearSelection()
    return showCachedOrLoad(isRoot ? null : (crumb.id as Id))
  }

  function navigateUp(): Promise<void> {
    if (!canNavigateUp.value) return Promise.resolve()
    return navigateToBreadcrumb(breadcrumbs.value.length - 2)
  }

  function setSharedFilter(filter: string): Promise<void> {
    sharedFilter.value = filter
    if (currentSection.value !== 'shared') return Promise.resolve()
    currentFolder.value = sharedRoot()
    breadcrumbs.value = [sharedCrumb()]
    return fetchShared(true, filter, 1)
  }

  // ---- operations ----------------------------------------------------------
  const placeContext = () => ({ parent: currentFolder.value, ancestors: breadcrumbs.value })
  function withoutProtected(ids: ReadonlyArray<Id | null | undefined>, lists: DriveFolder[][]): Id[] {
    const { parent, ancestors } = placeContext()
    return ids.filter((id): id is Id => {
      if (id === null || id === undefined) return false
      for (const list of lists) {
        const folder = list.find((f) => sameId(f.id, id))
        if (folder && isProtectedSystemFolder(folder, parent, ancestors)) return false
      }
      return true
    })
  }

  /** Reads the open folder again without the indicator: the vault's listing at its top level. */
  function reloadCurrentFolder(): Promise<void> {
    if (currentSection.value === 'vault') return vault.fetchVaultEntries(false)
    return fetchFolders(currentFolder.value?.id ?? null, false)
  }

  /**
   * Creates a folder in the given parent, else in the open folder. A folder
   * made in the vault (named so, or made in the open vault folder) says so
   * to the service: one made at the vault's top level must never land at
   * the top of My Drive.
   */
  async function createFolder(name: string, parentId?: Id | null, folderType?: string, isVault?: boolean): Promise<DriveFolder | null> {
    operationError.value = ''
    const inOpenFolder = parentId === undefined
    const parent = inOpenFolder ? (currentFolder.value?.id ?? null) : parentId
    const inVault = isVault ?? (inOpenFolder && !!currentFolder.value?.is_vault)
    dropCache(keyOf(parent))
    try {
      const body: Record<string, unknown> = { name, parent_id: parent === null ? null : wireId(parent) }
      if (folderType) body.folder_type = folderType
      if (inVault) body.is_vault = true
      const { data } = await api.post(ENDPOINTS.DRIVE.FOLDERS, body)
      const d = answerData(data)
      if (!d || d.id === undefined) return null
      const record = folderRecord(d, { name, parent_id: parent })
      const here = (currentFolder.value?.id ?? null) === null ? parent === null : sameId(currentFolder.value.id, parent)
      if (here && !!currentFolder.value?.is_vault === inVault) await reloadCurrentFolder()
      void fetchTree(inVault)
      return record
    } catch (error) {
      failed('Failed to create folder:', error)
      return null
    }
  }

  async function moveEntries(ids: ReadonlyArray<Id | null | undefined>, targetId: Id | null = null, isVault?: boolean): Promise<boolean> {
    operationError.value = ''
    const left = withoutProtected(ids, [folders.value, driveFolders.value])
    if (left.length === 0) return false
    try {
      const body: Record<string, unknown> = { ids: left.map(wireId), parent_id: targetId === null ? null : wireId(targetId) }
      if (isVault !== undefined) body.is_vault = isVault
      await api.post(ENDPOINTS.DRIVE.MOVE, body)
      // Entries moved into the open folder belong in its listing: taking them
      // out of the view would hide them until the next reload. The folder is
      // read again instead, which also brings in entries that came from
      // elsewhere (a drop on the open folder's node in the tree).
      // (The Shared root also has a null id, but it is not the My Drive root.)
      const intoOpenFolder = foldersShowHere() && keyOf(targetId) === currentKey()
      // The receiving folder's card counts what it now holds.
      const moved = new Set(left.map(String))
      const movedFolders = folders.value.filter((f) => moved.has(String(f.id))).length
      const movedFiles = files.value.filter((f) => moved.has(String(f.id))).length
      if (targetId !== null && movedFolders + movedFiles > 0) {
        const grow = (list: DriveFolder[]) => list.map((f) => (sameId(f.id, targetId) ? grownBy(f, movedFolders, movedFiles) : f))
        folders.value = grow(folders.value)
        driveFolders.value = grow(driveFolders.value)
      }
      if (!intoOpenFolder) {
        removeIds(left, [folders, files, driveFolders, driveFiles, vaultFolders, vaultFiles])
      }
      dropCache(currentKey(), keyOf(targetId))
      void fetchTree()
      if (isVault || currentSection.value === 'vault') void fetchTree(true)
      clearSelection()
      if (intoOpenFolder) await fetchFolders(currentFolder.value?.id ?? null, false)
      return true
    } catch (error) {
      failed('Failed to move entries:', error)
      return false
    }
  }

  async function batchRename(items: ReadonlyArray<{ id: Id; name: string }>): Promise<boolean> {
    operationError.value = ''
    const allowed = new Set(withoutProtected(items.map((i) => i.id), [folders.value, driveFolders.value]).map(String))
    const left = items.filter((i) => allowed.has(String(i.id)))
    if (left.length === 0) return false
    try {
      await api.post(ENDPOINTS.DRIVE.BATCH_RENAME, { items: left.map((i) => ({ id: wireId(i.id), name: i.name })) })
      const names = new Map(left.map((i) => [String(i.id), i.name]))
      const rename = <T extends { id: Id; name: string }>(list: T[]) =>
        list.map((e) => (names.has(String(e.id)) ? { ...e, name: names.get(String(e.id))! } : e))
      folders.value = rename(folders.value)
      files.value = rename(files.value)
      driveFolders.value = rename(driveFolders.value)
      driveFiles.value = rename(driveFiles.value)
      favoriteFolders.value = rename(favoriteFolders.value)
      favoriteFiles.value = rename(favoriteFiles.value)
      recentFiles.value = rename(recentFiles.value)
      writeJson(DRIVE_KEYS.favorites, { folders: favoriteFolders.value, files: favoriteFiles.value })
      writeJson(DRIVE_KEYS.recent, { files: recentFiles.value })
      dropCache(currentKey())
      void fetchTree()
      return true
    } catch (error) {
      failed('Failed to batch rename:', error)
      return false
    }
  }

  async function deleteEntries(ids: ReadonlyArray<Id | null | undefined>, permanent = false): Promise<boolean> {
    const left = withoutProtected(ids, [folders.value, driveFolders.value, trashFolders.value])
    if (left.length === 0) return false
    try {
      await api.delete(ENDPOINTS.DRIVE.DELETE_ENTRIES, { data: { ids: left.map(wireId), permanent } })
      removeIds(left, [folders, files, driveFolders, driveFiles, favoriteFolders, favoriteFiles, recentFiles, trashFolders, trashFiles])
      writeJson(DRIVE_KEYS.favorites, { folders: favoriteFolders.value, files: favoriteFiles.value })
      writeJson(DRIVE_KEYS.recent, { files: recentFiles.value })
      dropCache(currentKey(), ...left.map(String))
      void fetchTree()
      clearSelection()
      return true
    } catch (error) {
      console.error('Failed to delete entries:', errorText(error))
      return false
    }
  }

  const deleteEntry = (id: Id | null | undefined, permanent = false) =>
    id === null || id === undefined ? Promise.resolve(false) : deleteEntries([id], permanent)

  async function restoreEntries(ids: ReadonlyArray<Id | null | undefined>): Promise<boolean> {
    const left = ids.filter((id): id is Id => id !== null && id !== undefined)
    if (left.length === 0) return false
    try {
      await api.post(ENDPOINTS.DRIVE.RESTORE, { ids: left.map(wireId) })
      removeIds(left, [trashFolders, trashFiles])
      if (currentSection.value === 'trash') show(trashFolders.value, trashFiles.value)
      clearSelection()
      // A restored folder belongs in the tree again.
      void fetchTree()
      return true
    } catch (error) {
      console.error('Failed to restore entries:', errorText(error))
      return false
    }
  }

  async function emptyTrash(): Promise<boolean> {
    try {
      await api.delete(ENDPOINTS.DRIVE.EMPTY_TRASH)
      trashFolders.value = []
      trashFiles.value = []
      if (currentSection.value === 'trash') show([], [])
      clearSelection()
      return true
    } catch (error) {
      console.error('Failed to empty trash:', errorText(error))
      return false
    }
  }

  function isFavorite(id: Id | null | undefined): boolean {
    void favoriteVersion.value
    return id !== null && id !== undefined && favoriteIds.has(String(id))
  }

  function saveFavoriteIds() {
    writeJson(DRIVE_KEYS.favoriteIds, [...favoriteIds])
  }

  async function toggleFavorite(id: Id | null | undefined): Promise<void> {
    if (id === null || id === undefined) return
    const find = <T extends { id: Id }>(...lists: T[][]) => {
      for (const l of lists) {
        const hit = l.find((e) => sameId(e.id, id))
        if (hit) return hit
      }
      return undefined
    }
    const entry: DriveEntry | undefined = find<DriveEntry>(files.value, folders.value, vaultFiles.value, vaultFolders.value)
    if (entry && !canMoveEntry(entry, { currentSection: currentSection.value })) return
    const snapshot = {
      ids: new Set(favoriteIds),
      lists: [files.value, driveFiles.value, recentFiles.value, favoriteFiles.value, folders.value, driveFolders.value, favoriteFolders.value],
    }
    const wasFavorite = favoriteIds.has(String(id)) || !!entry?.is_favorite
    const next = !wasFavorite
    if (next) favoriteIds.add(String(id))
    else favoriteIds.delete(String(id))
    favoriteVersion.value++
    saveFavoriteIds()
    const mark = <T extends { id: Id; is_favorite: boolean }>(list: T[]) =>
      list.some((e) => sameId(e.id, id)) ? list.map((e) => (sameId(e.id, id) ? { ...e, is_favorite: next } : e)) : list
    files.value = mark(files.value)
    driveFiles.value = mark(driveFiles.value)
    recentFiles.value = mark(recentFiles.value)
    folders.value = mark(folders.value)
    driveFolders.value = mark(driveFolders.value)
    const fileRecord = find(files.value, driveFiles.value, recentFiles.value, favoriteFiles.value)
    const folderRecord = find(folders.value, driveFolders.value, favoriteFolders.value)
    if (!next) {
      favoriteFiles.value = favoriteFiles.value.filter((e) => !sameId(e.id, id))
      favoriteFolders.value = favoriteFolders.value.filter((e) => !sameId(e.id, id))
    } else {
      if (fileRecord && !favoriteFiles.value.some((e) => sameId(e.id, id))) favoriteFiles.value = [{ ...fileRecord, is_favorite: true }, ...favoriteFiles.value]
      if (folderRecord && !favoriteFolders.value.some((e) => sameId(e.id, id))) favoriteFolders.value = [{ ...folderRecord, is_favorite: true }, ...favoriteFolders.value]
    }
    favoriteFiles.value = mark(favoriteFiles.value)
    favoriteFolders.value = mark(favoriteFolders.value)
    if (currentSection.value === 'favorites') show(favoriteFolders.value, favoriteFiles.value)
    writeJson(DRIVE_KEYS.favorites, { folders: favoriteFolders.value, files: favoriteFiles.value })
    try {
      await api.post(ENDPOINTS.DRIVE.FAVORITE, { id: wireId(id), is_favorite: next })
    } catch (error) {
      // Refused: every list, mark and stored copy goes back to how it was, so
      // Favorites never lists an entry the service does not.
      console.error('Failed to toggle favorite:', errorText(error))
      favoriteIds = snapshot.ids
      favoriteVersion.value++
      saveFavoriteIds()
      const [f, df, rf, ff, fo, dfo, ffo] = snapshot.lists
      files.value = f as DriveFile[]
      driveFiles.value = df as DriveFile[]
      recentFiles.value = rf as DriveFile[]
      favoriteFiles.value = ff as DriveFile[]
      folders.value = fo as DriveFolder[]
      driveFolders.value = dfo as DriveFolder[]
      favoriteFolders.value = ffo as DriveFolder[]
      writeJson(DRIVE_KEYS.favorites, { folders: favoriteFolders.value, files: favoriteFiles.value })
      if (currentSection.value === 'favorites') {
        show(favoriteFolders.value, favoriteFiles.value)
        void fetchFavorites(false)
      }
    }
  }

  // ---- the vault and the system folders' openers ------------------------------
  const vault = vaultOperations(
    { currentSection, vaultUnlocked, vaultHasPin, vaultFolders, vaultFiles, shownFolders: folders, shownFiles: files, driveFolders, driveFiles },
    {
      normalize,
      nextLoad: () => (sectionSeq.vault = (sectionSeq.vault ?? 0) + 1),
      isLatestLoad: (seq) => sectionSeq.vault === seq,
      setLoading: (on) => setLoading('vault', on),
      setLoaded: (on) => {
        if (sectionsLoaded.value.vault !== on) sectionsLoaded.value = { ...sectionsLoaded.value, vault: on }
      },
      clearGlobalLoading: () => (globalLoading.value = false),
      show,
      removeIds,
      withoutProtected: (ids) => withoutProtected(ids, [folders.value, driveFolders.value]),
      fetchTree,
      afterMove: () => {
        dropCache(currentKey(), 'root')
        clearSelection()
        void fetchTree()
        void fetchTree(true)
      },
      openDrive: () => setSection('drive'),
    },
  )
  const openers = folderOpeners({
    listed: () => [driveFolders.value, folders.value],
    folderTree: () => folderTree.value,
    fetchTree: () => fetchTree(),
    createFolder: (name, parentId) => createFolder(name, parentId),
    selectFolder,
  })

  function reset(): void {
    currentSection.value = 'drive'
    currentFolder.value = myDriveRoot()
    breadcrumbs.value = [myDriveCrumb()]
    for (const r of [folders, driveFolders, favoriteFolders, sharedFolders, recentFolders, trashFolders, vaultFolders]) r.value = []
    for (const r of [files, driveFiles, favoriteFiles, sharedFiles, recentFiles, trashFiles, vaultFiles]) r.value = []
    vaultUnlocked.value = false
    vaultHasPin.value = false
    vaultFolderTree.value = []
    folderTree.value = defaultTree()
    sectionsLoaded.value = { drive: false, shared: false, favorites: false, recent: false, trash: false, vault: false }
    sectionLoading.value = { drive: false, shared: false, favorites: false, recent: false, trash: false, vault: false }
    globalLoading.value = false
    currentPage.value = 1
    hasMorePages.value = false
    isLoadingMore.value = false
    folderEntriesCache.value = {}
    appliedSeq.clear()
    // Answers still on their way belong to the previous session.
    loadSeq += 1_000_000
    for (const k of Object.keys(sectionSeq)) sectionSeq[k] += 1_000_000
    clearSelection()
    safeStorage.removeItem(DRIVE_KEYS.favorites)
    safeStorage.removeItem(DRIVE_KEYS.recent)
  }

  return {
    operationError,
    currentSection,
    currentFolder,
    breadcrumbs,
    folders,
    files,
    driveFolders,
    driveFiles,
    favoriteFolders,
    favoriteFiles,
    sharedFolders,
    sharedFiles,
    sharedFilter,
    recentFolders,
    recentFiles,
    trashFolders,
    trashFiles,
    vaultFolders,
    vaultFiles,
    vaultUnlocked,
    vaultHasPin,
    vaultFolderTree,
    folderTree,
    sectionsLoaded,
    sectionLoading,
    isLoading,
    currentPage,
    hasMorePages,
    pendingEntries,
    pageSize,
    isLoadingMore,
    selectedIds,
    selectedCount,
    lastSelectedId,
    canNavigateUp,
    folderEntriesCache,
    setSection,
    prefetchSections,
    fetchFolders,
    fetchNextPage,
    fetchShared,
    setSharedFilter,
    fetchFavorites,
    fetchRecent,
    fetchTrash,
    fetchTree,
    fetchVaultEntries: vault.fetchVaultEntries,
    unlockVault: vault.unlockVault,
    setupVault: vault.setupVault,
    lockVault: vault.lockVault,
    changeVaultPin: vault.changeVaultPin,
    moveToVault: vault.moveToVault,
    moveFromVault: vault.moveFromVault,
    reloadCurrentFolder,
    refresh,
    selectFolder,
    navigateToBreadcrumb,
    navigateUp,
    openCameraUploadsFolder: openers.openCameraUploadsFolder,
    openDownloadsFolder: openers.openDownloadsFolder,
    createFolder,
    moveEntries,
    batchRename,
    deleteEntry,
    deleteEntries,
    restoreEntries,
    emptyTrash,
    isFavorite,
    toggleFavorite,
    isSelected,
    toggleSelection,
    selectSingle,
    selectAll,
    selectRange,
    clearSelection,
    reset,
  }
})

// Code that loads this store on first use finds it through ./lazy.
registerLazyStore('drive', useDriveStore)
