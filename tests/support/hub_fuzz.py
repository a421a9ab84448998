#!/usr/bin/python3
"""A hostile local client of korl's board hub, for the live protocol fuzz.

  hub_fuzz.py <socket> <seconds> <seed> <ports.json> <folder>

For <seconds> it keeps up to eight connections to the hub socket busy with requests of every
kind, mutated from well-formed ones: wrong types, huge and negative numbers, 70 kB strings, lines
cut short or with a bit flipped, other sessions' numbers, odd board names, recordings in <folder>
or at paths korl must refuse. It borrows and returns the boards' ports, resets them and attaches
with other options, which is what a follower of those boards must be told about. Each connection
says hello, sends a random number of requests, reads what comes back without waiting long and
closes, sometimes without reading at all. A seed replays the same requests. At its end it prints
`requests N connections M`.
"""
import json
import random
import socket
import sys
import threading
import time


def main():
    path, seconds, seed = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    boards = [p["path"] for p in json.load(open(sys.argv[4]))]
    folder = sys.argv[5]
    names = boards + ["", "nope", "/dev/null", "\u202eboard", "x" * 70000]
    sessions = [0, 1, 2, 3, 4, 5, 8, 13, 2**63, 2**64 - 1]
    counts = [0, 0]
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def odd_value(r):
        return r.choice([-1, 2**31, 2**64, -(2**63), 3.5, "x" * 70000, "", [], {}, None, True])

    def request(r):
        kind = r.choice(["hello", "boards", "attach", "detach", "read", "end", "write", "record",
                         "reset", "flash", "borrow", "return", "lease", "release", "holder",
                         "last_boot"])
        board = r.choice(boards) if r.random() < 0.7 else r.choice(names)
        holder = r.choice(["fuzz", "korl flash", "korl desktop", "\x1b[31mred", "y" * 70000])
        body = {}
        if kind == "hello":
            body = {"client": "fuzz", "version": r.choice([5, 4, 2**32])}
        elif kind == "attach":
            body = {"board": board, "options": {
                "baud": r.choice([None, 115200, 9600, 0]),
                "decoding": {"elf": r.choice([None, "/nonexistent.elf", "/proc/self/mem"]),
                             "defmt": r.random() < 0.5, "root": None},
                "record": r.choice([None, f"{folder}/a{r.randrange(3)}.jsonl", "/proc/self/mem"]),
                "reset": r.random() < 0.3}}
        elif kind in ("detach", "end"):
            body = {"session": r.choice(sessions)}
        elif kind == "read":
            body = {"session": r.choice(sessions),
                    "cursor": r.choice([0, 1, r.randrange(100000), 2**63]),
                    "max": r.choice([1, 100, 10**6]), "wait_ms": r.choice([0, 10, 200]),
                    "filter": {"min_level": r.choice([None, "info", "bogus"]),
                               "module": r.choice([None, "app"]),
                               "pattern": r.choice([None, "line", "(", "a{1000}"]),
                               "since_boot": r.random() < 0.5}}
        elif kind == "write":
            body = {"board": board, "hex": r.choice(["0a", "zz", "00" * 100000])}
        elif kind == "record":
            body = {"board": board,
                    "path": r.choice([None, f"{folder}/r{r.randrange(3)}.jsonl", "/proc/self/mem"]),
                    "since": r.choice(["now", "boot", "later"])}
        elif kind in ("reset", "borrow", "lease", "release"):
            body = {"board": board, "holder": holder}
        elif kind == "flash":
            body = {"board": board, "project": f"{folder}/no-project",
                    "options": {"baud": None, "extra": [], "holder": holder}}
        elif kind in ("holder", "last_boot"):
            body = {"board": board}
        message = {"request": kind}
        message.update(body)
        mutation = r.random()
        if mutation < 0.15:
            key = r.choice(list(message))
            if key != "request":
                message[key] = odd_value(r)
        line = json.dumps(message).encode()
        if mutation > 0.92:
            line = line[: r.randrange(len(line))]
        elif mutation > 0.86:
            flipped = bytearray(line)
            flipped[r.randrange(len(flipped))] ^= 1 << r.randrange(8)
            line = bytes(flipped)
        return line + b"\n"

    def worker(number):
        r = random.Random(seed * 1009 + number)
        while time.monotonic() < end:
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(0.5)
                    s.connect(path)
                    s.sendall(b'{"request":"hello","client":"fuzz","version":5}\n')
                    reads = r.random() < 0.8
                    for _ in range(r.randrange(1, 30)):
                        if time.monotonic() >= end:
                            break
                        s.sendall(request(r))
                        with lock:
                            counts[0] += 1
                        if reads:
                            try:
                                s.recv(1 << 20)
                            except socket.timeout:
                                pass
                with lock:
                    counts[1] += 1
            except OSError:
                time.sleep(0.05)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"requests {counts[0]} connections {counts[1]}", flush=True)


if __name__ == "__main__":
    main()
