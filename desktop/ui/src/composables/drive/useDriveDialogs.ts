// Which of the drive manager's dialogs is open and what each is about. The
// window's keys, its menu and the dialogs' own events all open and close
// them here.

import { reactive, ref } from 'vue'
import type { DeleteRequest } from '../../components/drive/DeleteConfirmModal.vue'
import type { SettingsTab } from '../../components/settings/SettingsModal.vue'
import { syncDialogs } from '../../components/sync/syncDialogs'
import type { DriveEntry, DriveFile, DriveFolder, Id } from '../../lib/drive/normalize'

export function useDriveDialogs() {
  const newFolder = reactive({ open: false, error: '' })
  const batchRenameOpen = ref(false)
  const deleteRequest = ref<DeleteRequest | null>(null)
  /** The ids fixed when the move dialog opened and the line describing them. */
  const moveRequest = ref<{ ids: Id[]; description: string } | null>(null)
  const shareEntry = ref<DriveEntry | null>(null)
  const requestFolder = ref<DriveEntry | null>(null)
  const duplicatesOpen = ref(false)
  const analyzerOpen = ref(false)
  const vaultModalOpen = ref(false)
  /** Why the keypad opened after a biometric unlock fell back to it. */
  const vaultNotice = ref('')
  /** The settings window: its tab, and the drive folder a "sync this folder" asked for. */
  const settings = reactive<{ open: boolean; tab: SettingsTab; remoteFolder: { id: Id; name: string } | null }>({ open: false, tab: 'downloads', remoteFolder: null })
  /** Quick look: the file shown and the files it steps through, fixed when it opens. */
  const quickLook = reactive<{ file: DriveFile | null; files: DriveFile[] }>({ file: null, files: [] })
  /** The folder open when the web-import dialog was asked for is where the links land. */
  const webImport = reactive<{ open: boolean; target: DriveFolder | null }>({ open: false, target: null })
  const webImportSettingsOpen = ref(false)

  function openSettings(tab: SettingsTab = 'downloads', remoteFolder: { id: Id; name: string } | null = null) {
    settings.tab = tab
    settings.remoteFolder = remoteFolder
    settings.open = true
  }
  function closeSettings() {
    settings.open = false
    settings.remoteFolder = null
  }
  function openNewFolder() {
    newFolder.error = ''
    newFolder.open = true
  }

  const anyOpen = () =>
    !!quickLook.file ||
    !!deleteRequest.value ||
    newFolder.open ||
    batchRenameOpen.value ||
    !!moveRequest.value ||
    !!shareEntry.value ||
    !!requestFolder.value ||
    duplicatesOpen.value ||
    analyzerOpen.value ||
    vaultModalOpen.value ||
    syncDialogs.activity ||
    syncDialogs.conflicts ||
    webImport.open ||
    webImportSettingsOpen.value ||
    settings.open

  /** Escape at window level closes the drive's own dialogs. */
  return {
    newFolder,
    batchRenameOpen,
    deleteRequest,
    moveRequest,
    shareEntry,
    requestFolder,
    duplicatesOpen,
    analyzerOpen,
    vaultModalOpen,
    vaultNotice,
    settings,
    quickLook,
    webImport,
    webImportSettingsOpen,
    openSettings,
    closeSettings,
    openNewFolder,
    anyOpen,
  }
}

export type DriveDialogs = ReturnType<typeof useDriveDialogs>
