// The C run time's descriptors as file handles: their kind from fstat, writes with write(2).
#include "platform/host/files.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/host_handle.h"
#include "platform/host/kernel.h"

namespace {

DescriptorHandle* Descriptor(HANDLE file)
{
    return file == nullptr ? nullptr : dynamic_cast<DescriptorHandle*>(static_cast<HostHandle*>(file));
}

bool IsPipe(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// Linux takes a write of no bytes to a pipe without looking at its other end; the end shows in
// poll(2): POLLERR on a pipe whose read end is closed, POLLHUP on a socket whose peer has gone.
bool ReaderGone(int fd)
{
    pollfd end{fd, POLLOUT, 0};
    return poll(&end, 1, 0) == 1 && (end.revents & (POLLERR | POLLHUP)) != 0;
}

DWORD WriteError(int error)
{
    switch (error) {
    case EPIPE:
        return ERROR_NO_DATA;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOSPC:
        return ERROR_DISK_FULL;
    default:
        return ERROR_WRITE_FAULT;
    }
}

} // namespace

intptr_t _get_osfhandle(int fd)
{
    // One handle object a descriptor, made on first use and kept, as the run time keeps its table.
    // The table is never destroyed, so the handles stay reachable through to the end of the process.
    static std::mutex mutex;
    static auto* const handles = new std::map<int, DescriptorHandle*>();
    if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
        errno = EBADF;
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex);
    DescriptorHandle*& handle = (*handles)[fd];
    if (handle == nullptr) {
        handle = new DescriptorHandle(fd);
    }
    return reinterpret_cast<intptr_t>(static_cast<HostHandle*>(handle));
}

DWORD GetFileType(HANDLE file)
{
    const DescriptorHandle* descriptor = Descriptor(file);
    struct stat status;
    if (descriptor == nullptr || fstat(descriptor->fd, &status) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    SetLastError(ERROR_SUCCESS);
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
        return FILE_TYPE_PIPE;
    }
    if (S_ISCHR(status.st_mode)) {
        return FILE_TYPE_CHAR;
    }
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        return FILE_TYPE_DISK;
    }
    return FILE_TYPE_UNKNOWN;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, OVERLAPPED* overlapped)
{
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    const DescriptorHandle* descriptor = Descriptor(file);
    if (descriptor == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped != nullptr || (buffer == nullptr && bytesToWrite != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (bytesToWrite == 0 && IsPipe(descriptor->fd) && ReaderGone(descriptor->fd)) {
        SetLastError(ERROR_NO_DATA);
        return FALSE;
    }
    const char* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        const ssize_t n = write(descriptor->fd, bytes + done, bytesToWrite - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            SetLastError(WriteError(errno));
            if (bytesWritten != nullptr) {
                *bytesWritten = done;
            }
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = done;
    }
    return TRUE;
}
