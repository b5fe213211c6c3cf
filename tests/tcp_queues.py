"""How much of a loopback TCP line an emulator has not yet read, from the
kernel's table of TCP sockets: the tests' way of knowing that an emulated
UART has taken every byte sent to it, without sleeping."""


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
