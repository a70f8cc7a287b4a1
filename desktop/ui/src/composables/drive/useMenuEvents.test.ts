// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import type { DriveActions } from './useDriveActions'
import { useDriveDialogs } from './useDriveDialogs'
import type { DriveView } from './useDriveView'
import { guardedMenuHandlers } from './useMenuEvents'
import { openFrame } from '../../components/dialog/stack'

function windowWith() {
  const actions = { pickUploads: vi.fn(), newFolder: vi.fn(), openWebImport: vi.fn(), openAnalyzer: vi.fn() }
  const view = { setActiveView: vi.fn() }
  const dialogs = useDriveDialogs()
  const handlers = guardedMenuHandlers(view as unknown as DriveView, actions as unknown as DriveActions, dialogs)
  return { actions, view, dialogs, handlers }
}

describe('menu events while a dialog is open', () => {
  it.each([
    ['one of the drive\'s own dialogs', (d: ReturnType<typeof useDriveDialogs>) => { d.webImport.open = true; return () => (d.webImport.open = false) }],
    ['any dialog on the stack', () => { const frame = openFrame(() => {}); return () => frame.release() }],
  ])('with %s, a shortcut waits and the settings come on top', (_name, open) => {
    const { actions, dialogs, handlers } = windowWith()
    const close = open(dialogs)
    handlers['menu-upload-files']!(null)
    handlers['menu-new-folder']!(null)
    handlers['menu-open-grabber']!(null)
    expect(actions.pickUploads).not.toHaveBeenCalled()
    expect(actions.newFolder).not.toHaveBeenCalled()
    expect(actions.openWebImport).not.toHaveBeenCalled()
    handlers['menu-open-settings']!(null)
    expect(dialogs.settings.open).toBe(true)

    close()
    dialogs.settings.open = false
    handlers['menu-upload-files']!(null)
    expect(actions.pickUploads).toHaveBeenCalledWith(false)
  })
})
