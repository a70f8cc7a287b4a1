// No control of the drive manager does nothing: in each of its sections, and
// in each of its context menus, every button and menu item the window shows
// is clicked in a window of its own against the local service, and must
// change the page, ask the service or ask the core for something. Every key
// of the window's key table and every event the core's menus send is bound
// to a handler that does something too.

import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it } from 'vitest'
import { keyHandlers } from '../composables/drive/useDriveKeyboard'
import { menuEventHandlers } from '../composables/drive/useMenuEvents'
import i18n from '../i18n'
import { decideKey } from '../lib/drive/windowKeys'
import { MANIFEST_STORAGE_KEY } from '../lib/sync/manifest'
import { useDriveStore } from '../stores/drive'
import { serviceSuite } from '../testing/suite'
import FullDriveManager from './FullDriveManager.vue'

const suite = serviceSuite()

const SPEC = {
  user: { email: 'controls@example.test', password: 'pw-controls-1' },
  entries: [
    { name: 'Docs', children: [{ name: 'inner.txt', content: 'inner' }, { name: 'Deeper', children: [] }] },
    { name: 'Camera Uploads', folder_type: 'camera_uploads', children: [{ name: 'IMG_1.png', size: 10, mime: 'image/png' }] },
    { name: 'notes.txt', content: 'notes', favorite: true },
    { name: 'report.pdf', pdf: { pages: 2 } },
    { name: 'old.txt', content: 'old', trashed: true },
  ],
}

const settle = async (ms = 30) => {
  await flushPromises()
  await new Promise((r) => setTimeout(r, ms))
  await flushPromises()
}

async function openWindow(): Promise<VueWrapper> {
  document.body.innerHTML = ''
  setActivePinia(createPinia())
  localStorage.setItem('korvantis_app_settings', JSON.stringify({ isInitialSetupCompleted: true, hasCompletedDesktopTour: true }))
  // Sync is off, as after a first run that declined it; its own views are checked with the sync suites.
  localStorage.setItem(MANIFEST_STORAGE_KEY, JSON.stringify({ version: 1, syncEnabled: false, entries: {} }))
  const w = mount(FullDriveManager, { global: { plugins: [i18n] }, attachTo: document.body })
  await until(() => !!folderCard('Docs') && !!fileCard('notes.txt'))
  await settle()
  return w
}

// Generous: on a loaded machine the window and its service answer slowly.
async function until(ok: () => boolean, ms = 60_000) {
  const end = Date.now() + ms
  while (!ok()) {
    if (Date.now() > end) throw new Error('timed out')
    await settle(10)
  }
}

const el = (css: string) => document.querySelector<HTMLElement>(css)
const clickOn = async (css: string) => {
  el(css)!.click()
  await settle()
}
const rightClick = async (css: string) => {
  el(css)!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 200 }))
  await settle()
}

/** A state of the window to check: how to reach it in a fresh window, and where its controls are. */
interface State {
  name: string
  enter: () => Promise<void>
  /** The part of the page whose controls are checked (the whole window when absent). */
  within?: string
}

const fileCard = (name: string) => [...document.querySelectorAll<HTMLElement>('[data-drive-item=file]')].find((e) => e.querySelector('[data-drive-name]')?.textContent?.trim() === name)
const folderCard = (name: string) => [...document.querySelectorAll<HTMLElement>('[data-drive-item=folder]')].find((e) => e.querySelector('[data-drive-name]')?.textContent?.trim() === name)

