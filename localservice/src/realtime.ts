import { createHmac, randomInt, timingSafeEqual } from 'node:crypto';
import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocket, WebSocketServer } from 'ws';

/** Short event names as the clients know them; on the wire they carry the "App\Events\" namespace. */
export const REALTIME_EVENTS = [
  'DriveEntryCreated',
  'DriveEntryUpdated',
  'DriveEntryDeleted',
  'DriveEntryRestored',
  'DriveEntryForceDeleted',
  'DriveEntryBlocked',
  'UserUpdated',
  'DeviceRevoked',
  'UploadRequestFulfilled',
] as const;

export function wireEventName(short: string): string {
  return short.includes('\\') ? short : `App\\Events\\${short}`;
}

export function userChannel(userId: number): string {
  return `private-user.${userId}`;
}

const ACTIVITY_TIMEOUT_S = 120;

/** The channel authorisation a private subscription must present. */
export function channelSignature(appKey: string, appSecret: string, socketId: string, channel: string): string {
  const sig = createHmac('sha256', appSecret).update(`${socketId}:${channel}`).digest('hex');
  return `${appKey}:${sig}`;
}

interface Client {
  ws: WebSocket;
  socketId: string;
  channels: Set<string>;
}

/**
 * The broadcast channel: the Pusher channel protocol (version 7) over
 * WebSocket, private user channels only, on the service's own port.
 */
export class Realtime {
  private wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 });
  private clients = new Set<Client>();
  /** Off: the channel is down, every upgrade is refused (tests of the clients' fallback). */
  accepting = true;

  constructor(
    private opts: { appKey: string; appSecret: string; originAllowed: (origin: string | undefined) => boolean },
  ) {}

  /** Takes over an HTTP upgrade on "/app/{key}"; false when the path is not ours. */
  handleUpgrade(req: IncomingMessage, socket: Duplex, head: Buffer): boolean {
    const url = new URL(req.url ?? '/', 'http://localhost');
    const m = /^\/app\/([^/]+)$/.exec(url.pathname);
    if (!m) return false;
    // Browsers send no CORS preflight for WebSockets, so the origin is checked here.
    if (!this.opts.originAllowed(req.headers.origin)) {
      socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return true;
    }
    if (!this.accepting) {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return true;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws, decodeURIComponent(m[1]), url));
    return true;
  }

  private send(ws: WebSocket, msg: Record<string, unknown>): void {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
  }

  private accept(ws: WebSocket, key: string, url: URL): void {
    if (key !== this.opts.appKey) {
      this.send(ws, { event: 'pusher:error', data: { code: 4001, message: `App key ${key} not in this cluster.` } });
      ws.close(4001, 'Unknown app key');
      return;
    }
    const protocol = Number(url.searchParams.get('protocol') ?? '7');
    if (!Number.isFinite(protocol) || protocol < 5) {
      this.send(ws, { event: 'pusher:error', data: { code: 4007, message: 'Unsupported protocol version.' } });
      ws.close(4007, 'Unsupported protocol version');
      return;
    }
    const client: Client = { ws, socketId: `${randomInt(1, 2 ** 31)}.${randomInt(1, 2 ** 31)}`, channels: new Set() };
    this.clients.add(client);
    ws.on('close', () => this.clients.delete(client));
    ws.on('error', () => this.clients.delete(client));
    ws.on('message', (data) => this.onMessage(client, data.toString()));
    this.send(ws, {
      event: 'pusher:connection_established',
      data: JSON.stringify({ socket_id: client.socketId, activity_timeout: ACTIVITY_TIMEOUT_S }),
    });
  }

  private onMessage(client: Client, text: string): void {
    let msg: { event?: unknown; data?: unknown; channel?: unknown };
    try {
      msg = JSON.parse(text);
    } catch {
      this.send(client.ws, { event: 'pusher:error', data: { code: null, message: 'Malformed message.' } });
      return;
    }
    const data = typeof msg.data === 'string' ? safeParse(msg.data) : (msg.data as Record<string, unknown> | undefined);
    switch (msg.event) {
      case 'pusher:ping':
        this.send(client.ws, { event: 'pusher:pong', data: {} });
        return;
      case 'pusher:pong':
        return;
      case 'pusher:subscribe':
        this.subscribe(client, data ?? {});
        return;
      case 'pusher:unsubscribe':
        if (data && typeof data.channel === 'string') client.channels.delete(data.channel);
        return;
      default:
        if (typeof msg.event === 'string' && msg.event.startsWith('client-')) {
          this.send(client.ws, { event: 'pusher:error', data: { code: null, message: 'Client events are not enabled.' } });
        }
    }
  }

  private subscribe(client: Client, data: Record<string, unknown>): void {
    const channel = typeof data.channel === 'string' ? data.channel : '';
    const auth = typeof data.auth === 'string' ? data.auth : '';
    if (!/^private-user\.\d+$/.test(channel)) {
      this.send(client.ws, { event: 'pusher:error', data: { code: 4009, message: `Channel ${channel} is not available.` } });
      return;
    }
    const expected = Buffer.from(channelSignature(this.opts.appKey, this.opts.appSecret, client.socketId, channel));
    const given = Buffer.from(auth);
    if (expected.length !== given.length || !timingSafeEqual(expected, given)) {
      this.send(client.ws, {
        event: 'pusher:error',
        channel,
        data: { code: 4009, message: 'Invalid channel authorisation signature.' },
      });
      return;
    }
    client.channels.add(channel);
    this.send(client.ws, { event: 'pusher_internal:subscription_succeeded', channel, data: '{}' });
  }

  /** Sends an event to every socket subscribed to the user's channel; returns how many got it. */
  /** Whether anyone hears the user's channel now. */
  listening(userId: number): boolean {
    const channel = userChannel(userId);
    for (const c of this.clients) if (c.channels.has(channel) && c.ws.readyState === WebSocket.OPEN) return true;
    return false;
  }

  publish(userId: number, event: string, payload: unknown): number {
    const channel = userChannel(userId);
    // Written only for someone to hear it: most changes have no listener.
    let msg: string | null = null;
    let n = 0;
    for (const c of this.clients) {
      if (c.channels.has(channel) && c.ws.readyState === WebSocket.OPEN) {
        msg ??= JSON.stringify({ event: wireEventName(event), channel, data: JSON.stringify(payload ?? {}) });
        c.ws.send(msg);
        n++;
      }
    }
    return n;
  }

  /** The open sockets and the channels each one is subscribed to. */
  connections(): { socket_id: string; channels: string[] }[] {
    return [...this.clients].map((c) => ({ socket_id: c.socketId, channels: [...c.channels] }));
  }

  disconnectAll(): void {
    for (const c of this.clients) c.ws.terminate();
    this.clients.clear();
  }

  close(): void {
    this.disconnectAll();
    this.wss.close();
  }
}

function safeParse(text: string): Record<string, unknown> | undefined {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' ? v : undefined;
  } catch {
    return undefined;
  }
}
