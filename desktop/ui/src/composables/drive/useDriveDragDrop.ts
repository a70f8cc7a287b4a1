// Drag and drop in the drive manager. Entries dragged inside the window move
// onto a folder card or a crumb. Files dragged in from the desktop go up
// into the folder card, the crumb or the workspace they are dropped on, and
// anywhere else in the window into the open folder where it takes uploads.
// One drop reported twice (by the shell and by the page) uploads once.

import { onBeforeUnmount, onMounted, ref } from 'vue'
import { filesFromDrop } from '@korvantis/upload-core'
import { i18n } from '../../i18n'
import { dragEntryIds, dragPayload, setInWindowDrag } from '../../lib/drive/dragData'
import { canUploadTo } from '../../lib/drive/helpers'
import type { DriveEntry, DriveFolder, Id } from '../../lib/drive/normalize'
import { dropDeduper, fileBatchSignature } from '../../lib/drive/windowKeys'
import type { useDriveStore } from '../../stores/drive'
import type { TargetFolder } from '../../stores/uploader'
import type { DriveActions } from './useDriveActions'
import type { DriveView } from './useDriveView'

/** Whether a drag carries files from outside the page. */
export const carriesFiles = (e: DragEvent) => !!e.dataTransfer && Array.from(e.dataTransfer.types ?? []).includes('Files')

/** A small card under the pointer while entries are dragged; its text is set as text, never markup. */
function dragImage(label: string): HTMLElement {
  const card = document.createElement('div')
  card.style.cssText =
    'position:fixed;top:-1000px;left:-1000px;display:flex;align-items:center;gap:6px;max-width:260px;padding:6px 10px;border-radius:8px;background:#1e293b;color:#f8fafc;font:12px sans-serif'
  // A drawn folder icon rather than an emoji, which not every system has a glyph for.
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg')
  svg.setAttribute('viewBox', '0 0 24 24')
  svg.setAttribute('width', '14')
  svg.setAttribute('height', '14')
  svg.setAttribute('fill', '#fbbf24')
  const path = document.createElementNS('http://www.w3.org/2000/svg', 'path')
  path.setAttribute('d', 'M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z')
  svg.appendChild(path)
  const text = document.createElement('span')
  text.style.cssText = 'overflow:hidden;text-overflow:ellipsis;white-space:nowrap'
  text.textContent = label
  card.append(svg, text)
  return card
}

