#!/usr/bin/env python3
"""WebSocket client for the server tests.

usage: ws_client.py URL CAFILE|- MODE [COUNT]
  receive COUNT  print COUNT text messages, one per line, then close normally
  oversize       send a 20,000-byte text message and print the close code
  wait-close     print the close code the server ends the socket with
"""
import asyncio
import ssl
import sys

import websockets

# Long enough for a heavily loaded machine; only a server that never
# answers runs into it.
PATIENCE = 60


async def main():
    url, cafile, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    context = None
    if url.startswith("wss:"):
        context = ssl.create_default_context(cafile=cafile)
    async with websockets.connect(url, ssl=context, open_timeout=PATIENCE, close_timeout=PATIENCE) as ws:
        if mode == "receive":
            for _ in range(int(sys.argv[4])):
                print(await asyncio.wait_for(ws.recv(), PATIENCE), flush=True)
        elif mode == "oversize":
            await ws.send("x" * 20000)
            try:
                await asyncio.wait_for(ws.recv(), PATIENCE)
            except websockets.exceptions.ConnectionClosed:
                pass
            await ws.wait_closed()
            print(ws.close_code, flush=True)
        elif mode == "wait-close":
            try:
                while True:
                    await asyncio.wait_for(ws.recv(), PATIENCE)
            except websockets.exceptions.ConnectionClosed:
                pass
            print(ws.close_code, flush=True)


asyncio.run(main())
