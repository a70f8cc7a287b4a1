import { createI18n } from 'vue-i18n'
import type { MessageSchema } from './schema'
import en from './locales/en'
import es from './locales/es'
import fr from './locales/fr'
import de from './locales/de'
import it from './locales/it'
import ja from './locales/ja'
import pt from './locales/pt'
import zh from './locales/zh'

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

export const messages: Record<LocaleCode, MessageSchema> = { en, es, fr, de, it, ja, pt, zh }

export function isSupportedLocale(code: unknown): code is LocaleCode {
  return typeof code === 'string' && SUPPORTED_LOCALES.some((l) => l.code === code)
}

// Composition mode with global injection: components use useI18n() or the
// injected $t, and plain modules go through translate(). Every catalogue is
// compiled in, so switching language never waits for a download.
export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: DEFAULT_LOCALE,
  fallbackLocale: DEFAULT_LOCALE,
  messages,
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
export function setActiveLocale(code: string): void {
  if (!isSupportedLocale(code)) return
  if (i18n.global.locale.value === code) return
  i18n.global.locale.value = code
  if (typeof document !== 'undefined') document.documentElement.setAttribute('lang', code)
}
