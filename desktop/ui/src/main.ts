import { createApp } from 'vue'
import { createPinia } from 'pinia'
import './core/bridge'
import App from './App.vue'
import i18n, { detectSystemLocale, loadLocale } from './i18n'
import { currentWindowKind } from './core/window'
import { currentPlatform, PLATFORM_CLASS } from './lib/platform'
import { captureError, startAnalytics } from './services/analytics'
import { installUploadHost } from './lib/transfers/requests'
import './style.css'

installUploadHost()

const app = createApp(App)

app.config.errorHandler = (error, _instance, info) => {
  console.error('[Korvantis Desktop Unhandled Component Error]:', error, info)
  captureError(error, { componentInfo: info })
}

// Views that offer a context menu draw their own.
window.addEventListener('contextmenu', (event) => event.preventDefault(), { capture: true })

window.addEventListener('unhandledrejection', (event) => {
  console.error('[Korvantis Desktop Unhandled Promise Rejection]:', event.reason)
  captureError(event.reason, { context: 'unhandledrejection' })
})

const platform = currentPlatform()
if (platform) document.documentElement.classList.add(PLATFORM_CLASS[platform])

if (currentWindowKind() === 'tray') {
  const root = document.documentElement
  root.classList.add('window-tray')
  for (const el of [root, document.body]) {
    el.style.setProperty('background-color', 'transparent', 'important')
    el.style.setProperty('background', 'transparent', 'important')
  }
}

app.use(createPinia())
app.use(i18n)
// The system's language is ready before the first view is drawn; without its
// catalogue the window starts in English.
void loadLocale(detectSystemLocale())
  .catch(() => {})
  .finally(() => {
    app.mount('#app')
    startAnalytics()
  })
