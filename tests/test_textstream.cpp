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

// When a file is committed: by the BIOS clock's ticks, once no block has
// gone to the file for TEXT_QUIET_TICKS, and while blocks keep coming,
// TEXT_COMMIT_TICKS after the first of them not yet committed. The machine
// calls text_keep at each flush while the file holds bytes not committed;
// here a flush comes every tick.
uint16_t clock_now;
std::vector<uint16_t> commit_ticks;
TextCommitResult commit_result = TEXT_COMMITTED;

TextCommitResult fake_commit()
{
    commit_ticks.push_back(clock_now);
    return commit_result;
}

struct ScheduleCase : NamedCase {
    uint16_t start;        // the tick count at the first block
    uint16_t block_every;  // ticks between blocks; 0: two blocks at the start, then nothing
    uint16_t ticks;        // how long the run goes on
    std::vector<uint16_t> commits;
};

class CommitSchedule : public TextStreamTest, public ::testing::WithParamInterface<ScheduleCase> {
  protected:
    void SetUp() override
    {
        TextStreamTest::SetUp();
        commit_ticks.clear();
        commit_result = TEXT_COMMITTED;
    }
    // One flush of the program's loop at the tick `now`.
    void keep(uint16_t now)
    {
        clock_now = now;
        show();
        if (s.uncommitted)
            text_keep_at<fake_commit>(s, now);
    }
};

TEST_P(CommitSchedule, CommitsWhenTheFileFallsQuietAndAtLeastOnceAMinute)
{
    const ScheduleCase &c = GetParam();
    open(Out::File);
    for (uint16_t t = 0; t < c.ticks; t++) {
        bool block = c.block_every ? t % c.block_every == 0 : t == 0;
        if (block)
            put(std::string(c.block_every ? 512 : 1024, 'b'));
        keep((uint16_t)(c.start + t));
    }
    std::vector<uint16_t> want;
    for (uint16_t at : c.commits)
        want.push_back((uint16_t)(c.start + at));
    EXPECT_EQ(commit_ticks, want);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, CommitSchedule,
    ::testing::Values(ScheduleCase{"quiet_a_second_after_the_last_block", 0, 0, 200, {18}},
                      ScheduleCase{"quiet_after_each_block_that_comes_more_than_a_second_apart", 0, 19, 100,
                                   {18, 37, 56, 75, 94}},
                      ScheduleCase{"blocks_less_than_a_second_apart_a_minute_after_the_first", 0, 17, 2300,
                                   {1092, 2197}},
                      ScheduleCase{"a_line_that_never_pauses_once_a_minute", 0, 1, 2300, {1092, 2185}},
                      ScheduleCase{"across_the_wrap_of_the_count", 65530, 0, 100, {18}},
                      ScheduleCase{"a_minute_across_the_wrap", 65000, 1, 1200, {1092}}),
    ::testing::PrintToStringParamName());

TEST_F(CommitSchedule, NothingIsCommittedBeforeABlockNorEverADevice)
{
    for (Out out : {Out::File, Out::Device, Out::Console}) {
        open(out);
        put(std::string(out == Out::File ? 511 : 2000, 'c'));
        for (uint16_t t = 0; t < 100; t++)
            keep(t);
        EXPECT_EQ(s.uncommitted, 0u) << (int)out;
    }
    EXPECT_TRUE(commit_ticks.empty());
}

// A commit that fails is a failed write: what the file took since the last
// commit is counted as not written with everything after it, and nothing
// is written or committed again.
TEST_F(CommitSchedule, AFailedCommitCountsWhatItLeftUncommittedAndEndsTheFile)
{
    open(Out::File);
    put(std::string(1100, 'f'));
    for (uint16_t t = 0; t < 20; t++)
        keep(t);
    ASSERT_EQ(commit_ticks, (std::vector<uint16_t>{18}));
    put(std::string(1100, 'g'));  // 1024 of them written: 2048 in the file
    commit_result = TEXT_COMMIT_FAILED;
    for (uint16_t t = 20; t < 60; t++)
        keep(t);
    put(std::string(1000, 'h'));
    for (uint16_t t = 60; t < 100; t++)
        keep(t);
    flush();
    EXPECT_EQ(commit_ticks, (std::vector<uint16_t>{18, 38}));
    EXPECT_EQ(sizes(), (std::vector<size_t>{512, 512, 512, 512}));
    EXPECT_TRUE(s.full);
    EXPECT_EQ(s.not_written, 1024u + 2200 + 1000 - 2048);
}

// A commit that could not be tried (no handle free for the duplicate)
// changes nothing and comes again a quiet second later; a disk that filled
// still gets the commit of what it took.
TEST_F(CommitSchedule, ACommitNotTriedComesAgainAndAFullDiskIsCommitted)
{
    open(Out::File, 700);
    commit_result = TEXT_NOT_NOW;
    put(std::string(600, 'n'));
    for (uint16_t t = 0; t < 40; t++) {
        if (t == 30)
            commit_result = TEXT_COMMITTED;
        keep(t);
    }
    EXPECT_EQ(commit_ticks, (std::vector<uint16_t>{18, 36}));
    put(std::string(600, 'n'));  // the second block comes back short
    for (uint16_t t = 40; t < 100; t++)
        keep(t);
    EXPECT_TRUE(s.full);
    EXPECT_EQ(commit_ticks, (std::vector<uint16_t>{18, 36, 58}));
    EXPECT_EQ(s.uncommitted, 0u);
    flush();
    EXPECT_EQ(s.not_written, 1200u - 700);
}

}  // namespace
