import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import { startTestService, type TestService } from './helpers.ts';

let t: TestService;
beforeAll(async () => {
  t = await startTestService();
});
afterAll(() => t.close());

/** A socket that queues what it receives so tests can wait for the next message of a kind. */
class Socket {
  ws: WebSocket;
  private queue: any[] = [];
  private waiters: ((m: any) => void)[] = [];
  constructor(url: string, headers: Record<string, string> = {}) {
    this.ws = new WebSocket(url, { headers });
    this.ws.on('message', (d) => {
      const m = JSON.parse(String(d));
      const w = this.waiters.shift();
      if (w) w(m);
      else this.queue.push(m);
    });
  }
  next(): Promise<any> {
    const m = this.queue.shift();
    if (m) return Promise.resolve(m);
    return new Promise((ok) => this.waiters.push(ok));
  }
  async until(event: string): Promise<any> {
    for (;;) {
      const m = await this.next();
      if (m.event === event) return m;
    }
  }
  send(m: unknown) {
    this.ws.send(JSON.stringify(m));
  }
  close() {
    this.ws.close();
  }
}

const wsUrl = () => `${t.url.replace('http', 'ws')}/app/${t.service.config.realtime.appKey}?protocol=7&client=js&version=8.4.0`;

async function subscribed(api: TestService['api'], userId: number): Promise<Socket> {
  const s = new Socket(wsUrl());
  const hello = await s.until('pusher:connection_established');
  const { socket_id } = JSON.parse(hello.data);
  const auth = await api.post('broadcasting/auth', { socket_id, channel_name: `private-user.${userId}` });
  expect(auth.status).toBe(200);
  s.send({ event: 'pusher:subscribe', data: { channel: `private-user.${userId}`, auth: auth.body.auth } });
  const ok = await s.until('pusher_internal:subscription_succeeded');
  expect(ok.channel).toBe(`private-user.${userId}`);
  return s;
}

describe('realtime channel', () => {
  it('establishes a connection with a socket id and answers ping with pong', async () => {
    const s = new Socket(wsUrl());
    const hello = await s.until('pusher:connection_established');
    expect(typeof hello.data).toBe('string');
    expect(JSON.parse(hello.data)).toMatchObject({ socket_id: expect.stringMatching(/^\d+\.\d+$/), activity_timeout: expect.any(Number) });
    s.send({ event: 'pusher:ping', data: {} });
    expect((await s.next()).event).toBe('pusher:pong');
    s.close();
  });

  it('fans a drive change out to every socket of the user, with data as JSON text', async () => {
    const u = await t.user([]);
    const [a, b] = [await subscribed(u.api, u.id), await subscribed(u.api, u.id)];
    const created = await u.api.post('drive/folders', { name: 'Live' });
    for (const s of [a, b]) {
      const m = await s.until('App\\Events\\DriveEntryCreated');
      expect(m.channel).toBe(`private-user.${u.id}`);
      expect(typeof m.data).toBe('string');
      expect(JSON.parse(m.data)).toMatchObject({ id: created.body.data.id, name: 'Live', type: 'folder' });
    }
    await u.api.delete('drive/entries', { ids: [created.body.data.id] });
    expect(JSON.parse((await a.until('App\\Events\\DriveEntryDeleted')).data).id).toBe(created.body.data.id);
    await u.api.put('user', { first_name: 'New' });
    expect(JSON.parse((await b.until('App\\Events\\UserUpdated')).data).first_name).toBe('New');
    a.close();
    b.close();
  });

  it('tells the user which session ended at logout', async () => {
    const u = await t.user([]);
    const s = await subscribed(u.api, u.id);
    const tokenId = Number(u.token.split('|')[0]);
    await u.api.post('logout', { device_id: 'harness' });
    expect(JSON.parse((await s.until('App\\Events\\DeviceRevoked')).data)).toEqual({ token_id: tokenId, device_id: 'harness' });
    s.close();
  });

  it('refuses another user\'s channel and a forged channel signature', async () => {
    const u = await t.user([]);
    const other = await t.user([]);
    const s = new Socket(wsUrl());
    const { socket_id } = JSON.parse((await s.until('pusher:connection_established')).data);
    expect((await u.api.post('broadcasting/auth', { socket_id, channel_name: `private-user.${other.id}` })).status).toBe(403);
    s.send({ event: 'pusher:subscribe', data: { channel: `private-user.${other.id}`, auth: `${t.service.config.realtime.appKey}:${'0'.repeat(64)}` } });
    const err = await s.until('pusher:error');
    expect(err.data.code).toBe(4009);
    expect(await t.harness.publish(other.id, 'UserUpdated', {})).toEqual({ delivered: 0 });
    s.close();
  });

  it('refuses an upgrade from a foreign origin and an unknown app key', async () => {
    const foreign = new WebSocket(wsUrl(), { headers: { Origin: 'https://evil.example' } });
    await expect(new Promise((ok, fail) => { foreign.on('open', ok); foreign.on('error', fail); })).rejects.toThrow(/403/);
    const wrongKey = new Socket(`${t.url.replace('http', 'ws')}/app/nope?protocol=7`);
    expect((await wrongKey.until('pusher:error')).data.code).toBe(4001);
  });

  it('publishes harness events under their full names', async () => {
    const u = await t.user([]);
    const s = await subscribed(u.api, u.id);
    expect(await t.harness.publish(u.id, 'UploadRequestFulfilled', { request_id: 5 })).toEqual({ delivered: 1 });
    expect(JSON.parse((await s.until('App\\Events\\UploadRequestFulfilled')).data)).toEqual({ request_id: 5 });
    s.close();
  });

  it('the harness takes the channel down and brings it back', async () => {
    const u = await t.user([]);
    const s = await subscribed(u.api, u.id);
    expect((await t.harness.realtime()).connections.some((c) => c.channels.includes(`private-user.${u.id}`))).toBe(true);
    const closed = new Promise((ok) => s.ws.on('close', ok));
    expect(await t.harness.setRealtime({ accepting: false })).toEqual({ accepting: false, connections: [] });
    await closed;
    const refused = new WebSocket(wsUrl());
    await expect(new Promise((ok, fail) => { refused.on('open', ok); refused.on('error', fail); })).rejects.toThrow(/503/);
    await t.harness.setRealtime({ accepting: true });
    (await subscribed(u.api, u.id)).close();
  });
});
