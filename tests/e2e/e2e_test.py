#!/usr/bin/python3
"""End-to-end tests of the tapewatch binary.

The program runs with standard input and output on a pseudo-terminal of its
own (its controlling terminal) and standard error on a pipe, against the
WebSocket test server on a free loopback port. Standard library only.

    TAPEWATCH_BIN=... WS_TEST_SERVER=... QUIC_TEST_SERVER=... MAKE_TEST_CA=... \
        e2e_test.py [TestCase.test_name ...]
"""
import fcntl
import json
import os
import pty
import select
import shlex
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest

TAPEWATCH = os.environ.get("TAPEWATCH_BIN", "build/app/src/tapewatch")
SERVER = os.environ.get("WS_TEST_SERVER", "build/tests/ws/ws_test_server")
QUIC_SERVER = os.environ.get("QUIC_TEST_SERVER", "build/tests/quic/quic_test_server")
MAKE_TEST_CA = os.environ.get("MAKE_TEST_CA", "tests/ws/make_test_ca.sh")
LOG = "/tmp/tapewatch.log"
STOP_LINE = b"\nTapewatch stopped\n"
WAIT = 15.0  # generous: CI machines may have 2 cores

# Variables the command line reads; the tests start without them.
OWN_VARIABLES = ["QUILLCAST_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL",
                 "QUIC_URL", "NO_COLOR"]

CONFIG = """[agent]
[display]
update_interval_ms = {interval}
display_lines = 5
audio_alerts = false
"""


def alert_message(symbol, tier="A"):
    return json.dumps({"type": "Alert", "data": {
        "timestamp": "2024-03-15T14:30:00+00:00", "symbol": symbol, "alert_type": "hod_break",
        "alert_type_code": "H", "alert_type_display": "HOD Break", "price": 187.25,
        "move_amount": 0.35, "move_percent": 1.85, "volume": 1250000, "volume_display": "1.2M",
        "volume_ratio": 3.4, "tier": tier, "tier_display": tier, "details": "Break #2",
        "recommendation": "TAKE", "confidence_score": 0.82, "reasoning": ["Clean break"]}})


def news_message(symbol):
    return json.dumps({"type": "NewsContext", "data": {
        "symbol": symbol, "timestamp": "2024-03-15T14:29:00+00:00", "has_breaking_news": True,
        "articles": [{"provider": "wire", "article_id": "a1", "headline": "Big news",
                      "article_time": "2024-03-15T14:28:00+00:00", "matched_keywords": []}],
        "lookback_minutes": 30, "keywords": ["MERGER"], "news_sentiment": 0.6}})


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in OWN_VARIABLES}
    env["TERM"] = "xterm"
    env.update(extra)
    return env


def log_size():
    try:
        return os.path.getsize(LOG)
    except OSError:
        return 0


def log_since(offset):
    try:
        with open(LOG, "rb") as f:
            f.seek(offset)
            return f.read()
    except OSError:
        return b""


class Reader(threading.Thread):
    """Collects everything a descriptor yields until its end."""

    def __init__(self, fd, keep=None):
        super().__init__(daemon=True)
        self.fd = fd
        self.keep = keep  # keep only the last `keep` bytes (None: all)
        self.total = 0
        self.data = bytearray()
        self.lock = threading.Condition()
        self.start()

    def run(self):
        while True:
            try:
                r, _, _ = select.select([self.fd], [], [], 0.1)
                if not r:
                    continue
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            with self.lock:
                if not chunk:
                    self.lock.notify_all()
                    return
                self.total += len(chunk)
                self.data += chunk
                if self.keep is not None and len(self.data) > self.keep:
                    del self.data[:len(self.data) - self.keep]
                self.lock.notify_all()

    def wait_for(self, needle, timeout=WAIT, count=1):
        deadline = time.monotonic() + timeout
        with self.lock:
            while self.data.count(needle) < count:
                left = deadline - time.monotonic()
                if left <= 0 or not self.is_alive():
                    return self.data.count(needle) >= count
                self.lock.wait(left)
            return True

    def text(self):
        with self.lock:
            return bytes(self.data)


class Server:
    """The WebSocket test server on a free port, playing a script or the demo."""

    def __init__(self, lines=None, demo_interval_ms=None, base_args=None):
        args = list(base_args or [SERVER])
        self.script = None
        if lines is not None:
            self.script = tempfile.NamedTemporaryFile("w", suffix=".script", delete=False)
            self.script.write("\n".join(lines) + "\n")
            self.script.close()
            args += ["--script", self.script.name]
        else:
            args += ["--demo", "--interval-ms", str(demo_interval_ms or 100)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())
        self.events = Reader(self.proc.stderr.fileno())

    def url(self):
        return f"ws://127.0.0.1:{self.port}/api/ws/alerts"

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        if self.script:
            os.unlink(self.script.name)


