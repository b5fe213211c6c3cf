// The text stream both machines use (platform/textstream.h), over a fake
// DOS write: what each write is handed, and how much of it a disk takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/textstream.h"
#include "tests/named_case.h"
#include "tests/printable.h"

namespace {

struct FakeDos {
    std::vector<std::string> writes;  // what each write was handed
    size_t room = SIZE_MAX;           // bytes the disk still takes
    std::string stored;
};

FakeDos dos;

uint16_t fake_write(const char *data, uint16_t n)
{
    dos.writes.emplace_back(data, n);
    uint16_t taken = (uint16_t)std::min<size_t>(n, dos.room);
    dos.room -= taken;
    dos.stored.append(data, taken);
    return taken;
}

// Where the stream goes: a file; a device other than the console, which
// can take no more (a printer off line); the console.
enum class Out { File, Device, Console };

class TextStreamTest : public ::testing::Test {
  protected:
    void SetUp() override { dos = FakeDos(); }
    void open(Out out, size_t room = SIZE_MAX)
    {
        s = TextStream();
        s.device = out != Out::File;
        s.console = out == Out::Console;
        dos.room = room;
    }
    void put(const std::string &text)
    {
        for (char c : text)
            text_put<fake_write>(s, c);
    }
    void show() { text_show<fake_write>(s); }
    void flush() { text_flush<fake_write>(s); }
    std::vector<size_t> sizes() const
    {
        std::vector<size_t> v;
        for (const std::string &w : dos.writes)
            v.push_back(w.size());
        return v;
    }
    TextStream s;
};

std::string lines(size_t n)
{
    std::string t;
    for (size_t i = 0; i < n; i++)
        t += (char)(i % 40 == 39 ? '\n' : 'a' + i % 26);
    return t;
}

std::string crlf(const std::string &t)
{
    std::string o;
    for (char c : t) {
        if (c == '\n')
            o += '\r';
        o += c;
    }
    return o;
}

TEST_F(TextStreamTest, LfGoesOutAsCrLfAndCrAndEveryOtherByteAsTheyAre)
{
    open(Out::File);
    std::string all;
    for (int i = 0; i < 256; i++)
        all += (char)i;
    put(all + "\n\r\n");
    flush();
    EXPECT_EQ(printable(dos.stored), printable(crlf(all + "\n\r\n")));
}

TEST_F(TextStreamTest, AFileGetsBlocksOf512TheRestOnlyAtTheFlush)
{
    open(Out::File);
    std::string text = lines(1500);  // 37 LFs: 1537 bytes
    put(text);
    show();  // a key test: a file keeps its block
    EXPECT_EQ(sizes(), (std::vector<size_t>{512, 512, 512}));
    flush();
    EXPECT_EQ(sizes(), (std::vector<size_t>{512, 512, 512, 1}));
    EXPECT_EQ(dos.stored, crlf(text));
}

TEST_F(TextStreamTest, AnLfWhoseCrFillsTheBlockStartsTheNextOne)
{
    open(Out::File);
    put(std::string(511, 'x') + "\n");
    flush();
    EXPECT_EQ(dos.writes, (std::vector<std::string>{std::string(511, 'x') + "\r", "\n"}));
}

// An LF whose CR falls on a block's last bytes: every block still holds
// 512 bytes, in order, and so does every block after it.
class LfNearTheEnd : public TextStreamTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(LfNearTheEnd, EveryBlockStaysWhole)
{
    open(Out::File);
    std::string text = std::string(GetParam(), 'x') + "\n" + std::string(1100, 'y');
    put(text);
    flush();
    std::vector<size_t> written = sizes();
    written.pop_back();  // the rest, at the flush
    EXPECT_EQ(written, std::vector<size_t>(crlf(text).size() / 512, 512));
    EXPECT_EQ(dos.stored, crlf(text));
}

// The CR falls on the block's 510th, 511th, 512th byte.
INSTANTIATE_TEST_SUITE_P(BlockEnd, LfNearTheEnd, ::testing::Values(509, 510, 511),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                             return "cr_on_byte_" + std::to_string(i.param + 1);
                         });

