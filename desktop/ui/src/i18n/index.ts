import { createI18n } from 'vue-i18n'
import type { MessageSchema } from './schema'
import en from './locales/en'

export type { MessageSchema } from './schema'

/** The interface languages, in menu order, each with its own name for itself. */
export const SUPPORTED_LOCALES = [
  { code: 'en', label: 'English' },
  { code: 'es', label: 'Español' },
  { code: 'fr', label: 'Français' },
  { code: 'de', label: 'Deutsch' },
  { code: 'it', label: 'Italiano' },
  { code: 'ja', label: '日本語' },
  { code: 'pt', label: 'Português' },
  { code: 'zh', label: '简体中文' },
] as const

export type LocaleCode = (typeof SUPPORTED_LOCALES)[number]['code']

const DEFAULT_LOCALE: LocaleCode = 'en'

// English is the fallback of every other language and ships with the entry
// script; the others are chunks of their own, fetched from the program's own
// assets the first time they are chosen (the start-up waits for the one the
// system asks for, so the first view never shows in the wrong language).
const catalogueLoaders = import.meta.glob<MessageSchema>(['./locales/*.ts', '!./locales/en.ts'], { import: 'default' })

/** The catalogues loaded so far. */
export const messages: Partial<Record<LocaleCode, MessageSchema>> = { en }

export function isSupportedLocale(code: unknown): code is LocaleCode {
  return typeof code === 'string' && SUPPORTED_LOCALES.some((l) => l.code === code)
}

// Composition mode with global injection: components use useI18n() or the
// injected $t, and plain modules go through translate().
export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: DEFAULT_LOCALE,
  fallbackLocale: DEFAULT_LOCALE,
  messages: { en } as Record<LocaleCode, MessageSchema>,
  // Catalogues are complete; a fallback only happens for a key that a
  // translation lacks, which the parity test already reports.
  fallbackWarn: false,
})

/** The plugin that main.ts installs with app.use() before mounting. */
export default i18n

export type TranslateArgs = Record<string, unknown>

/**
 * The text of `key` in the active language with its placeholders filled.
 * A numeric `count` argument also picks the singular or plural form.
 */
export function translate(key: string, args?: TranslateArgs): string {
  return args ? i18n.global.t(key, args) : i18n.global.t(key)
}

/** Current interface language. */
export function activeLocale(): LocaleCode {
  return i18n.global.locale.value as LocaleCode
}

/**
 * The first of the system's preferred languages that has a catalogue, judged
 * by its primary subtag only ("pt-BR" is "pt", "zh-Hant-TW" is "zh"); English
 * when none has one or there is no browser environment.
 */
export function detectSystemLocale(): LocaleCode {
  const nav = typeof navigator === 'undefined' ? undefined : navigator
  if (!nav) return DEFAULT_LOCALE
  const candidates: unknown[] = [...(Array.isArray(nav.languages) ? nav.languages : []), nav.language]
  for (const entry of candidates) {
    if (typeof entry !== 'string' || entry.trim() === '') continue
    const primary = entry.trim().toLowerCase().split(/[-_]/, 1)[0]
    if (isSupportedLocale(primary)) return primary
  }
  return DEFAULT_LOCALE
}

/**
 * Makes `code` the language of this window and tags the document with it, so
 * the web view picks matching fonts and hyphenation. Unknown codes are ignored
 * rather than leaving the window on a language without texts.
 */
let requestedLocale: LocaleCode = DEFAULT_LOCALE

export function setActiveLocale(code: string): Promise<void> {
  if (!isSupportedLocale(code)) return Promise.resolve()
  requestedLocale = code
  const apply = () => {
    // A later choice wins over one whose catalogue arrived late.
    if (requestedLocale !== code || i18n.global.locale.value === code) return
    i18n.global.locale.value = code
    if (typeof document !== 'undefined') document.documentElement.setAttribute('lang', code)
  }
  if (messages[code]) {
    apply()
    return Promise.resolve()
  }
  return loadLocale(code).then(apply, (error) => console.warn('[i18n] Could not load the catalogue of', code, error))
}


/** Loads the catalogue of `code` once; later calls return the same catalogue. */
export async function loadLocale(code: LocaleCode): Promise<MessageSchema> {
  const loaded = messages[code]
  if (loaded) return loaded
  const catalogue = await catalogueLoaders[`./locales/${code}.ts`]()
  messages[code] = catalogue
  i18n.global.setLocaleMessage(code, catalogue)
  return catalogue
}
