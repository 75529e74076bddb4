#!/usr/bin/python3
"""Resource figures of the running program (by hand, not part of CTest).

    TAPEWATCH_BIN=... WS_TEST_SERVER=... measure.py [idle_seconds]

- idle CPU: the program with the 500 ms tick and a server that sends nothing
  after its status message, over `idle_seconds` (default 60);
- memory: peak RSS with 1,000 kept rows after 100,000 alerts, and the resident
  size after the first and the second 50,000 (no growth once the table is
  full);
- time from start to the first frame.
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as e2e  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def start(cwd, server, interval=500, max_alerts=1000):
    with open(os.path.join(cwd, "tapewatch.toml"), "w") as f:
        f.write(f"[agent]\n[display]\nupdate_interval_ms = {interval}\nmax_alerts = {max_alerts}\n"
                "display_lines = 5\naudio_alerts = false\n")
    p = e2e.Program(["--websocket-url", server.url()], cwd, keep_screen=1 << 16)
    assert p.screen.wait_for(b"ALERTS"), p.err.text()
    return p


def main():
    idle_seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    with tempfile.TemporaryDirectory() as cwd:
        # Idle CPU and the first frame.
        server = e2e.Server(lines=['{"type":"Status","data":{"connected":true}}'])
        p = start(cwd, server)
        first_frame = time.monotonic() - p.started
        time.sleep(1.0)
        c0, t0 = cpu_seconds(p.proc.pid), time.monotonic()
        time.sleep(idle_seconds)
        c1, t1 = cpu_seconds(p.proc.pid), time.monotonic()
        idle = 100.0 * (c1 - c0) / (t1 - t0)
        p.press(b"q")
        assert p.wait_exit() == 0
        p.close()
        server.stop()

        # Memory with a full table.
        alert = e2e.alert_message("MEMT")
        server = e2e.Server(lines=[f"!flood 50000 {alert}", "!sleep 4000", "!ping half",
                                   f"!flood 50000 {alert}", "!sleep 4000", "!ping full"])
        p = start(cwd, server)
        assert server.events.wait_for(b"pong half", 120), server.events.text()[-500:]
        time.sleep(3.0)
        rss_half = status_kib(p.proc.pid, "VmRSS")
        assert server.events.wait_for(b"pong full", 120), server.events.text()[-500:]
        time.sleep(3.0)
        rss_full = status_kib(p.proc.pid, "VmRSS")
        peak = status_kib(p.proc.pid, "VmHWM")
        p.press(b"q")
        assert p.wait_exit() == 0
        p.close()
        server.stop()

    print(f"first frame after start: {first_frame * 1000:.0f} ms")
    print(f"idle CPU over {idle_seconds:.0f} s, 500 ms tick: {idle:.3f}% of one core")
    print(f"RSS after 50,000 alerts: {rss_half / 1024:.1f} MiB; after 100,000: "
          f"{rss_full / 1024:.1f} MiB; peak: {peak / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
