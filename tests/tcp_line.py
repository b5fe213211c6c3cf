"""What the emulator harnesses share about the loopback TCP connection that
stands for COM1's line: reading what has arrived, and how much of the line
the emulator has not yet read (from the kernel's table of TCP sockets), the
tests' way of knowing that an emulated UART has taken every byte sent to it
without sleeping."""
import select


def receive_waiting(conn, wait):
    """What has arrived on `conn`, waiting up to `wait` seconds for the first
    bytes; empty once the peer has gone."""
    got = b""
    ready = select.select([conn], [], [], wait)[0]
    while ready:
        try:
            chunk = conn.recv(65536)
        except (BlockingIOError, ConnectionResetError):
            break
        if not chunk:
            break
        got += chunk
        ready = select.select([conn], [], [], 0)[0]
    return got


def unread_bytes(listen_port):
    """Bytes that the peer of the connection to or from `listen_port` has
    received but not yet read, plus bytes sent from `listen_port`'s side not
    yet received."""
    waiting = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for row in f:
            fields = row.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if state != "01":  # established
                continue
            tx, rx = (int(n, 16) for n in fields[4].split(":"))
            if int(remote.rsplit(":", 1)[1], 16) == listen_port:
                waiting += rx
            elif int(local.rsplit(":", 1)[1], 16) == listen_port:
                waiting += tx
    return waiting
