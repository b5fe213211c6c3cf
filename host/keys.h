// The host's key bytes (a terminal in raw mode, or a file or pipe) turned
// into the keys a DOS key service gives, and put into the simulated PC's
// keyboard buffer.
#ifndef HOST_KEYS_H
#define HOST_KEYS_H

namespace host {

// Keys are read from `fd` from now on.
void keys_from(int fd);

// The key descriptor; -1 once its input has ended.
int keys_fd();

// Reads what has come, without waiting (but for the rest of a key's escape
// sequence), and puts it into the machine's keyboard buffer.
void keys_read();

// Whether the key that ends the program (Esc alone, not the first byte of
// a sequence) has been read since keys_from.
bool end_key_typed();

}  // namespace host

#endif