class QuicServer(Server):
    """The QUIC test server, with a certificate of a per-run test CA."""

    def __init__(self, ca_dir, lines=None, demo_interval_ms=None, extra=()):
        super().__init__(lines, demo_interval_ms,
                         [QUIC_SERVER, "--cert", os.path.join(ca_dir, "server.pem"),
                          "--key", os.path.join(ca_dir, "server.key"), *extra])

    def url(self):
        return f"quic://127.0.0.1:{self.port}"


def _take_terminal():
    # Runs in the child after setsid: the pseudo-terminal on standard input
    # becomes its controlling terminal.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Program:
    """tapewatch on a pseudo-terminal; standard error on a pipe."""

    # `wrap` prefixes the command; it must end by exec-ing the program, so that
    # the program keeps the process, its session and its terminal.
    def __init__(self, args, cwd, env=None, keep_screen=None, wrap=()):
        self.master, self.slave = pty.openpty()
        self.mode_before = termios.tcgetattr(self.slave)
        self.started = time.monotonic()
        self.proc = subprocess.Popen([*wrap, TAPEWATCH, *args], cwd=cwd, env=env or clean_env(),
                                     stdin=self.slave, stdout=self.slave, stderr=subprocess.PIPE,
                                     start_new_session=True, preexec_fn=_take_terminal)
        self.screen = Reader(self.master, keep_screen)
        self.err = Reader(self.proc.stderr.fileno())

    def press(self, keys):
        os.write(self.master, keys)

    def raw_mode_on(self):
        return termios.tcgetattr(self.slave)[3] & termios.ICANON == 0

    def wait_raw(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.raw_mode_on():
                return True
            time.sleep(0.02)
        return False

    def wait_exit(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def mode_restored(self):
        return termios.tcgetattr(self.slave) == self.mode_before

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.join(2)
        os.close(self.slave)
        self.screen.join(2)
        os.close(self.master)


def run_plain(args, cwd, env=None):
    """Runs tapewatch without a terminal; returns (status, stdout, stderr)."""
    p = subprocess.run([TAPEWATCH] + args, cwd=cwd, env=env or clean_env(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=WAIT, start_new_session=True)
    return p.returncode, p.stdout, p.stderr


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.cwd = self.dir.name
        self.write_config()
        self.servers = []
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.close()
        for s in self.servers:
            s.stop()
        self.dir.cleanup()

    def write_config(self, interval=200, name="tapewatch.toml"):
        with open(os.path.join(self.cwd, name), "w") as f:
            f.write(CONFIG.format(interval=interval))

    def server(self, **kw):
        s = Server(**kw)
        self.servers.append(s)
        return s

    def program(self, args, env=None, wrap=()):
        p = Program(args, self.cwd, env, wrap=wrap)
        self.programs.append(p)
        return p

    def running_table(self, server, extra=()):
        p = self.program(["--websocket-url", server.url()] + list(extra))
        self.assertTrue(p.wait_raw(), p.err.text())
        self.assertTrue(p.screen.wait_for(b"ALERTS"), p.screen.text()[-2000:])
        return p

    def assert_clean_stop(self, p):
        self.assertEqual(p.wait_exit(), 0, p.err.text()[-2000:])
        self.assertTrue(p.err.wait_for(STOP_LINE, 2))
        self.assertTrue(p.err.text().endswith(STOP_LINE), p.err.text()[-200:])
        self.assertTrue(p.mode_restored(), "terminal mode not restored")
        self.assertNotIn(b"Tapewatch stopped", p.screen.text())


class Keys(Base):
    def test_quit_keys_stop_cleanly(self):
        quit_keys = {"q": b"q", "Q": b"Q", "Esc": b"\x1b", "Ctrl-C": b"\x03", "Alt-q": b"\x1bq"}
        for name, key in quit_keys.items():
            with self.subTest(key=name):
                server = self.server(demo_interval_ms=50)
                log_start = log_size()
                p = self.running_table(server)
                self.assertTrue(p.screen.wait_for(b"AAPL", WAIT), "no alert row on screen")
                p.press(key)
                self.assert_clean_stop(p)
                # A typed Ctrl-C is a key in raw mode, not the interrupt signal.
                self.assertNotIn(b" Shutdown signal received\n", log_since(log_start))

    def test_other_keys_are_ignored(self):
        server = self.server(demo_interval_ms=200)
        p = self.running_table(server)
        for key in [b"x", b"c", b"C", b"\r", b"\x1b[A", b"\x1bOP", b"\x04", b"\x1a", b"\x1c",
                    b"\x1b[113;1:3u"]:
            p.press(key)
        time.sleep(0.8)
        self.assertIsNone(p.proc.poll(), p.err.text()[-500:])
        # The table goes on redrawing after them.
        frames = p.screen.text().count(b"ALERTS")
        self.assertTrue(p.screen.wait_for(b"ALERTS", WAIT, frames + 2))
        p.press(b"q")
        self.assert_clean_stop(p)


class Signals(Base):
    def test_interrupt_from_outside_stops_through_the_shutdown_sequence(self):
        server = self.server(demo_interval_ms=100)
        log_start = log_size()
        p = self.running_table(server)
        p.proc.send_signal(signal.SIGINT)
        time.sleep(0.05)
        if p.proc.poll() is None:
            p.proc.send_signal(signal.SIGINT)  # later interrupts change nothing
        self.assert_clean_stop(p)
        self.assertIn(b" Shutdown signal received\n", log_since(log_start))

    def test_interrupts_until_the_process_has_exited_change_nothing(self):
        # After the first interrupt, more keep coming through the shutdown
        # sequence and the teardown after the stop line, until the exit.
        server = self.server(demo_interval_ms=100)
        p = self.running_table(server)
        p.proc.send_signal(signal.SIGINT)
        deadline = time.monotonic() + WAIT
        sent = 0
        while p.proc.poll() is None and time.monotonic() < deadline:
            p.proc.send_signal(signal.SIGINT)  # does nothing once the process is reaped
            sent += 1
            time.sleep(0.0002)
        self.assertGreater(sent, 0)
        self.assert_clean_stop(p)

    def test_fatal_signals_give_the_terminal_back_and_end_the_process(self):
        # Each ends the process by its default action, with the terminal's
        # mode from before the start (line editing, echo, output processing).
        server = self.server(demo_interval_ms=100)
        for sig in [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE]:
            with self.subTest(signal=sig.name):
                p = self.running_table(server)
                p.proc.send_signal(sig)
                self.assertEqual(p.wait_exit(), -sig, p.err.text()[-500:])
                mode = termios.tcgetattr(p.slave)
                self.assertTrue(mode[3] & termios.ICANON and mode[3] & termios.ECHO)
                self.assertTrue(mode[1] & termios.OPOST)
                self.assertTrue(p.mode_restored(), "terminal mode not restored")
                self.assertNotIn(b"Tapewatch stopped", p.err.text())

    def test_a_hangup_ignored_by_the_caller_stays_ignored(self):
        # As under nohup: the ignored disposition is inherited and kept, and
        # the program still stops cleanly afterwards.
        server = self.server(demo_interval_ms=100)
        previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)
        try:
            p = self.running_table(server)
        finally:
            signal.signal(signal.SIGHUP, previous)
        p.proc.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        self.assertIsNone(p.proc.poll(), p.err.text()[-500:])
        p.press(b"q")
        self.assert_clean_stop(p)


class Feed(Base):
    def test_rows_and_news_reach_the_screen(self):
        server = self.server(lines=[alert_message("ZZTOP"), "!sleep 300", news_message("ZZTOP")])
        p = self.running_table(server)
        self.assertTrue(p.screen.wait_for(b"ZZTOP"))
        self.assertTrue(p.screen.wait_for(b"MERGER"), p.screen.text()[-3000:])
        p.press(b"q")
        self.assert_clean_stop(p)

    def test_server_closing_the_connection_is_retried(self):
        server = self.server(lines=[alert_message("FIRST"), "!sleep 200", "!close 1000 bye"])
        p = self.running_table(server)
        self.assertTrue(p.screen.wait_for(b"FIRST"))
        # The feed waits 5 seconds and connects again; the program goes on.
        self.assertTrue(server.events.wait_for(b"connect\n", 5 + WAIT, count=2),
                        server.events.text())
        self.assertIsNone(p.proc.poll())
        p.press(b"q")
        self.assert_clean_stop(p)

    def test_time_to_first_frame(self):
        server = self.server(demo_interval_ms=1000)
        p = self.program(["--websocket-url", server.url()])
        self.assertTrue(p.screen.wait_for(b"ALERTS"))
        first_frame = time.monotonic() - p.started
        print(f"\nfirst frame after {first_frame * 1000:.0f} ms", flush=True)
        self.assertLess(first_frame, 5.0)
        p.press(b"q")
        self.assert_clean_stop(p)


class Quic(Base):
    def setUp(self):
        super().setUp()
        self.ca = os.path.join(self.cwd, "ca")
        subprocess.run(["sh", MAKE_TEST_CA, self.ca], check=True)

    def test_quic_feed_end_to_end(self):
        server = QuicServer(self.ca, lines=[alert_message("QZTOP"), "!sleep 300",
                                            news_message("QZTOP"), "!ping"])
        self.servers.append(server)
        log_start = log_size()
        p = self.program(["--protocol", "quic", "--quic-url", server.url(), "--api-key", "k\"1"],
                         clean_env(SSL_CERT_FILE=os.path.join(self.ca, "ca.pem")))
        self.assertTrue(p.wait_raw(), p.err.text())
        banner = f"Connection: QUIC ({server.url()}) (with auth)\n".encode()
        self.assertTrue(p.err.wait_for(banner), p.err.text())
        self.assertTrue(p.screen.wait_for(b"QZTOP"), p.screen.text()[-3000:])
        self.assertTrue(p.screen.wait_for(b"MERGER"), p.screen.text()[-3000:])
        self.assertTrue(server.events.wait_for(b'control {"action":"pong"}\n'),
                        server.events.text())
        self.assertIn(b'auth {"action":"auth","api_key":"k\\"1"}\n', server.events.text())
        p.press(b"q")
        self.assert_clean_stop(p)
        self.assertTrue(server.events.wait_for(b"close 0 shutdown\n"), server.events.text())
        log = log_since(log_start)
        self.assertIn(f" Using QUIC consumer ({server.url()})\n".encode(), log)
        self.assertIn(f" QUIC alerts: connected to 127.0.0.1:{server.port}\n".encode(), log)
        self.assertIn(b" QUIC alerts: authenticated\n", log)
        self.assertIn(b" QUIC alerts: shutdown signal\n", log)

    def test_untrusted_server_is_retried_until_quit(self):
        server = QuicServer(self.ca, lines=[alert_message("NEVER")])
        self.servers.append(server)
        log_start = log_size()
        p = self.program(["--protocol", "quic", "--quic-url", server.url()])  # no test CA
        self.assertTrue(p.wait_raw(), p.err.text())
        self.assertTrue(p.screen.wait_for(b"ALERTS"))
        time.sleep(0.5)
        p.press(b"q")
        self.assert_clean_stop(p)
        self.assertNotIn(b"NEVER", p.screen.text())
        self.assertIn(b" QUIC alert error: TLS handshake failed: ", log_since(log_start))


class StartupErrors(Base):
    def test_missing_config_file(self):
        os.unlink(os.path.join(self.cwd, "tapewatch.toml"))
        log_start = log_size()
        status, out, err = run_plain([], self.cwd)
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"Error: Failed to load config from tapewatch.toml\n"
                              b"\n"
                              b"Caused by:\n"
                              b"    0: Failed to read config: tapewatch.toml\n"
                              b"    1: No such file or directory (os error 2)\n")
        self.assertEqual(log_since(log_start), b"")

    def test_usage_errors(self):
        for args in (["--bogus"], ["extra"], ["--lines", "x"], ["--lines", "-1"], ["--config"],
                     ["-c", "a.toml", "-c", "b.toml"]):
            with self.subTest(args=args):
                status, out, err = run_plain(args, self.cwd)
                self.assertEqual(status, 2, err)
                self.assertEqual(out, b"")
                self.assertTrue(err.startswith(b"error: "), err)

    def test_help_and_version(self):
        for args in (["-h"], ["--help"], ["-V"], ["--version"]):
            with self.subTest(args=args):
                status, out, err = run_plain(args, self.cwd)
                self.assertEqual(status, 0)
                self.assertEqual(err, b"")
                self.assertNotEqual(out, b"")
        self.assertEqual(run_plain(["--version"], self.cwd)[1], b"tapewatch 0.9.73 (d32ed6dc)\n")

    def test_render_period_of_zero_is_refused_before_raw_mode(self):
        self.write_config(interval=0)
        p = self.program(["--websocket-url", "ws://127.0.0.1:9/x"])
        self.assertEqual(p.wait_exit(), 1)
        self.assertTrue(p.err.wait_for(b"update_interval_ms", 2), p.err.text())
        self.assertTrue(p.err.text().startswith(b"Error: "))
        self.assertTrue(p.mode_restored())

    def test_without_a_terminal_raw_mode_fails(self):
        status, out, err = run_plain(["--websocket-url", "ws://127.0.0.1:9/x"], self.cwd)
        self.assertEqual(status, 1)
        self.assertIn(b"Starting Tapewatch\n", err)
        self.assertIn(b"Error: Failed to enable raw mode\n\nCaused by:\n    ", err)
        self.assertIn(b"(os error ", err)


class TransportAndBanner(Base):
    def test_upper_case_quic_is_not_quic(self):
        # With a WebSocket URL: the WebSocket feed.
        server = self.server(demo_interval_ms=200)
        p = self.running_table(server, ["--protocol", "QUIC"])
        # Standard error is read by a thread of its own: wait for it.
        self.assertTrue(p.err.wait_for(f"Connection: WebSocket ({server.url()})\n".encode()),
                        p.err.text())
        p.press(b"q")
        self.assert_clean_stop(p)
        # Without one: RabbitMQ, here with no broker URL at all.
        status, out, err = run_plain([], self.cwd, clean_env(PROTOCOL="QUIC"))
        self.assertEqual(status, 1)
        self.assertIn(b"Connection: RabbitMQ ()\n", err)
        self.assertIn(b"Error: Failed to create alert consumer\n\nCaused by:\n"
                      b"    0: Failed to create RabbitMQ pool\n"
                      b"    1: RabbitMQ error: Failed to connect: ", err)

    def test_lower_case_quic_wins_over_a_websocket_url(self):
        status, out, err = run_plain(["--protocol", "quic", "--websocket-url", "ws://h/x",
                                      "--quic-url", "quic://127.0.0.1:4433"], self.cwd)
        self.assertEqual(status, 1)
        self.assertIn(b"Connection: QUIC (quic://127.0.0.1:4433)\n", err)
        self.assertIn(b"Error: Failed to enable raw mode\n", err)

    def test_banner_hides_the_api_key(self):
        server = self.server(demo_interval_ms=200)
        log_start = log_size()
        p = self.running_table(server, ["--api-key", "SECRETKEY123"])
        self.assertTrue(
            p.err.wait_for(f"Connection: WebSocket ({server.url()} (with auth))\n".encode()),
            p.err.text())
        p.press(b"q")
        self.assert_clean_stop(p)
        self.assertNotIn(b"SECRETKEY123", p.err.text() + p.screen.text())
        self.assertNotIn(b"SECRETKEY123", log_since(log_start))
        # The key still reaches the server in the URL.
        self.assertIn(b"api_key=SECRETKEY123", server.events.text())

    def test_banner_masks_a_password(self):
        status, out, err = run_plain(
            ["--rabbitmq-url", "amqp://guest:hunter2@127.0.0.1:1/%2f?heartbeat=5"], self.cwd)
        self.assertEqual(status, 1)
        self.assertIn(b"Connection: RabbitMQ (amqp://guest:", err)
        self.assertIn(b"@127.0.0.1:1/%2f)\n", err)
        self.assertNotIn(b"hunter2", err)
        self.assertNotIn(b"heartbeat", err)


BROKER_DIR = os.environ.get("TAPEWATCH_BROKER_DIR", "")
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "fixtures",
                       "evaluated_alert.json")
