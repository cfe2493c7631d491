"""An independent WebRTC peer acting as the phone, for the interop test.

Offers the two data channels and a receive-only video transceiver on
127.0.0.1 only (no ICE servers), prints the offer as one JSON line, reads
the host's answer as one JSON line, then decodes frames of the host's track
and prints what it saw as one JSON line.
"""
import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

# Gather on loopback only: the test must not touch any other interface.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

WANTED_FRAMES = int(sys.argv[1]) if len(sys.argv) > 1 else 10
# Long enough for a heavily loaded machine; only a peer that hangs hits it.
PATIENCE = 60


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pongs = asyncio.get_event_loop().create_future()
    control = pc.createDataChannel("control-v1")
    pc.createDataChannel("pointer-v1")

    @control.on("open")
    def on_open():
        control.send(b"\x01")

    @control.on("message")
    def on_message(message):
        if not pongs.done():
            pongs.set_result(message)

    pc.addTransceiver("video", direction="recvonly")
    tracks = asyncio.get_event_loop().create_future()

    @pc.on("track")
    def on_track(track):
        if track.kind == "video" and not tracks.done():
            tracks.set_result(track)

    await pc.setLocalDescription(await pc.createOffer())
    print(json.dumps({"sdp": pc.localDescription.sdp, "type": "offer"}), flush=True)

    line = await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)
    answer = json.loads(line)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))

    track = await asyncio.wait_for(tracks, PATIENCE)
    size = None
    for _ in range(WANTED_FRAMES):
        frame = await asyncio.wait_for(track.recv(), PATIENCE)
        size = [frame.width, frame.height]
    pong = await asyncio.wait_for(pongs, PATIENCE)
    print(json.dumps({"frames": WANTED_FRAMES, "size": size, "pong": list(pong)}), flush=True)
    await pc.close()


asyncio.run(main())
