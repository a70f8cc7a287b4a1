import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import i18n from '../../i18n'
import DialogFrame from './DialogFrame.vue'
import SelectMenu from './SelectMenu.vue'

// A choice inside a dialog, as the file request and settings dialogs have it.
const InDialog = defineComponent({
  setup() {
    const open = ref(true)
    const value = ref<number | null>(null)
    const options = [
      { value: 0, label: 'Nowhere', disabled: true },
      { value: 1, label: 'Alpha' },
      { value: 2, label: 'Beta', disabled: true },
      { value: 3, label: 'Gamma' },
    ]
    return () =>
      open.value
        ? h(DialogFrame, { title: 'Pick', 'data-testid': 'dialog', onClose: () => (open.value = false) }, () => [
            h(SelectMenu, { modelValue: value.value, options, placeholder: 'Choose', 'data-testid': 'choice', 'onUpdate:modelValue': (v: string | number | null) => (value.value = v as number | null) }),
          ])
        : null
  },
})

const key = (target: Element, name: string) => {
  target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }))
}
const list = () => document.querySelector('[data-select-list]')
const labels = () => [...document.querySelectorAll('[data-select-list] [role=option]')].map((o) => o.textContent!.trim())

afterEach(() => {
  document.body.innerHTML = ''
})

describe('drop-down choice', () => {
  it('is chosen by keys past switched-off choices; Escape closes the list, then the dialog', async () => {
    const w = mount(InDialog, { global: { plugins: [i18n] }, attachTo: document.body })
    const button = w.get('[data-testid=choice]').element as HTMLElement
    expect([button.textContent!.trim(), button.dataset.value]).toEqual(['Choose', ''])
    key(button, 'ArrowDown')
    await w.vm.$nextTick()
    expect(labels()).toEqual(['Nowhere', 'Alpha', 'Beta', 'Gamma'])
    key(button, 'ArrowDown') // from Alpha, the first that can be chosen, over Beta, which cannot
    key(button, 'Enter')
    await w.vm.$nextTick()
    expect([list(), button.textContent!.trim(), button.dataset.value]).toEqual([null, 'Gamma', '3'])

    key(button, 'Enter')
    await w.vm.$nextTick()
    key(button, 'Escape')
    await w.vm.$nextTick()
    expect([list(), w.find('[data-testid=dialog]').exists(), button.dataset.value]).toEqual([null, true, '3'])
    key(button, 'Escape')
    await w.vm.$nextTick()
    expect(w.find('[data-testid=dialog]').exists()).toBe(false)
  })

  it('is chosen by a click; a switched-off choice and a click elsewhere choose nothing', async () => {
    const w = mount(InDialog, { global: { plugins: [i18n] }, attachTo: document.body })
    const button = w.get('[data-testid=choice]').element as HTMLElement
    const option = (label: string) => [...document.querySelectorAll<HTMLElement>('[data-select-list] [role=option]')].find((o) => o.textContent!.trim() === label)!
    button.click()
    await w.vm.$nextTick()
    option('Beta').click()
    await w.vm.$nextTick()
    expect([!!list(), button.dataset.value]).toEqual([true, ''])
    option('Alpha').click()
    await w.vm.$nextTick()
    expect([list(), button.dataset.value]).toEqual([null, '1'])
    button.click()
    await w.vm.$nextTick()
    document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))
    await w.vm.$nextTick()
    expect([list(), button.dataset.value]).toEqual([null, '1'])
  })
})
