#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""
The mount's memory over time, run by hand (not in ctest): tarnic-vfs mount
in front, READERS threads that open, read and close its capture files
without pause, and the daemon's resident memory once a minute. With
--screens N the tree has N capture files (all test cards) and the readers
spread over them. At the end the mount is taken down; the daemon's log is
shown when it says more than the mount's own lines (a sanitizer build
prints its leak report there).

  bench/mount_soak.py --vfs BUILD/bin/tarnic-vfs [--minutes 10] [--readers 64]
                      [--screens N] [--ram BYTES] [--service BUILD/bin/tarnic-capture]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

FRAME = 640 * 480 * 4


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--vfs", required=True, help="the tarnic-vfs program")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--readers", type=int, default=64)
    parser.add_argument("--screens", type=int, default=1)
    parser.add_argument("--every", type=float, default=60, help="seconds between samples")
    parser.add_argument("--ram", default="256M", help="the mount's RAM budget (room for every reader)")
    parser.add_argument("--service", help="serve through this tarnic-capture (64 sessions) "
                        "rather than the embedded service (16)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="mount-soak-")
    point = os.path.join(work, "mnt")
    os.mkdir(point)
    options = ["--ram", args.ram]
    if args.screens > 1:
        names = [f"s{k}" for k in range(args.screens)]
        config = "<vfs><dir name=\"dev\">" + "".join(
            f"<capture name=\"{n}\" label=\"{n}\"/>" for n in names) + "</dir></vfs>"
        policy = os.path.join(work, "policy.xml")
        with open(policy, "w") as out:
            out.write("<policy>\n  <rule label_prefix=\"s\" source=\"pattern\"/>\n</policy>\n")
        options += ["--config", config]
        files = [os.path.join(point, "dev", n) for n in names]
    else:
        policy = None
        files = [os.path.join(point, "dev", "capture")]

    service = None
    if args.service:
        socket = os.path.join(work, "run", "capture.sock")
        service = subprocess.Popen([args.service, "--socket", socket, "--max-sessions", "64",
                                    *(["--policy", policy] if policy else [])],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(socket):
                break
            time.sleep(0.1)
        options += ["--capture-socket", socket]
    elif policy:
        options += ["--policy", policy]

    log = open(os.path.join(work, "host.log"), "w+")
    daemon = subprocess.Popen([args.vfs, *options, "mount", "-f", point], stdout=log, stderr=log)
    for _ in range(200):
        if os.path.ismount(point):
            break
        time.sleep(0.1)
    else:
        sys.exit("mount_soak: no mount at " + point)

    stop = threading.Event()
    counts = [0] * args.readers
    failures = [0] * args.readers

    def reader(r):
        path = files[r % len(files)]
        while not stop.is_set():
            try:
                fd = os.open(path, os.O_RDONLY)
                try:
                    # whole frames and heads of frames, so closes come at every point
                    size = FRAME if r % 2 else 4096
                    if len(os.pread(fd, size, 0)) != size:
                        failures[r] += 1
                finally:
                    os.close(fd)
                counts[r] += 1
            except OSError:
                failures[r] += 1
                time.sleep(0.05)

    threads = [threading.Thread(target=reader, args=(r,)) for r in range(args.readers)]
    for thread in threads:
        thread.start()

    print(f"minute  RSS MiB  threads  opens  failed   (pid {daemon.pid}, load {os.getloadavg()[0]:.1f})")
    started = time.monotonic()
    samples = []
    while True:
        left = started + args.minutes * 60 - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(args.every, left))
        if daemon.poll() is not None:
            print("mount_soak: the daemon ended", file=sys.stderr)
            break
        mib = resident_kib(daemon.pid) / 1024
        samples.append(mib)
        print(f"{(time.monotonic() - started) / 60:6.1f}  {mib:7.1f}  {threads_of(daemon.pid):7d}"
              f"  {sum(counts):5d}  {sum(failures):6d}", flush=True)

    stop.set()
    for thread in threads:
        thread.join()
    subprocess.run(["fusermount3", "-u", point], check=False)
    daemon.wait(timeout=120)
    if service:
        service.terminate()
        service.wait(timeout=30)
    if len(samples) > 1:
        print(f"after the first sample: {min(samples[1:]):.1f} to {max(samples[1:]):.1f} MiB"
              f" (spread {max(samples[1:]) - min(samples[1:]):.1f}); load {os.getloadavg()[0]:.1f}")
    log.seek(0)
    text = log.read()
    print(f"daemon exit {daemon.returncode}; log {os.path.join(work, 'host.log')}")
    if "Sanitizer" in text:
        print(text[-4000:])


if __name__ == "__main__":
    main()