const STATES: State[] = [
  { name: 'My Drive', enter: async () => {} },
  {
    name: 'My Drive with a file selected',
    enter: async () => {
      fileCard('notes.txt')!.click()
      await settle()
    },
  },
  {
    name: 'a folder',
    enter: async () => {
      folderCard('Docs')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
      await until(() => !!fileCard('inner.txt'))
    },
  },
  { name: 'Shared', enter: () => clickOn('[data-section=shared]') },
  { name: 'File Requests', enter: () => clickOn('[data-section=requests]') },
  { name: 'Favorites', enter: () => clickOn('[data-section=favorites]') },
  { name: 'Recent', enter: () => clickOn('[data-section=recent]') },
  { name: 'Trash', enter: () => clickOn('[data-section=trash]') },
  { name: 'Web Imports', enter: () => clickOn('[data-section=web-imports]') },
  { name: 'Camera Uploads', enter: () => clickOn('[data-section=camera-uploads]') },
  { name: 'Transfers', enter: () => clickOn('[data-testid=sidebar-transfers]') },
  {
    // with the PIN dialog the section opens put away, as a user may
    name: 'the locked vault',
    enter: async () => {
      await clickOn('[data-section=vault]')
      await until(() => !!el('[data-testid=vault-lock-modal]'))
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
      await until(() => !el('[data-testid=vault-lock-modal]'))
    },
  },
  {
    name: 'the unlocked vault',
    enter: async () => {
      await useDriveStore().setupVault('1470')
      await clickOn('[data-section=vault]')
      await until(() => !!el('[data-testid=lock-vault]'))
    },
  },
  {
    name: 'the file menu',
    within: '[data-testid=context-menu]',
    enter: async () => {
      fileCard('notes.txt')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 200 }))
      await until(() => !!el('[data-testid=context-menu]'))
    },
  },
  {
    name: 'the folder menu',
    within: '[data-testid=context-menu]',
    enter: async () => {
      folderCard('Docs')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 200 }))
      await until(() => !!el('[data-testid=context-menu]'))
    },
  },
  {
    name: 'the workspace menu',
    within: '[data-testid=context-menu]',
    enter: async () => {
      await rightClick('[data-drive-workspace]')
      await until(() => !!el('[data-testid=context-menu]'))
    },
  },
  {
    name: 'the sort menu',
    within: '[data-testid=sort-menu]',
    enter: async () => {
      await clickOn('[data-testid=sort-by]')
      await until(() => !!el('[data-testid=sort-menu]'))
    },
  },
]

/** A way to find the same control again in a fresh window: its position among the page's controls of the same look. */
function describeControl(b: HTMLElement): string {
  const attrs = [...b.attributes].filter((a) => a.name.startsWith('data-') || a.name === 'title').map((a) => `${a.name}=${a.value}`)
  return `${b.tagName.toLowerCase()}[${attrs.join(',')}] ${b.textContent?.trim().slice(0, 40) ?? ''}`
}

function controls(within?: string): HTMLElement[] {
  const root = within ? el(within) : document.body
  if (!root) return []
  return [...root.querySelectorAll<HTMLElement>('button, [role=menuitem], [data-menu-item]')].filter((b) => {
    if ((b as HTMLButtonElement).disabled || b.getAttribute('aria-disabled') === 'true') return false
    // the tab, toggle or place already chosen says so, and choosing it again keeps it
    if (b.getAttribute('aria-pressed') === 'true' || b.getAttribute('aria-current') === 'page' || b.getAttribute('aria-selected') === 'true') return false
    if (b.closest('[data-tour-overlay]')) return false
    // nested: a menu item that is itself a button counts once
    if (b.parentElement?.closest('button, [data-menu-item]') && root.contains(b.parentElement.closest('button, [data-menu-item]'))) return false
    return b.getClientRects !== undefined
  })
}

/** Waits until the controls shown stay the same for a moment (a view that loads draws its own later). */
async function steady(within?: string) {
  const deadline = Date.now() + 3000
  let last = controls(within).map(describeControl).join('\n')
  for (let same = 0; same < 3 && Date.now() < deadline; ) {
    await settle(40)
    const now = controls(within).map(describeControl).join('\n')
    same = now === last ? same + 1 : 0
    last = now
  }
}