EXCHANGE = "quillcast.alerts.evaluated"


def broker_port(directory=BROKER_DIR, key="AMQP_PORT"):
    with open(os.path.join(directory, "env")) as f:
        values = dict(line.strip().split("=", 1) for line in f if "=" in line)
    return int(values[key])


def evaluated_alert(symbol):
    with open(FIXTURE) as f:
        return f.read().replace('"NVDA"', json.dumps(symbol), 1)


class RabbitMQ(Base):
    """The default transport against the private test broker (vhost "e2e")."""

    def setUp(self):
        super().setUp()
        if not BROKER_DIR:
            self.skipTest("no test broker (TAPEWATCH_BROKER_DIR)")
        self.url = f"amqp://guest:guest@127.0.0.1:{broker_port()}/e2e"

    def write_broker_config(self, exchange=EXCHANGE):
        with open(os.path.join(self.cwd, "tapewatch.toml"), "a") as f:
            f.write(f'[rabbitmq]\nurl = "{self.url}"\nalerts_exchange = "{exchange}"\n'
                    f'prefetch_count = 10\n')

    def publish(self, body):
        subprocess.run(["amqp-publish", "--url", self.url, "-e", EXCHANGE, "-b", body],
                       check=True, timeout=WAIT)

    def test_alerts_reach_the_table(self):
        self.write_broker_config()
        log_start = log_size()
        p = self.program([], clean_env(NO_COLOR="1"))
        self.assertTrue(p.wait_raw(), p.err.text())
        self.assertTrue(p.screen.wait_for(b"ALERTS"), p.screen.text()[-2000:])
        queue = f"{EXCHANGE}.tapewatch-terminal"
        deadline = time.monotonic() + WAIT
        while (f"Connected to RabbitMQ, consuming from {queue}".encode() not in log_since(log_start)
               and time.monotonic() < deadline):
            time.sleep(0.05)
        self.publish(evaluated_alert("ZZRMQ"))
        self.publish("not an alert")
        self.publish(evaluated_alert("ZZNEXT"))
        self.assertTrue(p.screen.wait_for(b"ZZNEXT"), p.screen.text()[-3000:])
        self.assertIn(b"ZZRMQ", p.screen.text())
        p.press(b"q")
        self.assert_clean_stop(p)
        shown = self.url.replace("guest:guest@", "guest:***@")
        self.assertIn(f"Connection: RabbitMQ ({shown})\n".encode(), p.err.text())
        log = log_since(log_start)
        self.assertIn(b" Consumer created for queue: tapewatch-terminal\n", log)
        self.assertIn(b" ERROR Failed to parse evaluated alert: ", log)
        self.assertIn(b" INFO Shutdown signal received\n", log)
        self.assertNotIn(b"guest:guest", log)

    def test_queue_setup_failure_ends_with_status_1_after_the_stop_line(self):
        self.write_broker_config(exchange="quillcast.unlisted")
        log_start = log_size()
        p = self.program([], clean_env(NO_COLOR="1"))
        self.assertEqual(p.wait_exit(), 1, p.err.text()[-2000:])
        self.assertTrue(p.mode_restored())
        err = p.err.text()
        stop = err.find(STOP_LINE)
        self.assertGreater(stop, 0, err)
        self.assertTrue(err[stop + len(STOP_LINE):].startswith(
            b"Error: Failed to setup fanout consumer queue\n\nCaused by:\n"
            b"    RabbitMQ error: Unknown exchange 'quillcast.unlisted'. "), err[stop:])
        self.assertIn(b" ERROR Failed to setup fanout consumer queue: RabbitMQ error: Unknown "
                      b"exchange 'quillcast.unlisted'.", log_since(log_start))


