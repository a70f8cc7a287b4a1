// Rendering the drive workspace with 1,000 entries, as a ratio to rendering
// 1,000 plain elements that carry the same names, both through Vue's server
// renderer in the same run. (The real window's figure, opening a folder
// against a plain grid painted in the same page, is open_folder_bench.py.) The workspace's own components (cards, folder
// cards, thumbnails, the list rows) are compiled by the interface's build
// configuration, so the figure follows what the window really renders. A
// ratio that grows from 250 to 1,000 to 4,000 entries would show non-linear
// work per card.
//
//   node bench/run-module.mjs bench/webui/cards.bench.ts

import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createServer, type Plugin } from 'vite'
import { record } from '../bench_results.ts'

const UI = resolve(dirname(fileURLToPath(import.meta.url)), '../../desktop/ui')

// vue, pinia and the server renderer are taken from inside the compiled
// module graph, so they are the very instances the workspace uses.
const ENTRY = '\0korvantis-bench-render'
const renderEntry: Plugin = {
  name: 'korvantis-bench-render',
  resolveId: (id) => (id === 'korvantis-bench-render' ? ENTRY : undefined),
  load: (id) =>
    id === ENTRY
      ? "export * as vue from 'vue'\nexport { createPinia } from 'pinia'\nexport { renderToString } from 'vue/server-renderer'\n"
      : undefined,
}

async function main() {
// The shipped interface runs Vue's production build; its development checks
// would dominate the figure.
process.env.NODE_ENV = 'production'
Object.assign(globalThis, { __VUE_PROD_DEVTOOLS__: false, __INTLIFY_PROD_DEVTOOLS__: false, __VUE_I18N_FULL_INSTALL__: true, __VUE_I18N_LEGACY_API__: true })
const server = await createServer({
  root: UI,
  configFile: resolve(UI, 'vite.config.ts'),
  logLevel: 'error',
  server: { middlewareMode: true, hmr: false, watch: null },
  appType: 'custom',
  plugins: [renderEntry],
})

try {
  const load = <T>(id: string) => server.ssrLoadModule(id) as Promise<T>
  const { vue, createPinia, renderToString } = await load<{
    vue: typeof import('vue')
    createPinia: typeof import('pinia').createPinia
    renderToString: typeof import('vue/server-renderer').renderToString
  }>('korvantis-bench-render')
  const i18n = (await load<{ default: import('vue').Plugin }>('/src/i18n/index.ts')).default
  const Workspace = (await load<{ default: import('vue').Component }>('/src/components/drive/DriveWorkspace.vue')).default

  const files = (n: number) =>
    Array.from({ length: n }, (_, i) => ({
      id: i + 1,
      name: `entry-${String(i).padStart(5, '0')}.${['txt', 'png', 'pdf', 'mp4'][i % 4]}`,
      size: (i * 104729) % 10_000_000,
      extension: ['txt', 'png', 'pdf', 'mp4'][i % 4],
      mime: ['text/plain', 'image/png', 'application/pdf', 'video/mp4'][i % 4],
      hash: `h${i}`,
      parent_id: 1,
      is_favorite: i % 7 === 0,
      updated_at: '2025-01-01T00:00:00Z',
    }))

  const Plain = vue.defineComponent({
    props: { entries: { type: Array, required: true } },
    setup: (props) => () =>
      vue.h(
        'div',
        { class: 'grid' },
        (props.entries as Array<{ id: number; name: string }>).map((e) => vue.h('div', { key: e.id, class: 'card', 'data-drive-item': 'file' }, e.name)),
      ),
  })

  const render = (component: import('vue').Component, props: Record<string, unknown>) => {
    const app = vue.createSSRApp(component, props)
    app.use(createPinia())
    app.use(i18n)
    return renderToString(app)
  }
  const workspaceProps = (entries: unknown[], viewMode: 'grid' | 'list') => ({
    currentSection: 'drive',
    currentFolder: { id: 1, name: 'Big', parent_id: null, is_favorite: false },
    isTrashMode: false,
    viewMode,
    displayedFolders: [],
    displayedFiles: entries,
    isWorkspaceDragging: false,
    isAllSelected: false,
    isPartiallySelected: false,
    sortBy: 'name',
    sortDirection: 'asc',
  })

  async function time(fn: () => Promise<unknown>, rounds = 7): Promise<number> {
    await fn()
    const samples: number[] = []
    for (let r = 0; r < rounds; r++) {
      const t0 = performance.now()
      await fn()
      samples.push(performance.now() - t0)
    }
    return samples.sort((a, b) => a - b)[Math.floor(rounds / 2)]
  }
  const report = (name: string, ours: number, reference: number) => {
    console.log(`${name.padEnd(40)} ${ours.toFixed(2).padStart(9)} ms  reference ${reference.toFixed(2).padStart(8)} ms  ratio ${(ours / reference).toFixed(1)}`)
    record({ group: 'server render of the drive workspace', figure: name, value: ours, unit: 'ms', reference, referenceName: 'as many plain elements with the names' })
  }

  // The workspace draws the cards of the visible part only (the rest is
  // padding of the same height); the figure must not grow with the entries.
  const drawn = async (n: number) => (await render(Workspace, workspaceProps(files(n), 'grid'))).match(/data-drive-item="file"/g)?.length ?? 0
  const [few, many] = [await drawn(1000), await drawn(4000)]
  if (few === 0 || few !== many) throw new Error(`the workspace drew ${few} cards for 1,000 entries and ${many} for 4,000`)
  console.log(`cards drawn for 1,000 and for 4,000 entries: ${few}`)

  for (const n of [250, 1000, 4000]) {
    const list = files(n)
    const plain = await time(() => render(Plain, { entries: list }))
    report(`workspace grid, ${n.toLocaleString("en")} entries`, await time(() => render(Workspace, workspaceProps(list, 'grid'))), plain)
    if (n === 1000) report(`workspace list, ${n.toLocaleString("en")} entries`, await time(() => render(Workspace, workspaceProps(list, 'list'))), plain)
  }
} finally {
  await server.close()
}
}

main().catch((error) => {
  console.error(error)
  process.exitCode = 1
})