TEST_F(TextStreamTest, ADeviceGetsWhatCollectedAtEachShowAndAFullBlockAtOnce)
{
    for (Out out : {Out::Console, Out::Device}) {
        SCOPED_TRACE(out == Out::Console ? "console" : "device");
        SetUp();
        open(out);
        put("ab\nc");
        EXPECT_TRUE(dos.writes.empty());  // nothing until the key test
        show();
        show();  // nothing waits: no write
        put(std::string(600, 'y'));
        show();
        EXPECT_EQ(sizes(), (std::vector<size_t>{5, 512, 88}));
        EXPECT_EQ(dos.stored, "ab\r\nc" + std::string(600, 'y'));
    }
}

// While the machine's write runs (it takes interrupts, and a signal may
// end the program inside it), the block is still the stream's: whatever
// way out comes then finds the bytes there. It is let go once the write
// has returned.
const TextStream *watched;
std::vector<uint32_t> held_during_write;

uint16_t watching_write(const char *data, uint16_t n)
{
    held_during_write.push_back(watched->used);
    return fake_write(data, n);
}

struct HeldCase : NamedCase {
    Out out;
    size_t sent;
    bool show;  // the program's flush, else the exit's
    std::vector<uint32_t> held;
};

class HeldDuringWrite : public TextStreamTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldDuringWrite, UntilTheWriteReturns)
{
    const HeldCase &c = GetParam();
    open(c.out);
    watched = &s;
    held_during_write.clear();
    for (char ch : std::string(c.sent, 'q'))
        text_put<watching_write>(s, ch);
    if (c.show)
        text_show<watching_write>(s);
    else
        text_flush<watching_write>(s);
    EXPECT_EQ(held_during_write, c.held);
    EXPECT_EQ(s.used, 0u);
    EXPECT_EQ(dos.stored, std::string(c.sent, 'q'));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, HeldDuringWrite,
    ::testing::Values(HeldCase{"file_full_block_then_the_rest_at_exit", Out::File, 700, false, {512, 188}},
                      HeldCase{"console_full_block_then_the_rest_at_a_show", Out::Console, 700, true, {512, 188}},
                      HeldCase{"device_full_block_then_the_rest_at_a_show", Out::Device, 700, true, {512, 188}},
                      HeldCase{"console_rest_at_exit", Out::Console, 30, false, {30}}),
    ::testing::PrintToStringParamName());

// A write that comes back short means a full disk on a file, a device that
// takes no more on any other device: nothing is written again, and every
// byte the file or device did not get is counted. A console that takes less
// is only asked for the next bytes, never for those again, and is never
// counted as full.
struct ShortCase : NamedCase {
    Out out;
    size_t room;
    size_t sent;
    std::vector<size_t> writes;
};

class ShortWrite : public TextStreamTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortWrite, EndsAFileOrADeviceButNotTheConsole)
{
    const ShortCase &c = GetParam();
    open(c.out, c.room);
    std::string text(c.sent, 'z');
    put(text.substr(0, c.sent / 2));
    show();
    put(text.substr(c.sent / 2));
    flush();
    flush();
    EXPECT_EQ(sizes(), c.writes);
    EXPECT_EQ(dos.stored, text.substr(0, std::min(c.room, c.sent)));
    EXPECT_EQ(s.not_written, c.out == Out::Console ? 0 : c.sent - dos.stored.size());
}

INSTANTIATE_TEST_SUITE_P(
    Disk, ShortWrite,
    ::testing::Values(ShortCase{"file_short_in_the_second_block", Out::File, 700, 2000, {512, 512}},
                      ShortCase{"file_filled_exactly_then_the_next_fails", Out::File, 512, 2000, {512, 512}},
                      ShortCase{"file_no_room", Out::File, 0, 2000, {512}},
                      ShortCase{"file_rest_short_at_the_flush", Out::File, 1000, 1100, {512, 512}},
                      // The program's show after the first half: the device
                      // takes 188 of the 488 bytes it is given then.
                      ShortCase{"device_short_at_a_show", Out::Device, 700, 2000, {512, 488}},
                      ShortCase{"device_takes_nothing", Out::Device, 0, 2000, {512}},
                      ShortCase{"console_keeps_being_written", Out::Console, 700, 2000, {512, 488, 512, 488}}),
    ::testing::PrintToStringParamName());

}  // namespace
