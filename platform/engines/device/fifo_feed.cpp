#include "platform/engines/device/fifo_feed.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Below PIPE_BUF a write is all or nothing, so the pipe only ever holds whole frames.
constexpr size_t kPieceBytes = 512;

} // namespace

FifoFeed::FifoFeed(int writeFd, int readFd) : writeFd_(writeFd), readFd_(readFd)
{
    fcntl(writeFd_, F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
}

FifoFeed::~FifoFeed()
{
    close(writeFd_);
    close(readFd_);
}

size_t FifoFeed::InPipe() const
{
    int queued = 0;
    return ioctl(writeFd_, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

void FifoFeed::Discard(size_t bytes)
{
    unsigned char sink[4096];
    bytes = bytes / kFrameBytes * kFrameBytes;
    while (bytes > 0) {
        const ssize_t got = read(readFd_, sink, bytes < sizeof sink ? bytes : sizeof sink);
        if (got <= 0) {
            break;
        }
        bytes -= static_cast<size_t>(got);
    }
}

void FifoFeed::Drop(size_t bytes)
{
    head_ += bytes / kFrameBytes * kFrameBytes;
}

bool FifoFeed::Write(const void* bytes, size_t count, bool recorded)
{
    const unsigned char* from = static_cast<const unsigned char*>(bytes);
    held_.insert(held_.end(), from, from + count);
    if (!recorded) {
        // What waits in the pipe and here would only make a coming reader's sound late.
        Discard(SIZE_MAX);
        if (Held() > kIdleKeptBytes) {
            Drop(Held() - kIdleKeptBytes);
        }
        windowWrites_ = 0;
        windowLeast_ = SIZE_MAX;
    }
    while (!broken_ && Held() >= kFrameBytes) {
        const size_t piece = Held() < kPieceBytes ? Held() / kFrameBytes * kFrameBytes : kPieceBytes;
        const ssize_t wrote = write(writeFd_, held_.data() + head_, piece);
        if (wrote > 0) {
            head_ += static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        broken_ = !(wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    if (Held() > kHeldBytes) {
        Drop(Held() - kHeldBytes);
    }
    if (recorded) {
        const size_t inPipe = InPipe();
        windowLeast_ = inPipe < windowLeast_ ? inPipe : windowLeast_;
        if (++windowWrites_ >= kWindowWrites) {
            if (windowLeast_ > kBacklogBytes && Held() == 0) {
                Discard(windowLeast_ - kBacklogBytes / 2);
            }
            windowWrites_ = 0;
            windowLeast_ = SIZE_MAX;
        }
    }
    if (head_ > 0 && head_ * 2 >= held_.size()) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return !broken_;
}
