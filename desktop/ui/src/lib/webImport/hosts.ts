// Configuration of web imports that the service can override.

/**
 * Host-name fragments of video sites whose links the local daemon downloads,
 * used when the service names none of its own.
 */
export const DEFAULT_DAEMON_HOSTS: readonly string[] = Object.freeze([
  'youtube.com',
  'youtu.be',
  'vimeo.com',
  'dailymotion.com',
  'twitch.tv',
  'tiktok.com',
  'instagram.com',
  'facebook.com',
  'fb.watch',
  'twitter.com',
  'rumble.com',
  'reddit.com',
  'soundcloud.com',
  'bilibili.com',
])

/** Profiles typed as "@name" become addresses on this host. */
export const INSTAGRAM_PROFILE_ORIGIN = 'https://www.instagram.com'
