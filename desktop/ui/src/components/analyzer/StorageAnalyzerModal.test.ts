import { nextTick } from 'vue'
import { describe, expect, it } from 'vitest'
import { breakdown, capacity, classify, largeFiles } from '../../lib/analyzer/storageAnalyzer'
import { useAuthStore } from '../../stores/auth'
import { useDriveStore } from '../../stores/drive'
import { serviceSuite } from '../../testing/suite'
import { until } from '../../testing/waitFor'
import StorageAnalyzerModal from './StorageAnalyzerModal.vue'

describe('storage analyser rules', () => {
  it.each([
    [{ name: 'backup.tar.gz' }, 'archives'],
    [{ name: 'clip.jpg', mime: 'video/mp4' }, 'videos'],
    [{ name: 'README' }, 'code_other'],
    [{ name: 'mp4' }, 'code_other'],
    [{ name: 'IMG_1.HEIC' }, 'photos'],
    [{ name: 'song.ogg' }, 'audio'],
    [{ name: 'scan', type: 'pdf' }, 'documents'],
    [{ name: 'main.rs' }, 'code_other'],
    [{ name: 'x.bin', extension: 'MOV' }, 'videos'],
  ])('%o counts as %s', (file, category) => {
    expect(classify(file)).toBe(category)
  })

  it('an empty folder is 0 % everywhere; the large-file limit is 50 MiB inclusive, largest first', () => {
    expect(Object.values(breakdown([]).percent)).toEqual([0, 0, 0, 0, 0, 0])
    const files = [{ name: 'a', size: 52_428_799 }, { name: 'b', size: 52_428_800 }, { name: 'c', size: 90_000_000 }]
    expect(largeFiles(files).map((f) => f.name)).toEqual(['c', 'b'])
    expect(capacity({})).toEqual({ used: 0, limit: 1_073_741_824_000 })
    expect(capacity({ used_storage: 5, storage_limit: 0 })).toEqual({ used: 5, limit: 1_073_741_824_000 })
  })

  it('percentages are rounded each on their own', () => {
    const { percent } = breakdown([{ name: 'a.mp4', size: 1 }, { name: 'b.png', size: 1 }, { name: 'c.mp3', size: 1 }])
    expect([percent.videos, percent.photos, percent.audio]).toEqual([33, 33, 33])
  })
})

const suite = serviceSuite()

const legend = () => Object.fromEntries([...document.querySelectorAll('[data-category]')].map((li) => [li.getAttribute('data-category'), li.querySelector('[data-amount]')!.textContent]))

describe('StorageAnalyzerModal against the service', () => {
  it('its totals per kind and its large files match the folder the service lists', async () => {
    const seeded = await suite.signIn({
      user: { email: 'analyse@example.test', password: 'pw-analyse-1' },
      entries: [
        {
          name: 'Media',
          children: [
            { name: 'talk.mp4', size: 52_428_800 },
            { name: 'short.mov', size: 2048 },
            { name: 'cover.png', size: 1024 },
            { name: 'notes.txt', content: 'x'.repeat(1024) },
            { name: 'site.tar.gz', size: 1024 },
            { name: 'Makefile', size: 1024 },
          ],
        },
      ],
    })
    const drive = useDriveStore()
    await useAuthStore().fetchUser()
    await drive.selectFolder({ id: seeded.ids.Media, name: 'Media', is_favorite: false })
    const listed = (await suite.service.call('GET', `drive/entries?parent_id=${seeded.ids.Media}`, seeded.token)).body as { files: Array<{ name: string; size: number }> }
    expect(drive.files.map((f) => f.name).sort()).toEqual(listed.files.map((f) => f.name).sort())

    const wrapper = suite.mount(StorageAnalyzerModal, { show: true })
    await until(() => !!document.querySelector('[data-large]'), 'the large files')
    expect(legend()).toEqual({
      videos: '50 MB (100%)',
      photos: '1 KB (0%)',
      audio: '0 B (0%)',
      documents: '1 KB (0%)',
      archives: '1 KB (0%)',
      code_other: '1 KB (0%)',
    })
    expect([...document.querySelectorAll('[data-large]')].map((li) => li.textContent!.includes('talk.mp4'))).toEqual([true])
    const used = listed.files.reduce((s, f) => s + f.size, 0)
    expect(document.querySelector('[data-testid=analyzer-capacity]')!.textContent).toMatch(new RegExp(`^${(used / 1_048_576).toFixed(0)} MB / `))
    // The account's bar shows the account's use, not the folder's 100 % of videos.
    const accountBar = () => (document.querySelector('[data-testid=analyzer-account-bar] > div') as HTMLElement).style.width
    expect(accountBar()).toBe('0%')
    useAuthStore().user = { ...useAuthStore().user!, used_storage: 1000, storage_limit: 1200 }
    await nextTick()
    expect(accountBar()).toBe('83%')
    expect(document.querySelector('[data-testid=analyzer-account-bar] > div')!.classList.contains('bg-amber-400')).toBe(true)

    // Moving the large file to the trash from the list updates the figures.
    ;(document.querySelector('[data-large] [data-action=trash]') as HTMLElement).click()
    await until(() => !!document.querySelector('[data-testid=analyzer-no-large]'), 'the list to empty')
    expect(document.querySelector('[data-testid=analyzer-no-large]')!.textContent!.trim()).toBe('No large files exceeding 50 MB in this folder.')
    expect(legend().videos).toBe('2 KB (33%)')
    wrapper.find('[data-testid=analyzer-open-duplicates]').trigger('click')
    expect(wrapper.emitted('openDuplicates')).toHaveLength(1)
    // A 50 MiB file is written to the service's disk: more time on a loaded machine.
  }, 60_000)
})
