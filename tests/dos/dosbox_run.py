#!/usr/bin/env python3
"""Starts MONITOR.COM in DOSBox by hand. COM1 is a null-modem in transparent
mode, so that bytes sent to it arrive raw; connect with
`socat - TCP:127.0.0.1:5555` (or --port). Nothing listens beyond this machine:
DOSBox's own null-modem server would listen on every interface, so DOSBox is
the client of a listener of this script's on 127.0.0.1, and the script passes
bytes between it and whoever connects to the port, one connection at a time."""
import argparse
import os
import select
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox import DosBox, NullModemPeer  # noqa: E402


def relay(line, listener, alive):
    """Passes bytes both ways between DOSBox's line and one user connection
    at a time on `listener`, while alive() and the line is open. A user's
    end, however abrupt (a reset included), ends that connection only: the
    next one is served."""
    line.setblocking(True)
    user = None
    while alive():
        watched = [line, user if user else listener]
        ready, _, _ = select.select(watched, [], [], 0.5)
        if listener in ready:
            user, _ = listener.accept()
        if user in ready:
            try:
                data = user.recv(4096)
            except OSError:  # reset by the peer
                data = b""
            if data:
                line.sendall(data)
            else:
                user.close()
                user = None
        if line in ready:
            data = line.recv(4096)
            if not data:
                break
            if user:
                try:
                    user.sendall(data)
                except OSError:  # the user has gone: what it missed is lost, as on a line
                    user.close()
                    user = None
    if user:
        user.close()


def listen(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    return listener


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--interactive", action="store_true", help="wait until DOSBox is closed")
    parser.add_argument("--port", type=int, default=5555)
    parser.add_argument("--cycles", type=int, default=3000)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("DOSBox needs a display: set DISPLAY (or run under xvfb-run and use xdotool)")
    peer = NullModemPeer()
    box = DosBox(["MONITOR.COM"], ["MONITOR.COM"], cycles=args.cycles,
                 serial="nullmodem server:127.0.0.1 port:%d transparent:1" % peer.port,
                 display=os.environ["DISPLAY"])
    try:
        peer.accept()
        print("DOSBox runs MONITOR.COM; send bytes with: socat - TCP:127.0.0.1:%d" % args.port)
        print("press Esc in the DOSBox window to end the monitor")
        listener = listen(args.port)
        try:
            relay(peer.conn, listener, lambda: box.proc.poll() is None)
        finally:
            listener.close()
        box.proc.wait()
    except KeyboardInterrupt:
        pass
    finally:
        box.cleanup()
        peer.close()


if __name__ == "__main__":
    main()
