#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that makes a loopback server look like one across a network.

Every piece of data is held for a fixed delay in each direction (so a round trip costs twice
the delay) and, with a cap, leaves no faster than the given bandwidth in each direction.

    latency-proxy.py LISTEN_PORT TARGET_PORT DELAY_MS [MBIT_PER_S]

It runs until killed; each connection to LISTEN_PORT gets its own connection to TARGET_PORT.
"""
import asyncio
import sys
import time


async def pump(reader, writer, delay, bytes_per_s):
    queue = asyncio.Queue()

    async def sender():
        free_at = 0.0  # when the capped link is free again
        while True:
            due, data = await queue.get()
            if data is None:
                break
            now = time.monotonic()
            if bytes_per_s:
                start = max(now, free_at)
                free_at = start + len(data) / bytes_per_s
                due = max(due, free_at)
            if due > now:
                await asyncio.sleep(due - now)
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except OSError:
            pass

    task = asyncio.create_task(sender())
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await queue.put((time.monotonic() + delay, data))
    except OSError:
        pass
    await queue.put((0, None))
    try:
        await task
    except OSError:
        pass


async def main():
    listen_port, target_port, delay_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    mbit = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    delay = delay_ms / 1000.0
    bytes_per_s = mbit * 1e6 / 8 if mbit > 0 else 0

    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, delay, bytes_per_s),
                             pump(server_reader, client_writer, delay, bytes_per_s))
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
