// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { messages, SUPPORTED_LOCALES, type LocaleCode } from './index'

type Tree = { [key: string]: string | Tree }

function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>()
  for (const [name, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${name}` : name
    if (typeof value === 'string') out.set(path, value)
    else for (const [k, v] of flatten(value, path)) out.set(k, v)
  }
  return out
}

const flat = Object.fromEntries(
  SUPPORTED_LOCALES.map(({ code }) => [code, flatten(messages[code] as unknown as Tree)]),
) as Record<LocaleCode, Map<string, string>>
const english = flat.en
const translations = SUPPORTED_LOCALES.map((l) => l.code).filter((c) => c !== 'en')

// Languages whose grammar has no singular/plural split may give one form.
const SINGLE_FORM_ALLOWED = new Set<LocaleCode>(['ja', 'zh'])

const placeholders = (text: string) =>
  [...text.matchAll(/\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*\}/g)].map((m) => m[1]).sort()
const forms = (text: string) => text.split(' | ')

describe('catalogue structure', () => {
  it('the English catalogue has its namespaces with their key counts', () => {
    const expected: Record<string, number> = {
      common: 74, auth: 47, nav: 22, shared: 3, header: 24, tray: 25, drive: 46, context_menu: 15,
      transfers: 81, sync: 121, updates: 16, settings: 220, modals: 227, desktop_tour: 18,
      dashboard: 4, duplicates: 31, file_requests: 75,
      vault_biometrics: 18, transfer_failures: 2, sync_attention: 22, drive_mount: 12, accent_names: 14, feedback: 12, state_texts: 20,
    }
    const actual: Record<string, number> = {}
    for (const key of english.keys()) {
      const ns = key.split('.')[0]
      actual[ns] = (actual[ns] ?? 0) + 1
    }
    expect(actual).toEqual(expected)
  })

  it.each(translations)('%s has exactly the English key paths', (code) => {
    const keys = [...flat[code].keys()]
    const missing = [...english.keys()].filter((k) => !flat[code].has(k))
    const extra = keys.filter((k) => !english.has(k))
    expect({ missing, extra }).toEqual({ missing: [], extra: [] })
  })

  it.each(SUPPORTED_LOCALES.map((l) => l.code))('%s has no empty texts', (code) => {
    const empty = [...flat[code]].filter(([, v]) => v.trim() === '').map(([k]) => k)
    expect(empty).toEqual([])
  })
})

describe('text format', () => {
  it.each(translations)('%s uses the same placeholders as English in every text', (code) => {
    const mismatched: string[] = []
    for (const [key, en] of english) {
      const text = flat[code].get(key) ?? ''
      // Each form of a plural text is checked against the union of the English
      // forms: a single-form translation still has to name every placeholder.
      if (placeholders(text).join() !== placeholders(en).join()) {
        const union = [...new Set(placeholders(en))].sort().join()
        const perForm = forms(text).every((f) => [...new Set(placeholders(f))].sort().join() === union)
        if (!perForm) mismatched.push(`${key}: "${text}"`)
      }
    }
    expect(mismatched).toEqual([])
  })

  it.each(translations)('%s keeps the plural forms of English plural texts', (code) => {
    const wrong: string[] = []
    for (const [key, en] of english) {
      const text = flat[code].get(key) ?? ''
      const want = forms(en).length
      const got = forms(text).length
      const ok = got === want || (want === 2 && got === 1 && SINGLE_FORM_ALLOWED.has(code))
      if (!ok) wrong.push(`${key}: ${got} form(s), English has ${want}`)
    }
    expect(wrong).toEqual([])
  })

  it('English plural texts have exactly two forms', () => {
    const bad = [...english].filter(([, v]) => v.includes('|') && forms(v).length !== 2)
    expect(bad).toEqual([])
  })

  // A raw "@" starts a linked message and braces start placeholders, so a
  // slip in any translation would break or garble the text at run time.
  // Rendering every text through the library catches it, and nothing may be
  // left unreplaced.
  it.each(SUPPORTED_LOCALES.map((l) => l.code))('every %s text compiles and fills its placeholders', (code) => {
    const probe = createI18n({
      legacy: false,
      locale: code,
      messages: { [code]: messages[code]! },
      missingWarn: false,
      fallbackWarn: false,
    })
    const errors: string[] = []
    for (const [key, source] of flat[code]) {
      const args: Record<string, unknown> = { count: 2 }
      for (const name of placeholders(source)) args[name] ??= `<${name}>`
      try {
        const out = probe.global.t(key, args)
        if (out === key || /[{}|]/.test(out)) errors.push(`${key}: rendered as "${out}"`)
      } catch (err) {
        errors.push(`${key}: ${String(err).split('\n')[0]}`)
      }
    }
    expect(errors).toEqual([])
  })

  it('the quoted {\'@\'} literal renders as a single "@"', () => {
    const probe = createI18n({ legacy: false, locale: 'en', messages: { en: messages.en! } })
    expect(probe.global.t('auth.fields.email_placeholder')).toBe('you@example.com')
  })

  it.each(SUPPORTED_LOCALES.map((l) => l.code))('%s keeps the product name untranslated', (code) => {
    const dropped = [...english]
      .filter(([, en]) => en.includes('Korvantis'))
      .filter(([key]) => !(flat[code].get(key) ?? '').includes('Korvantis'))
      .map(([key]) => key)
    expect(dropped).toEqual([])
  })
})
