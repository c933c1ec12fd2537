#!/usr/bin/python3
"""The live senders' reference: the same frames sent by Python's websockets to the bench's loopback peer.

As a Python program would do it: an audio thread hands each block to the event loop, and a sender
coroutine makes the frame and sends it.

  ws_reference.py latency URL pcm|audio-json  a block for each line on standard input; on its end, the
                                               monotonic time (ns) each block was handed over, a line each
  ws_reference.py paced URL SECONDS            a 3,200-byte slice every 100 ms as an audio message; prints
                                               "<CPU ms> <context switches>" of the process per second of audio
"""

import asyncio
import base64
import resource
import sys
import threading
import time

import websockets

PCM_BLOCK = b"\xe8\x03" * 320  # 320 samples of 1000, little-endian
SLICE = b"\x01" * 3200


def audio_message(piece):
    return '{"realtime_input":{"audio":{"data":"' + base64.b64encode(piece).decode() + '","mimeType":"audio/pcm;rate=16000"}}}'


def usage():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime) * 1000.0, r.ru_nvcsw + r.ru_nivcsw


async def send_all(url, kind, feed):
    """Sends what `feed` hands over until it hands None."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    async with websockets.connect(url, compression=None) as ws:
        threading.Thread(target=feed, args=(lambda block: loop.call_soon_threadsafe(queue.put_nowait, block),), daemon=True).start()
        while (block := await queue.get()) is not None:
            await ws.send(block if kind == "pcm" else audio_message(block))


def latency(url, kind):
    handed = []

    def feed(hand):
        block = PCM_BLOCK if kind == "pcm" else SLICE
        for _ in sys.stdin:
            handed.append(time.monotonic_ns())
            hand(block)
        hand(None)

    asyncio.run(send_all(url, kind, feed))
    sys.stdout.write("".join(f"{t}\n" for t in handed))


def paced(url, seconds):
    measured = {}

    def feed(hand):
        time.sleep(0.2)  # the connection settles
        before = usage()
        next_at = time.monotonic()
        for _ in range(seconds * 10):
            next_at += 0.1
            time.sleep(max(0.0, next_at - time.monotonic()))
            hand(SLICE)
        time.sleep(0.05)  # the last slice goes out
        after = usage()
        measured["cpu"] = (after[0] - before[0]) / seconds
        measured["switches"] = (after[1] - before[1]) / seconds
        hand(None)

    asyncio.run(send_all(url, "audio-json", feed))
    print(f"{measured['cpu']:.3f} {measured['switches']:.1f}")


if __name__ == "__main__":
    if sys.argv[1] == "latency":
        latency(sys.argv[2], sys.argv[3])
    else:
        paced(sys.argv[2], int(sys.argv[3]))
