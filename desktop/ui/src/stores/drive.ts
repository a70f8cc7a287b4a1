import { defineStore } from 'pinia'
import { ref } from 'vue'

// The drive's listings and caches arrive with the drive manager; sign-out
// already resets what this window holds.
export const useDriveStore = defineStore('drive', () => {
  const generation = ref(0)

  function reset(): void {
    generation.value++
  }

  return { generation, reset }
})
