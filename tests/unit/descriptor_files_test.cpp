// The stand-in layer's file handles over descriptors, as the sample stream asks them whether its
// reader is still there: the kind of each descriptor, and what a write of no bytes says (Linux
// itself takes one on any pipe, so the layer must look at the other end).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// A descriptor to write to, and its other end (or -1) for the case to close or fill.
struct Ends {
    int write = -1;
    int other = -1;
};

Ends Pipe()
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    return {ends[1], ends[0]};
}

Ends SocketPair()
{
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    return {ends[0], ends[1]};
}

Ends DiskFile()
{
    char path[] = "/tmp/harkwire-descriptor-XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    return {fd, -1};
}

Ends NullDevice()
{
    return {open("/dev/null", O_WRONLY), -1};
}

void CloseOther(Ends& ends)
{
    close(ends.other);
    ends.other = -1;
}

// Fills a pipe until it takes no more, its reader still there.
void Fill(Ends& ends)
{
    fcntl(ends.write, F_SETFL, O_NONBLOCK);
    const std::string block(65536, 'x');
    while (write(ends.write, block.data(), block.size()) > 0) {
    }
    fcntl(ends.write, F_SETFL, 0);
}

struct DescriptorCase {
    const char* name;
    std::function<Ends()> make;
    std::function<void(Ends&)> then; // what happens to the other end before the write
    DWORD type;
    bool zeroWriteSucceeds;
    bool readerSeesNothing = false; // a reader is there and must find no byte from the write
};

class DescriptorHandles : public testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorHandles, KindAndWriteOfNothing)
{
    const DescriptorCase& c = GetParam();
    Ends ends = c.make();
    ASSERT_GE(ends.write, 0);
    if (c.then) c.then(ends);
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(ends.write));
    ASSERT_NE(reinterpret_cast<intptr_t>(file), -1);
    EXPECT_EQ(reinterpret_cast<intptr_t>(file), _get_osfhandle(ends.write)) << "one handle per descriptor";
    EXPECT_EQ(GetFileType(file), c.type);
    DWORD written = 99;
    SetLastError(0);
    const BOOL ok = WriteFile(file, "", 0, &written, nullptr);
    EXPECT_EQ(ok != FALSE, c.zeroWriteSucceeds);
    EXPECT_EQ(GetLastError(), c.zeroWriteSucceeds ? 0u : ERROR_NO_DATA);
    EXPECT_EQ(written, 0u);
    // Nothing reached a reader that is still there.
    if (c.readerSeesNothing) {
        fcntl(ends.other, F_SETFL, O_NONBLOCK);
        char byte;
        EXPECT_EQ(read(ends.other, &byte, 1), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    close(ends.write);
    if (ends.other >= 0) close(ends.other);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DescriptorHandles,
    testing::Values(DescriptorCase{"PipeWithItsReader", Pipe, nullptr, FILE_TYPE_PIPE, true, true},
                    DescriptorCase{"PipeWhoseReaderClosed", Pipe, CloseOther, FILE_TYPE_PIPE, false},
                    // Full, the pipe still has its reader: the write of nothing must neither block
                    // nor fail.
                    DescriptorCase{"FullPipe", Pipe, Fill, FILE_TYPE_PIPE, true},
                    DescriptorCase{"SocketWithItsPeer", SocketPair, nullptr, FILE_TYPE_PIPE, true, true},
                    DescriptorCase{"SocketWhosePeerClosed", SocketPair, CloseOther, FILE_TYPE_PIPE, false},
                    DescriptorCase{"DiskFile", DiskFile, nullptr, FILE_TYPE_DISK, true},
                    DescriptorCase{"NullDevice", NullDevice, nullptr, FILE_TYPE_CHAR, true}),
    [](const testing::TestParamInfo<DescriptorCase>& info) { return std::string(info.param.name); });

TEST(DescriptorHandlesWrite, BytesArriveWholeAndAGoneReaderFailsTheWrite)
{
    std::signal(SIGPIPE, SIG_IGN); // as the tool's start-up has it
    Ends ends = Pipe();
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(ends.write));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    char got[4] = {};
    EXPECT_EQ(read(ends.other, got, 3), 3);
    EXPECT_STREQ(got, "abc");
    CloseOther(ends);
    EXPECT_FALSE(WriteFile(file, "abc", 3, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    EXPECT_EQ(written, 0u);
    close(ends.write);
}

TEST(DescriptorHandlesWrite, NoHandleForADescriptorThatIsNotOpen)
{
    const int fd = open("/dev/null", O_WRONLY);
    close(fd);
    errno = 0;
    EXPECT_EQ(_get_osfhandle(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(_get_osfhandle(-1), -1);
}

} // namespace
