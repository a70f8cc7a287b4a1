// The bridge from the core's menus (the menu bar, the status-bar menu, the
// tray popup) to the drive manager: one table of the events the window
// answers and what each does, subscribed while the window is mounted.

import { onBeforeUnmount, onMounted } from 'vue'
import { openSyncSettings } from '../../components/sync/syncDialogs'
import { listen, type Unlisten } from '../../core/bridge'
import type { SortKey } from '../../lib/drive/sort'
import { SORT_MENU_PAYLOADS, VIEW_MODE_PAYLOADS } from '../../lib/drive/windowKeys'
import type { DriveActions } from './useDriveActions'
import type { DriveDialogs } from './useDriveDialogs'
import type { DriveView } from './useDriveView'

export function menuEventHandlers(view: DriveView, actions: DriveActions, dialogs: DriveDialogs): Record<string, (payload: unknown) => void> {
  return {
    'menu-open-drive': () => void view.setActiveView('drive'),
    'menu-new-folder': () => actions.newFolder(),
    'menu-upload-files': () => void actions.pickUploads(false),
    'menu-upload-folder': () => void actions.pickUploads(true),
    'menu-open-transfers': () => void view.setActiveView('transfers'),
    'menu-open-storage-analyzer': () => actions.openAnalyzer(),
    // The settings keep the tab they were last on.
    'menu-open-settings': () => void (dialogs.settings.open = true),
    'menu-refresh-drive': () => void actions.refresh(),
    'menu-view-mode': (p) => {
      if ((VIEW_MODE_PAYLOADS as readonly unknown[]).includes(p)) view.viewMode.value = p as 'grid' | 'list'
    },
    // The key only: the direction and the stored choice stay.
    'menu-sort-by': (p) => {
      if ((SORT_MENU_PAYLOADS as readonly unknown[]).includes(p)) view.sortBy.value = p as SortKey
    },
    'menu-delete-selected': () => actions.requestDeleteSelection(),
    'menu-batch-rename': () => actions.openBatchRename(),
    'menu-open-sync-settings': () => openSyncSettings(),
    'menu-open-grabber': () => actions.openWebImport(),
    'menu-show-file': (p) => void actions.showFile(p),
  }
}

export function useMenuEvents(view: DriveView, actions: DriveActions, dialogs: DriveDialogs) {
  const handlers = menuEventHandlers(view, actions, dialogs)
  const unlisteners: Unlisten[] = []
  onMounted(() => {
    for (const [event, handle] of Object.entries(handlers)) {
      try {
        unlisteners.push(listen(event, handle))
      } catch {
        // the window works without the core's menu
      }
    }
  })
  onBeforeUnmount(() => {
    for (const stop of unlisteners.splice(0)) stop()
  })
  return { handlers }
}