/** Clicks the control and says whether anything came of it. */
async function effectOf(b: HTMLElement): Promise<boolean> {
  await settle(40)
  const before = { requests: (await suite.service.harness.requests()).requests.length, bridge: suite.bridge.calls.length }
  let mutated = false
  const watcher = new MutationObserver((records) => {
    if (records.length) mutated = true
  })
  watcher.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true })
  // Only what the control itself does counts: the click goes no further (a
  // dead button on a card would otherwise pass for the card's selection).
  const own = (e: Event) => e.stopPropagation()
  b.addEventListener('click', own)
  b.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }))
  b.removeEventListener('click', own)
  // What the page shows changes at once; a request or a call to the core may
  // come after an await, late on a loaded machine, so those are waited for a
  // while (the page's own later changes, thumbnails and the like, are not
  // the control's).
  await settle(60)
  watcher.disconnect()
  if (mutated) return true
  const deadline = Date.now() + 1500
  for (;;) {
    const after = { requests: (await suite.service.harness.requests()).requests.length, bridge: suite.bridge.calls.length }
    if (after.requests > before.requests || after.bridge > before.bridge) return true
    if (Date.now() > deadline) return false
    await settle(50)
  }
}

describe('every control of the drive manager does something', () => {
  it(
    'in each section and each menu, every visible button and menu item',
    async () => {
      const dead: string[] = []
      // A control the window shows in several states (the sidebar's, the header's) is clicked in the first.
      const seen = new Set<string>()
      let checked = 0
      for (const state of STATES) {
        // A fresh drive and window for the state; again whenever a control changed what the state shows.
        const fresh = async () => {
          await suite.signIn(SPEC)
          const w = await openWindow()
          await state.enter()
          await steady(state.within)
          return w
        }
        let w = await fresh()
        const names = controls(state.within).map(describeControl)
        expect(names.length, `${state.name} shows controls`).toBeGreaterThan(0)
        for (let i = 0; i < names.length; i++) {
          // a menu's items are checked in each menu: the same item acts on another entry there
          const key = state.within ? `${state.name}: ${names[i]}` : names[i]
          if (seen.has(key)) continue
          let now = controls(state.within)
          if (now.map(describeControl).join('\n') !== names.join('\n')) {
            w.unmount()
            w = await fresh()
            now = controls(state.within)
          }
          const target = now[i]
          if (!target || describeControl(target) !== names[i]) {
            dead.push(`${state.name}: ${names[i]} (not there in a fresh window)`)
            continue
          }
          checked++
          seen.add(key)
          if (!(await effectOf(target))) dead.push(`${state.name}: ${names[i]}`)
          // a dialog the control opened is put away; a menu is opened again
          document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
          await settle()
          if (state.within) {
            try {
              await state.enter()
              await steady(state.within)
            } catch {
              // the item took the window elsewhere: the next one starts afresh
            }
          }
        }
        w.unmount()
      }
      expect(dead).toEqual([])
      expect(checked).toBeGreaterThan(0)
    },
    600_000,
  )

  it('every key of the window table is handled and does something', async () => {
    await suite.signIn(SPEC)
    // One key press for each action of the table, with a file selected where it needs one.
    const presses: Array<{ key: string; ctrlKey?: boolean; shiftKey?: boolean; altKey?: boolean }> = [
      { key: 'Escape' },
      { key: ' ' },
      { key: 'n', ctrlKey: true, shiftKey: true },
      { key: 'o', ctrlKey: true, shiftKey: true },
      { key: 'o', ctrlKey: true },
      { key: 's', ctrlKey: true, shiftKey: true },
      { key: 't', ctrlKey: true },
      { key: 'r', ctrlKey: true, shiftKey: true },
      { key: '1', ctrlKey: true },
      { key: '2', ctrlKey: true },
      { key: ',', ctrlKey: true },
      { key: 'r', ctrlKey: true },
      { key: 'a', ctrlKey: true },
      { key: 'Delete' },
      { key: 'ArrowUp', altKey: true },
      { key: 'ArrowDown', ctrlKey: true },
      { key: 'ArrowUp' },
      { key: 'ArrowDown' },
      { key: 'ArrowLeft' },
      { key: 'ArrowRight' },
      { key: 'F2' },
      { key: 'b', ctrlKey: true },
    ]
    const state = { isMac: false, selectedCount: 1, singleSelectedIsFile: true }
    const actions = presses.map((p) => (p.key === 'b' ? 'toggleSidebar' : decideKey(p, state)?.action))
    const table = Object.keys(keyHandlers({} as never, {} as never, {} as never, {} as never, {} as never))
    expect(new Set(actions)).toEqual(new Set(table))
    const dead: string[] = []
    for (const [i, p] of presses.entries()) {
      const w = await openWindow()
      // Grid is what the window opens in: the key for it is pressed in the list.
      if (actions[i] === 'viewGrid') await clickOn('[data-testid=view-list]')
      // inside a folder, with its first file selected (Up has somewhere to go)
      folderCard('Docs')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
      await until(() => !!fileCard('inner.txt'))
      fileCard('inner.txt')!.click()
      await settle()
      const before = { requests: (await suite.service.harness.requests()).requests.length, bridge: suite.bridge.calls.length }
      let mutated = false
      const watcher = new MutationObserver(() => (mutated = true))
      watcher.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true })
      window.dispatchEvent(new KeyboardEvent('keydown', { ...p, bubbles: true, cancelable: true }))
      await settle(60)
      watcher.disconnect()
      const after = { requests: (await suite.service.harness.requests()).requests.length, bridge: suite.bridge.calls.length }
      if (!mutated && after.requests === before.requests && after.bridge === before.bridge) dead.push(`${actions[i]} (${JSON.stringify(p)})`)
      w.unmount()
    }
    expect(dead).toEqual([])
  }, 300_000)

  it('every event the core menus send is answered, the window\'s by a handler that does something', async () => {
    const menus = readFileSync(join(process.cwd(), '..', 'lib', 'menus.cpp'), 'utf8')
    const rows = menus.slice(menus.indexOf('kRows[]'), menus.indexOf('};', menus.indexOf('kRows[]')))
    const sent = [...rows.matchAll(/W::\w+,\s*"([\w-]+)",\s*(?:"([\w-]+)"|nullptr|[\w.()]+)/g)].map((m) => ({ event: m[1], payload: m[2] ?? null }))
    expect(sent.length).toBeGreaterThan(10)
    const app = readFileSync(join(process.cwd(), 'src', 'App.vue'), 'utf8')
    const inApp = new Set([...app.matchAll(/listen(?:<[^>]*>)?\('([\w-]+)'/g)].map((m) => m[1]))
    const inWindow = Object.keys(menuEventHandlers({} as never, {} as never, {} as never))
    expect(sent.filter((s) => !inApp.has(s.event) && !inWindow.includes(s.event)).map((s) => s.event)).toEqual([])

    await suite.signIn(SPEC)
    const dead: string[] = []
    for (const s of sent.filter((s) => inWindow.includes(s.event))) {
      const w = await openWindow()
      // payloads that change nothing in the state the window opens in are sent the other way round
      if (s.event === 'menu-open-drive') await clickOn('[data-testid=sidebar-transfers]')
      if (s.event === 'menu-view-mode' && s.payload === 'grid') await clickOn('[data-testid=view-list]')
      if (s.event === 'menu-sort-by' && s.payload === 'name') window.__KORVANTIS_EVENTS__!.emit('menu-sort-by', 'size')
      if (s.event === 'menu-delete-selected' || s.event === 'menu-batch-rename') {
        fileCard('notes.txt')!.click()
      }
      await settle()
      const before = { requests: (await suite.service.harness.requests()).requests.length, bridge: suite.bridge.calls.length }
      let mutated = false
      const watcher = new MutationObserver(() => (mutated = true))
      watcher.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true })
      window.__KORVANTIS_EVENTS__!.emit(s.event, s.event === 'menu-show-file' ? { id: 1 } : s.payload)
      await settle(60)
      watcher.disconnect()
      const after = { requests: (await suite.service.harness.requests()).requests.length, bridge: suite.bridge.calls.length }
      if (!mutated && after.requests === before.requests && after.bridge === before.bridge) dead.push(`${s.event} ${s.payload ?? ''}`)
      w.unmount()
    }
    expect(dead).toEqual([])
  }, 300_000)
})
