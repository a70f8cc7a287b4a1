import { loadLocale, SUPPORTED_LOCALES } from '../i18n'

await Promise.all(SUPPORTED_LOCALES.map(({ code }) => loadLocale(code)))
