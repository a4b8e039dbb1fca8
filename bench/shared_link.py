#!/usr/bin/env python3
"""A shared link in front of a loopback server, for the benchmarks.

usage: shared_link.py LISTEN-PORT TARGET-PORT BYTES-PER-SECOND ROUND-TRIP-MS

Forwards every TCP connection made to 127.0.0.1:LISTEN-PORT to 127.0.0.1:TARGET-PORT. All
connections share one token bucket for the bytes towards the client, as the connections of
one home line do (a server's limit per connection would let four connections go four times
as fast), and every piece in either direction is held back half the added round trip. It
reads from the server only as fast as the link takes the bytes, so that a response the
client cuts off costs what a real link would carry of it, not what the server could write.
LISTEN-PORT 0 takes a free port. Prints "listening PORT" once it accepts connections; runs
until it is killed.
"""

import asyncio
import socket
import sys
import time

PIECE = 16 * 1024


class Bucket:
    """One token bucket for every connection: bytes may pass at `rate` a second, with a
    burst of a few pieces."""

    def __init__(self, rate):
        self.rate = rate
        self.tokens = 0.0
        self.burst = 4 * PIECE
        self.stamp = time.monotonic()
        self.lock = asyncio.Lock()

    async def take(self, count):
        async with self.lock:
            while True:
                now = time.monotonic()
                self.tokens = min(self.burst, self.tokens + (now - self.stamp) * self.rate)
                self.stamp = now
                if self.tokens >= count:
                    self.tokens -= count
                    return
                await asyncio.sleep((count - self.tokens) / self.rate)


async def pipe(reader, writer, delay, bucket):
    """Copies `reader` to `writer`, each piece held back `delay` seconds, the bytes drawn
    from `bucket` when there is one; ends the writer when the reader ends."""
    queue = asyncio.Queue()

    async def send():
        try:
            while True:
                item = await queue.get()
                if item is None:
                    break
                due, data = item
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                writer.close()
            except (ConnectionError, OSError):
                pass

    sender = asyncio.create_task(send())
    try:
        while True:
            data = await reader.read(PIECE)
            if not data:
                break
            if bucket is not None:
                await bucket.take(len(data))
            queue.put_nowait((time.monotonic() + delay, data))
            # Back-pressure: what is in flight is about a round trip's worth, no more.
            while queue.qsize() > 64:
                await asyncio.sleep(0.001)
    except (ConnectionError, OSError):
        pass
    queue.put_nowait(None)
    await sender


async def main():
    listen, target, rate, round_trip_ms = (int(sys.argv[1]), int(sys.argv[2]),
                                           float(sys.argv[3]), float(sys.argv[4]))
    bucket = Bucket(rate)
    delay = round_trip_ms / 2000.0

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        # What the server may have sent ahead is about what a real line holds in flight, a
        # round trip's worth, not the megabytes a loopback socket buffers: a response the
        # client cuts off then costs the server what it would on such a line.
        server_writer.get_extra_info("socket").setsockopt(
            socket.SOL_SOCKET, socket.SO_RCVBUF, max(64 * 1024, int(rate * 2 * delay)))
        await asyncio.gather(pipe(client_reader, server_writer, delay, None),
                             pipe(server_reader, client_writer, delay, bucket))

    server = await asyncio.start_server(serve, "127.0.0.1", listen)
    print("listening", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        sys.exit(2)
    asyncio.run(main())