export function useDriveDragDrop(drive: ReturnType<typeof useDriveStore>, view: DriveView, actions: DriveActions) {
  const dragOverFolderId = ref<Id | null>(null)
  const dragOverCrumbIdx = ref<number | null>(null)
  const workspaceDragging = ref(false)
  let draggedIds: Id[] | null = null
  const freshDrop = dropDeduper(500)

  /** Drops are taken only in the drive section and not over the transfers. */
  const active = () => drive.currentSection === 'drive' && view.activeView.value === 'drive'
  const dragIdsFrom = (e: DragEvent): Id[] | null => (dragEntryIds(e.dataTransfer) as Id[] | null) ?? draggedIds
  const refuse = (e: DragEvent) => {
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'none'
  }
  const accept = (e: DragEvent, effect: 'move' | 'copy') => {
    e.preventDefault()
    e.stopPropagation()
    if (e.dataTransfer) e.dataTransfer.dropEffect = effect
  }

  function end() {
    draggedIds = null
    setInWindowDrag(null)
    dragOverFolderId.value = null
    dragOverCrumbIdx.value = null
    workspaceDragging.value = false
  }

  /** Files of a drop, folders expanded, sent up into the target unless the same batch just arrived. */
  async function uploadDropped(e: DragEvent, target: TargetFolder, plain = false) {
    const data = e.dataTransfer
    const files = plain ? Array.from(data?.files ?? []) : await filesFromDrop(data)
    if (!files.length || !freshDrop(fileBatchSignature(files as Array<File & { webkitRelativePath?: string }>))) return
    actions.uploadFiles(files, target)
  }

  // ---- entries dragged inside the window ---------------------------------------------
  function onDragStart(e: DragEvent, entry: DriveEntry) {
    if (drive.currentSection !== 'drive' || view.isTrashMode.value) return
    if (!drive.isSelected(entry.id)) drive.selectSingle(entry.id)
    const ids = [...(drive.selectedIds as Set<Id>)]
    draggedIds = ids
    setInWindowDrag(ids)
    const payload = dragPayload(ids)
    e.dataTransfer?.setData('application/json', payload)
    e.dataTransfer?.setData('text/plain', payload)
    if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move'
    const card = dragImage(`${ids.length > 1 ? `${ids.length} items` : entry.name} — ${i18n.global.t('context_menu.move_to')}`)
    document.body.appendChild(card)
    e.dataTransfer?.setDragImage?.(card, 20, 20)
    setTimeout(() => card.remove(), 100)
  }
  async function moveTo(targetId: Id | null, e: DragEvent) {
    // Only entries dragged inside the window are moved; anything else dropped
    // here (files, text, links) never moves the selection.
    const ids = (dragIdsFrom(e) ?? []).filter((id) => String(id) !== String(targetId))
    end()
    if (ids.length) await drive.moveEntries(ids, targetId)
  }

  // ---- folder cards ------------------------------------------------------------------------
  function onFolderDragOver(id: Id, e: DragEvent) {
    if (!active()) return refuse(e)
    if (draggedIds) {
      if (draggedIds.some((d) => String(d) === String(id)) || drive.isSelected(id)) return refuse(e)
      accept(e, 'move')
    } else if (carriesFiles(e)) accept(e, 'copy')
    else return refuse(e)
    dragOverFolderId.value = id
  }
  function onFolderDragLeave(id: Id, e: DragEvent) {
    const into = e.relatedTarget as Node | null
    if (into && (e.currentTarget as Node | null)?.contains?.(into)) return
    if (String(dragOverFolderId.value) === String(id)) dragOverFolderId.value = null
  }
  function onFolderDrop(folder: DriveFolder, e: DragEvent) {
    e.preventDefault()
    e.stopPropagation()
    if (!active()) return end()
    if (dragIdsFrom(e)) return void moveTo(folder.id, e)
    end()
    void uploadDropped(e, view.uploadTarget(folder))
  }

  // ---- crumbs ------------------------------------------------------------------------------
  const isLastCrumb = (index: number) => index === drive.breadcrumbs.length - 1
  function onCrumbDragOver(index: number, e: DragEvent) {
    if (!active()) return refuse(e)
    if (draggedIds) {
      // The open folder is where the entries are already.
      if (isLastCrumb(index)) return refuse(e)
      accept(e, 'move')
    } else if (carriesFiles(e)) accept(e, 'copy')
    else return refuse(e)
    dragOverCrumbIdx.value = index
  }
  function onCrumbDragLeave() {
    dragOverCrumbIdx.value = null
  }
  function onCrumbDrop(index: number, e: DragEvent) {
    e.preventDefault()
    e.stopPropagation()
    const crumb = drive.breadcrumbs[index]
    if (!active() || !crumb) return end()
    if (dragIdsFrom(e)) return isLastCrumb(index) ? end() : void moveTo(crumb.id ?? null, e)
    end()
    const folder = isLastCrumb(index) ? drive.currentFolder : { id: crumb.id ?? null, name: crumb.name }
    void uploadDropped(e, view.uploadTarget(folder as DriveFolder))
  }

  // ---- the workspace and the rest of the window ---------------------------------------------
  function onWorkspaceDragOver(e: DragEvent) {
    // Consumed here in every section, so a refused drop on the workspace does
    // not fall through to the window's own.
    e.stopPropagation()
    if (!active()) return refuse(e)
    e.preventDefault()
    if (!draggedIds) workspaceDragging.value = true
  }
  function onWorkspaceDragLeave() {
    workspaceDragging.value = false
  }
  function onWorkspaceDrop(e: DragEvent) {
    e.preventDefault()
    e.stopPropagation()
    const internal = !!dragIdsFrom(e)
    end()
    if (internal || !active() || !view.canUploadHere.value) return
    void uploadDropped(e, view.uploadTarget())
  }
  // Drag-over anywhere in the window is accepted so that the drop arrives.
  function onWindowDragOver(e: DragEvent) {
    e.preventDefault()
  }
  function onWindowDrop(e: DragEvent) {
    e.preventDefault()
    const internal = !!dragIdsFrom(e)
    end()
    if (internal || !carriesFiles(e)) return
    if (!canUploadTo(null, view.placeContext.value)) return
    // The window's plain file list: folders dropped here are not expanded.
    void uploadDropped(e, view.uploadTarget(), true)
  }

  onMounted(() => {
    window.addEventListener('dragover', onWindowDragOver)
    window.addEventListener('drop', onWindowDrop)
  })
  onBeforeUnmount(() => {
    window.removeEventListener('dragover', onWindowDragOver)
    window.removeEventListener('drop', onWindowDrop)
  })

  return {
    dragOverFolderId,
    dragOverCrumbIdx,
    workspaceDragging,
    onDragStart,
    onDragEnd: end,
    onFolderDragOver,
    onFolderDragLeave,
    onFolderDrop,
    onCrumbDragOver,
    onCrumbDragLeave,
    onCrumbDrop,
    onWorkspaceDragOver,
    onWorkspaceDragLeave,
    onWorkspaceDrop,
  }
}
