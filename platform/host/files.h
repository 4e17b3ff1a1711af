// Files as far as the tool uses them: the handle behind a C run time descriptor, its kind, and
// writes through it.
#pragma once

#include <cstdint>

#include "platform/host/win_types.h"

constexpr DWORD FILE_TYPE_UNKNOWN = 0x0000;
constexpr DWORD FILE_TYPE_DISK = 0x0001;
constexpr DWORD FILE_TYPE_CHAR = 0x0002;
constexpr DWORD FILE_TYPE_PIPE = 0x0003;

constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_NO_DATA = 232; // "The pipe is being closed."

struct OVERLAPPED;

// The handle of an open descriptor, the same one every time; -1 (errno EBADF) for one that is not
// open.
intptr_t _get_osfhandle(int fd);

// A pipe (a FIFO or a socket, as Windows counts sockets), a character device (a terminal, /dev/null),
// a disk file, or unknown (also for a handle that is no file, with ERROR_INVALID_HANDLE).
DWORD GetFileType(HANDLE file);

// Writes every byte, blocking; no overlapped writes. A write to a pipe whose reader has gone fails
// with ERROR_NO_DATA, also a write of no bytes, which a pipe that still has its reader takes as
// nothing written.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, OVERLAPPED* overlapped);
