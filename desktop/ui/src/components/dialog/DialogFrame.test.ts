import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import i18n from '../../i18n'
import DialogFrame from './DialogFrame.vue'
import { openFrames } from './stack'

// Two dialogs, the second opened over the first, each closing itself when asked.
const Stacked = defineComponent({
  setup() {
    const first = ref(true)
    const second = ref(true)
    return () => [
      first.value ? h(DialogFrame, { title: 'First', 'data-testid': 'first', onClose: () => (first.value = false) }) : null,
      second.value ? h(DialogFrame, { title: 'Second', 'data-testid': 'second', onClose: () => (second.value = false) }) : null,
    ]
  },
})

const escape = () => {
  const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
  document.body.dispatchEvent(e)
  return e
}

afterEach(() => {
  document.body.innerHTML = ''
})

describe('dialog frame', () => {
  it('Escape closes only the dialog on top, which is drawn above the other, and never reaches the window', async () => {
    const window_ = vi.fn()
    window.addEventListener('keydown', window_)
    const w = mount(Stacked, { global: { plugins: [i18n] }, attachTo: document.body })
    const layer = (id: string) => Number((w.get(`[data-testid=${id}]`).element as HTMLElement).style.zIndex)
    await w.vm.$nextTick()
    expect(layer('second')).toBeGreaterThan(layer('first'))
    escape()
    await w.vm.$nextTick()
    expect([w.find('[data-testid=first]').exists(), w.find('[data-testid=second]').exists()]).toEqual([true, false])
    escape()
    await w.vm.$nextTick()
    expect(w.find('[data-testid=first]').exists()).toBe(false)
    expect(window_).not.toHaveBeenCalled()
    // With no dialog open, Escape is the window's again.
    expect(openFrames()).toBe(0)
    escape()
    expect(window_).toHaveBeenCalledTimes(1)
    window.removeEventListener('keydown', window_)
    w.unmount()
  })

  it('closes from its button and from a click beside the panel, not from a click inside it', async () => {
    const w = mount(DialogFrame, { props: { title: 'T', subtitle: 'S' }, slots: { default: '<p data-body>body</p>' }, global: { plugins: [i18n] }, attachTo: document.body })
    await w.get('[data-body]').trigger('click')
    expect(w.emitted('close')).toBeUndefined()
    await w.get('[data-dialog-frame]').trigger('click')
    await w.get('[data-dialog-close]').trigger('click')
    expect(w.emitted('close')).toHaveLength(2)
    expect(w.get('[role=dialog]').attributes('aria-labelledby')).toBe(w.get('h2').attributes('id'))
    w.unmount()
  })

  it('a dialog that cannot be closed offers no way to close it and keeps Escape from the window', async () => {
    const window_ = vi.fn()
    window.addEventListener('keydown', window_)
    const w = mount(DialogFrame, { props: { title: 'Stop', closable: false }, global: { plugins: [i18n] }, attachTo: document.body })
    expect(w.find('[data-dialog-close]').exists()).toBe(false)
    expect(w.find('[role=alertdialog]').exists()).toBe(true)
    await w.get('[data-dialog-frame]').trigger('click')
    expect(escape().defaultPrevented).toBe(true)
    expect(w.emitted('close')).toBeUndefined()
    expect(window_).not.toHaveBeenCalled()
    window.removeEventListener('keydown', window_)
    w.unmount()
  })

  it('shows the error above the footer, and a dismissible one asks to be put away', async () => {
    const w = mount(DialogFrame, {
      props: { title: 'T', error: 'The name is taken.', errorTestid: 'rename-error', errorDismissible: true },
      slots: { footer: '<button data-ok>OK</button>' },
      global: { plugins: [i18n] },
      attachTo: document.body,
    })
    const banner = w.get('[data-testid=rename-error]')
    expect([banner.attributes('role'), banner.text()]).toEqual(['alert', 'The name is taken.'])
    expect(banner.element.compareDocumentPosition(w.get('[data-ok]').element) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy()
    await w.get('[data-testid=rename-error-dismiss]').trigger('click')
    expect(w.emitted('dismissError')).toHaveLength(1)
    await w.setProps({ error: null })
    expect(w.find('[data-testid=rename-error]').exists()).toBe(false)
    w.unmount()
  })

  it('a dialog with a header of its own still gets the close button, and its title names it', async () => {
    const w = mount(DialogFrame, { props: { title: 'Unlock Vault', closeTestid: 'ql-close' }, slots: { header: '<header data-own>own</header>' }, global: { plugins: [i18n] }, attachTo: document.body })
    expect(w.find('[data-own]').exists()).toBe(true)
    expect(w.find('h2').exists()).toBe(false)
    expect(w.get('[role=dialog]').attributes('aria-label')).toBe('Unlock Vault')
    await w.get('[data-testid=ql-close]').trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  it('a dialog without a header is named by its title and closes from the floating button', async () => {
    const w = mount(DialogFrame, { props: { title: 'Unlock Vault', headerless: true }, slots: { default: '<h2 data-own>Unlock Vault</h2>' }, global: { plugins: [i18n] }, attachTo: document.body })
    expect(w.findAll('header, h2:not([data-own])')).toHaveLength(0)
    expect(w.get('[role=dialog]').attributes('aria-label')).toBe('Unlock Vault')
    await w.get('[data-dialog-close]').trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })
})
