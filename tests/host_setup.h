// What a host-binary test sets up around the monitor it runs
// (tests/host_child.h), and reads back:
//
//   Device com1;                         // a pty: the test holds the far end
//   TempFile file("out");                // for a run whose standard output is A_FILE
//   Child c = start_on(com1, A_FILE, file);
//   ASSERT_TRUE(com1.wait_opened());     // the driver has programmed the port
//   ASSERT_TRUE(com1.deliver("x\n"));    // read, and out of the ring
//
// TempFile and TempDir are removed however the test ends.
#ifndef TESTS_HOST_SETUP_H
#define TESTS_HOST_SETUP_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "tests/host_child.h"

// A serial device for COM1: a pty pair of the test's, whose master is the
// far end of the line. The test keeps no descriptor of the device itself
// (a program that has it open keeps the monitor off it): its settings are
// read and given through the master, which a pty's termios calls pass on
// to the slave. The master does not block.
struct Device {
    int master = -1;
    int slave = -1;  // -1 once set up; a test may open it for a moment
    std::string path;

    Device();
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    // The driver has programmed the port: the speed is the monitor's.
    bool wait_opened(int ms = 5000) const;
    // The device's exclusive mode (exclusive(path)).
    int exclusive() const;
    // The process that has the device open (the monitor), or -1.
    pid_t reader() const;
    // Sends `bytes` and returns once the monitor (taking no keys meanwhile)
    // has read as many more and has gone idle: what it read has come
    // through the simulated line and out of the ring.
    bool deliver(const std::string &bytes, int ms = 5000) const;
    // What the monitor has sent on the line.
    std::string sent() const;
};

// A terminal's exclusive mode, read back through a moment's open of
// `path`: root's open passes the mode by, another user's is refused by it,
// which says as much. -1 when neither tells.
int exclusive(const std::string &path);

// A file of the test's own under /tmp, holding `content`.
struct TempFile {
    char path[32];
    bool made;
    explicit TempFile(const char *stem, const std::string &content = "");
    ~TempFile();
};

// A scratch folder under /tmp of `mode`, removed with all it holds.
struct TempDir {
    std::string path;
    explicit TempDir(mode_t mode = 0700);
    ~TempDir();
};

// The whole of a file; empty when it cannot be read.
std::string file_content(const char *path);

// Whether `path` (a link, say COM1's) is there within 5 s.
bool wait_exists(const std::string &path);

// `n` printable bytes, which differ with `seed`.
std::string printable_pattern(size_t n, int seed);

// What the monitor writes first to standard output: the cursor hidden,
// then its two messages.
extern const std::string HEADER;

// For a run's standard output: the TempFile given to start_on.
extern const char *const A_FILE;

// A run with COM1 the test's device and standard output `out` (A_FILE:
// `file`; null: the terminal), as `how` says otherwise.
Child start_on(const Device &com1, const char *out = nullptr, const TempFile *file = nullptr, Start how = {});

#endif