STALL_BROKER_DIR = os.environ.get("TAPEWATCH_STALL_BROKER_DIR", "")
BROKER_SCRIPT = os.environ.get("TAPEWATCH_BROKER_SCRIPT", "")


def broker_ctl(directory, *args):
    subprocess.run(["sh", BROKER_SCRIPT, *args[:1], directory, *args[1:]], check=True,
                   timeout=60, stdout=subprocess.DEVNULL)


class SilentListener:
    """Accepts TCP connections and never answers."""

    def __init__(self, address=("127.0.0.1", 0)):
        self.sock = socket.socket()
        self.sock.bind(address)
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self.peers = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.peers.append(conn)
            self.accepted.set()

    def stop(self):
        self.sock.close()
        for c in self.peers:
            c.close()


NAME_SERVER = "127.83.0.1"  # resolv.conf names no port: an address of its own
BLACK_HOLE = "127.83.0.2"
SILENT_HOST = "127.83.0.3"
BROKER_NAME = "broker.tapewatch.test"


class PrivateResolver:
    """Name lookup of the test's own for a program run in a mount namespace:
    hosts, resolv.conf and nsswitch.conf (files, then DNS) of a folder mounted
    over the system's. The one name server takes queries and never answers, so
    a name that is not in the hosts file blocks a lookup for 2 x 5 s."""

    def __init__(self, directory, names=""):
        self.dir = directory
        self.set_hosts(names)
        for name, text in (("resolv.conf", f"nameserver {NAME_SERVER}\n"
                                           "options timeout:5 attempts:2\n"),
                           ("nsswitch.conf", "hosts: files dns\n")):
            with open(os.path.join(directory, name), "w") as f:
                f.write(text)
        mounts = " && ".join(
            f"mount --bind {shlex.quote(os.path.join(directory, name))} /etc/{name}"
            for name in ("hosts", "resolv.conf", "nsswitch.conf"))
        self.wrap = ["unshare", "--mount", "sh", "-c", f'{mounts} && exec "$@"', "sh"]
        self.server = None

    def usable(self):
        try:
            made = subprocess.run(self.wrap + ["true"], capture_output=True, timeout=WAIT)
        except OSError:
            return False
        return made.returncode == 0

    def serve(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.server.bind((NAME_SERVER, 53))  # never read: glibc does not fall back to TCP

    def set_hosts(self, names, localhost=True):
        # In place: the mount holds on to the file, not to its name.
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write(("127.0.0.1 localhost\n" if localhost else "") + names)

    def queried(self, timeout=WAIT):
        return bool(select.select([self.server], [], [], timeout)[0])

    def close(self):
        if self.server:
            self.server.close()


class BlackHole:
    """A listener whose accept queue is full and never drained: the kernel
    drops every further SYN, so a connection attempt hangs until it gives up."""

    def __init__(self, address):
        self.sock = socket.socket()
        self.sock.bind(address)
        self.sock.listen(0)  # room for one connection, taken by the filler
        self.filler = socket.create_connection(address, 1)

    def close(self):
        self.filler.close()
        self.sock.close()


class Stalls(Base):
    """Quitting while the peer has stopped answering: the stop line comes
    within the feed's stop timeout and the process ends soon after."""

    def wait_log(self, start, needle, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while needle not in log_since(start):
            if time.monotonic() > deadline:
                self.fail(f"not in the log: {needle!r}")
            time.sleep(0.05)

    def quit_and_time(self, p, name):
        pressed = time.monotonic()
        p.press(b"q")
        stopped = p.err.wait_for(STOP_LINE, 5)
        stop_after = time.monotonic() - pressed
        status = p.wait_exit(10)
        exit_after = time.monotonic() - pressed
        print(f"\n{name}: stop line after {stop_after:.2f} s, exit after {exit_after:.2f} s",
              flush=True)
        self.assertTrue(stopped, p.err.text()[-500:])
        self.assertLess(stop_after, 2.5)
        self.assertEqual(status, 0, p.err.text()[-2000:])
        self.assertLess(exit_after, 3.0)
        self.assertTrue(p.mode_restored(), "terminal mode not restored")

    def broker_program(self, host="127.0.0.1", wrap=(), tls=False):
        if not STALL_BROKER_DIR:
            self.skipTest("no test broker (TAPEWATCH_STALL_BROKER_DIR)")
        scheme, port = ("amqps", "AMQPS_PORT") if tls else ("amqp", "AMQP_PORT")
        url = f"{scheme}://guest:guest@{host}:{broker_port(STALL_BROKER_DIR, port)}/e2e"
        with open(os.path.join(self.cwd, "tapewatch.toml"), "a") as f:
            f.write(f'[rabbitmq]\nurl = "{url}"\n')
        log_start = log_size()
        env = clean_env(NO_COLOR="1", SSL_CERT_FILE=os.path.join(STALL_BROKER_DIR, "ca", "ca.pem"))
        p = self.program([], env, wrap)
        self.assertTrue(p.wait_raw(), p.err.text())
        self.wait_log(log_start, b"Connected to RabbitMQ, consuming from ")
        return p, log_start

    def paused_broker(self):
        broker_ctl(STALL_BROKER_DIR, "pause")
        self.addCleanup(broker_ctl, STALL_BROKER_DIR, "resume")

    def stall_broker_while_consuming(self):
        p, _ = self.broker_program()
        self.paused_broker()
        return p

    def stall_broker_while_resubscribing(self):
        p, log_start = self.broker_program()
        broker_ctl(STALL_BROKER_DIR, "ctl", "delete_queue", "-p", "e2e",
                   f"{EXCHANGE}.tapewatch-terminal")
        self.wait_log(log_start, b" WARN Consumer stream ended")
        self.paused_broker()
        time.sleep(5.5)  # the retry wait is over: the feed waits on the broker
        return p

    def private_resolver(self, names=""):
        resolver = PrivateResolver(self.cwd, names)
        if not resolver.usable():
            self.skipTest("no private mount namespace (needs root and unshare)")
        resolver.serve()
        self.addCleanup(resolver.close)
        return resolver

    def stall_broker_reconnect(self, black_hole):
        # Connected by name; then the name leads to a black hole or to no
        # address at all, and the broker drops the connection.
        resolver = self.private_resolver(f"127.0.0.1 {BROKER_NAME}\n")
        p, log_start = self.broker_program(BROKER_NAME, resolver.wrap)
        if black_hole:
            hole = BlackHole((BLACK_HOLE, broker_port(STALL_BROKER_DIR)))
            self.addCleanup(hole.close)
            resolver.set_hosts(f"{BLACK_HOLE} {BROKER_NAME}\n")
        else:
            resolver.set_hosts("")
        broker_ctl(STALL_BROKER_DIR, "ctl", "close_all_connections", "-p", "e2e", "test")
        # The retry wait is over: the next attempt is stuck in the connect or
        # in the lookup.
        self.wait_log(log_start, b" RabbitMQ connection is dead, attempting to reconnect...",
                      5 + WAIT)
        if not black_hole:
            self.assertTrue(resolver.queried(), "no lookup of the broker's name")
        time.sleep(0.2)
        return p

    def stall_broker_tls_handshake(self):
        # Over TLS the broker library connects and makes the handshake in one
        # call that nothing interrupts: the name the certificate carries
        # (localhost) comes to lead to a listener that never answers.
        resolver = self.private_resolver()
        p, log_start = self.broker_program("localhost", resolver.wrap, tls=True)
        listener = SilentListener((SILENT_HOST, broker_port(STALL_BROKER_DIR, "AMQPS_PORT")))
        self.addCleanup(listener.stop)
        resolver.set_hosts(f"{SILENT_HOST} localhost\n", localhost=False)
        broker_ctl(STALL_BROKER_DIR, "ctl", "close_all_connections", "-p", "e2e", "test")
        self.assertTrue(listener.accepted.wait(5 + WAIT), "no reconnect to the silent listener")
        time.sleep(0.2)
        return p

    def stall_name_lookup(self, args):
        resolver = self.private_resolver()
        p = self.program(args, wrap=resolver.wrap)
        self.assertTrue(p.wait_raw(), p.err.text())
        self.assertTrue(resolver.queried(), "no lookup of the feed's host")
        time.sleep(0.2)
        return p

    def stall_websocket_handshake(self):
        listener = SilentListener()
        self.addCleanup(listener.stop)
        p = self.program(["--websocket-url", f"ws://127.0.0.1:{listener.port}/api/ws/alerts"])
        self.assertTrue(p.wait_raw(), p.err.text())
        self.assertTrue(listener.accepted.wait(WAIT))
        time.sleep(0.2)
        return p

    def stall_quic_auth_reply(self):
        ca = os.path.join(self.cwd, "ca")
        subprocess.run(["sh", MAKE_TEST_CA, ca], check=True, stdout=subprocess.DEVNULL)
        server = QuicServer(ca, lines=[alert_message("NEVER")], extra=["--no-auth-reply"])
        self.servers.append(server)
        p = self.program(["--protocol", "quic", "--quic-url", server.url(), "--api-key", "k"],
                         clean_env(SSL_CERT_FILE=os.path.join(ca, "ca.pem")))
        self.assertTrue(p.wait_raw(), p.err.text())
        self.assertTrue(server.events.wait_for(b"auth "), server.events.text())
        time.sleep(0.2)
        return p

    def test_quit_with_a_stalled_peer(self):
        cases = {
            "paused broker while consuming": self.stall_broker_while_consuming,
            "paused broker during re-subscription": self.stall_broker_while_resubscribing,
            "silent WebSocket listener": self.stall_websocket_handshake,
            "QUIC server that never replies to auth": self.stall_quic_auth_reply,
            "RabbitMQ reconnect to a black-holed address":
                lambda: self.stall_broker_reconnect(black_hole=True),
            "RabbitMQ reconnect while DNS never answers":
                lambda: self.stall_broker_reconnect(black_hole=False),
            "amqps reconnect to a listener that never answers the handshake":
                self.stall_broker_tls_handshake,
            "WebSocket connect while DNS never answers":
                lambda: self.stall_name_lookup(["--websocket-url", "ws://never.tapewatch.test/x"]),
            "QUIC connect while DNS never answers":
                lambda: self.stall_name_lookup(["--protocol", "quic",
                                                "--quic-url", "quic://never.tapewatch.test:4433"]),
        }
        for name, stall in cases.items():
            with self.subTest(peer=name):
                try:
                    self.write_config()
                    p = stall()
                    self.quit_and_time(p, name)
                finally:
                    self.doCleanups()  # a paused broker or a bound address must not outlive the row


if __name__ == "__main__":
    unittest.main(verbosity=2)
