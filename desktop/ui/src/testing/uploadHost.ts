// The program's upload host for suites that stand in for the core with the
// bridge double: a small file's one call is made of the host's own requests
// (the service client, the stand-in transfer facility), so that faults
// injected into the service or storage reach each of its steps.

import { composedSendSmall, setUploadHost, type UploadHost } from '@korvantis/upload-core'
import { desktopUploadHost } from '../lib/transfers/requests'

export function installTestUploadHost(): UploadHost {
  const host: UploadHost = { ...desktopUploadHost }
  host.sendSmall = composedSendSmall(host)
  setUploadHost(host)
  return host
}
