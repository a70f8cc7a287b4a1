import { HttpError, type Router, unprocessable } from '../http/router.ts';
import { channelSignature, userChannel } from '../realtime.ts';
import type { Service } from '../service.ts';

export default function broadcastingRoutes(router: Router, service: Service): void {
  router.post('/api/client/v1/broadcasting/auth', (ctx) => {
    const body = ctx.json();
    const socketId = body.socket_id;
    const channel = body.channel_name;
    if (typeof socketId !== 'string' || !/^\d+\.\d+$/.test(socketId)) throw unprocessable('The socket id field is invalid.');
    if (typeof channel !== 'string' || channel === '') throw unprocessable('The channel name field is required.');
    // A session may only listen to its own user's channel.
    if (channel !== userChannel(ctx.session!.user.id)) throw new HttpError(403, 'This channel is not available to you.');
    const { appKey, appSecret } = service.config.realtime;
    return { auth: channelSignature(appKey, appSecret, socketId, channel) };
  });
}
