"""The relay of `make dosbox` (dosbox_run.py), with DOSBox's line a socket
pair of the test's: bytes pass both ways between the line and one user
connection at a time on 127.0.0.1, and a user's end, a reset included,
ends that connection only. No DOSBox, no display."""
import os
import socket
import struct
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from dosbox_run import listen, relay  # noqa: E402
import suite  # noqa: E402

TIMEOUT = 10


def receive(sock, n):
    """Exactly n bytes from `sock`, or what came before it closed."""
    got = b""
    while len(got) < n:
        part = sock.recv(n - len(got))
        if not part:
            break
        got += part
    return got


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.line, self.dosbox = socket.socketpair()
        self.dosbox.settimeout(TIMEOUT)
        self.listener = listen(0)
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self.run_relay, daemon=True)
        self.thread.start()

    def run_relay(self):
        try:
            relay(self.line, self.listener, lambda: not self.stop.is_set())
        except Exception as e:  # noqa: BLE001 - the test reports what ended the relay
            self.error = e

    def tearDown(self):
        self.stop.set()
        self.thread.join(TIMEOUT)
        self.listener.close()
        self.line.close()
        self.dosbox.close()

    def connect(self):
        user = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        self.addCleanup(user.close)
        return user

    def assert_carries(self, user, tag):
        """Bytes from the user reach DOSBox's line, and bytes from the line reach the user."""
        user.sendall(b"from " + tag)
        self.assertEqual(receive(self.dosbox, 5 + len(tag)), b"from " + tag)
        self.dosbox.sendall(b"to " + tag)
        self.assertEqual(receive(user, 3 + len(tag)), b"to " + tag)

    def assert_relay_runs(self):
        self.assertIsNone(self.error)
        self.assertTrue(self.thread.is_alive(), "the relay ended")

    def end_with_reset(self, user):
        # Linger on, with no time: close sends RST, not FIN.
        user.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        user.close()

    def test_a_client_that_resets_ends_its_connection_only_and_the_next_is_served(self):
        first = self.connect()
        self.assert_carries(first, b"first")
        self.end_with_reset(first)
        second = self.connect()
        self.assert_carries(second, b"second")
        self.assert_relay_runs()

    def test_a_reset_while_the_line_sends_to_it_loses_those_bytes_only(self):
        first = self.connect()
        self.assert_carries(first, b"first")
        self.end_with_reset(first)
        self.dosbox.sendall(b"x" * 65536)  # for nobody, or for the connection that has gone
        second = self.connect()
        # What the line sent before the second came may reach it in part;
        # the bytes sent after it has come all do.
        second.sendall(b"ping")
        self.assertEqual(receive(self.dosbox, 4), b"ping")
        self.dosbox.sendall(b"end")
        got = b""
        while not got.endswith(b"end"):
            part = second.recv(65536)
            self.assertTrue(part, "the connection closed")
            got += part
        self.assertEqual(got.strip(b"x"), b"end")
        self.assert_relay_runs()

    def test_a_client_that_closes_ends_its_connection_only(self):
        first = self.connect()
        self.assert_carries(first, b"first")
        first.close()
        second = self.connect()
        self.assert_carries(second, b"second")
        self.assert_relay_runs()

    def test_the_relay_ends_when_the_line_closes(self):
        self.dosbox.close()
        self.thread.join(TIMEOUT)
        self.assertFalse(self.thread.is_alive())
        self.assertIsNone(self.error)


if __name__ == "__main__":
    suite.main(RelayTest, lambda: True)
