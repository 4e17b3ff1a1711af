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
        windowGiven_ = 0;
        windowTaken_ = 0;
    }
    while (!broken_ && Held() >= kFrameBytes) {
        const size_t piece = Held() < kPieceBytes ? Held() / kFrameBytes * kFrameBytes : kPieceBytes;
        const ssize_t wrote = write(writeFd_, held_.data() + head_, piece);
        if (wrote > 0) {
            head_ += static_cast<size_t>(wrote);
            windowTaken_ += static_cast<size_t>(wrote);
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
        // What waits here counts as well: after a stall that filled the pipe, a source that reads a
        // cycle's worth a cycle would otherwise keep the pipe full and all that is held behind it.
        // A source that has stopped reading is not one: what it finds on its return is late, not lost.
        const size_t backlog = InPipe() + Held();
        windowLeast_ = backlog < windowLeast_ ? backlog : windowLeast_;
        windowGiven_ += count;
        if (++windowWrites_ >= kWindowWrites) {
            if (windowLeast_ > kBacklogBytes && windowTaken_ * 2 >= windowGiven_) {
                // The oldest go: those in the pipe first, then the oldest held.
                const size_t excess = (windowLeast_ - kBacklogBytes / 2) / kFrameBytes * kFrameBytes;
                const size_t inPipe = InPipe();
                const size_t fromPipe = excess < inPipe ? excess : inPipe;
                Discard(fromPipe);
                Drop(excess - fromPipe < Held() ? excess - fromPipe : Held());
            }
            windowWrites_ = 0;
            windowLeast_ = SIZE_MAX;
            windowGiven_ = 0;
            windowTaken_ = 0;
        }
    }
    if (head_ > 0 && head_ * 2 >= held_.size()) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return !broken_;
}
