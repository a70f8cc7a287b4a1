import { defineStore } from 'pinia'
import { ref } from 'vue'

export interface TransferStub {
  id: string
  status: string
}

// The transfer queue arrives with the upload engine; sign-out already
// cancels whatever this window queued.
export const useUploaderStore = defineStore('uploader', () => {
  const transfers = ref<TransferStub[]>([])

  function cancelAll(): void {
    for (const t of transfers.value) if (t.status !== 'completed' && t.status !== 'failed') t.status = 'cancelled'
  }

  return { transfers, cancelAll }
})
