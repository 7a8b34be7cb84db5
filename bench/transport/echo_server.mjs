// Node `ws` echo server: the second baseline of the transport benchmark, a widely used server
// the agent should clearly beat. Prints "WebSocket endpoint: ws://HOST:PORT/ws" like the agent
// and exits by itself after --lifetime seconds.
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const [host, port] = option('--addr', '127.0.0.1:0').split(/:(?=[^:]*$)/);
const lifetimeSeconds = Number(option('--lifetime', '900'));

const server = new WebSocketServer({ host, port: Number(port), path: '/ws', perMessageDeflate: false });
server.on('connection', (socket, request) => {
  request.socket.setNoDelay(true);
  socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
});
server.on('listening', () => {
  const address = server.address();
  process.stdout.write(`WebSocket endpoint: ws://${address.address}:${address.port}/ws\n`);
});
setTimeout(() => process.exit(0), lifetimeSeconds * 1000);
