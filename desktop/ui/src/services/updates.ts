// Update checks of the main window; the updater view and its flow come with
// update handling, and until then a check finds nothing.

export async function checkForUpdates(_silent = true): Promise<boolean> {
  return false
}
