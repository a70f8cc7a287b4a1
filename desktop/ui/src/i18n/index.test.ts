// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { activeLocale, detectSystemLocale, i18n, messages, setActiveLocale, SUPPORTED_LOCALES, translate } from './index'

function withNavigator(languages: unknown, language: unknown) {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(languages as readonly string[])
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(language as string)
}

afterEach(() => {
  vi.restoreAllMocks()
  setActiveLocale('en')
})

describe('SUPPORTED_LOCALES', () => {
  it('lists the eight languages in menu order with their own names', () => {
    expect(SUPPORTED_LOCALES.map((l) => `${l.code} ${l.label}`)).toEqual([
      'en English', 'es Español', 'fr Français', 'de Deutsch',
      'it Italiano', 'ja 日本語', 'pt Português', 'zh 简体中文',
    ])
  })
})

describe('detectSystemLocale', () => {
  it.each([
    { languages: ['pt-BR'], language: 'pt-BR', want: 'pt' },
    { languages: ['zh-Hant-TW'], language: 'zh-Hant-TW', want: 'zh' },
    { languages: ['nl-NL', 'de-DE'], language: 'nl-NL', want: 'de' },
    { languages: ['nl-NL', 'sv_SE', 'ko'], language: 'ru-RU', want: 'en' },
    { languages: ['', '  ', 'FR_ca'], language: 'en-US', want: 'fr' },
    { languages: [], language: 'ja-JP', want: 'ja' },
    { languages: ['nl'], language: 'IT-it', want: 'it' },
    { languages: undefined, language: '', want: 'en' },
  ])('$languages then $language gives $want', ({ languages, language, want }) => {
    withNavigator(languages, language)
    expect(detectSystemLocale()).toBe(want)
  })
})

describe('setActiveLocale', () => {
  it('switches the texts and tags the document', () => {
    setActiveLocale('de')
    expect(activeLocale()).toBe('de')
    expect(document.documentElement.getAttribute('lang')).toBe('de')
    expect(translate('common.cancel')).toBe(messages.de!.common.cancel)
  })

  it('does nothing when the language is already active', () => {
    setActiveLocale('fr')
    document.documentElement.setAttribute('lang', 'xx')
    setActiveLocale('fr')
    expect(document.documentElement.getAttribute('lang')).toBe('xx')
  })

  it('ignores a code that has no catalogue', () => {
    setActiveLocale('es')
    setActiveLocale('nl')
    expect(activeLocale()).toBe('es')
  })
})

describe('translate', () => {
  it.each([
    { count: 1, want: '1 file' },
    { count: 3, want: '3 files' },
    { count: 0, want: '0 files' },
  ])('chooses the plural form by count ($count)', ({ count, want }) => {
    expect(translate('drive.file_count', { count })).toBe(want)
  })

  it('fills named placeholders', () => {
    expect(translate('nav.storage_used', { used: '1 GB', total: '100 GB' })).toBe('1 GB of 100 GB used')
  })

  it('gives the single form of a language without plurals for any count', () => {
    setActiveLocale('ja')
    const one = translate('drive.folder_count', { count: 1 })
    const many = translate('drive.folder_count', { count: 5 })
    expect(one).toContain('1')
    expect(many).toContain('5')
    expect(many).not.toContain('|')
  })

  it('falls back to English for a key the active catalogue lacks', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const saved = i18n.global.getLocaleMessage('it')
    const { maintenance: _dropped, ...rest } = saved.modals
    i18n.global.setLocaleMessage('it', { ...saved, modals: rest } as typeof saved)
    try {
      setActiveLocale('it')
      expect(translate('modals.maintenance.title')).toBe('Scheduled Maintenance')
      expect(translate('common.cancel')).toBe(messages.it!.common.cancel)
    } finally {
      i18n.global.setLocaleMessage('it', saved)
    }
  })
})
