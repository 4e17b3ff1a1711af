// The thread that feeds a capture device has a deadline every graph cycle: a reader that finds
// nothing gets a hole. On a busy machine an ordinary thread waits tens of milliseconds for a core,
// so the feeding thread asks for a real-time policy (the lowest round-robin priority, below the
// servers' own data threads), as a Windows capture thread registers as an "Audio" task. Where the
// system does not allow it, the thread stays as it was.
#pragma once

// Raises the calling thread; false where the system refused.
bool RaiseFeedingThread();
