// Why the calling thread's latest CreateMemory failed, kept beside the classes' BOOL results so
// that the C interface can say why without changing them. Reasons are moxsm_result values of
// MoxSharedMemoryResult.h. The platform layer supplies the system's error code and its meaning.
#ifndef MOXSM_COMMON_FAILURE_H
#define MOXSM_COMMON_FAILURE_H

namespace moxsm {

struct Failure {
    int nReason;       // a moxsm_result; MOXSM_OK when the latest CreateMemory succeeded
    int nSystemError;  // the system's code when the reason is the system's, else 0
};

void SetLastFailure(int nReason, int nSystemError);
Failure GetLastFailure();

// Reads the calling thread's system error (errno, or GetLastError on Windows) and records it with
// the reason it stands for. Call it right after the failing call, before any clean-up.
void NoteSystemFailure();

// Implemented by each platform layer.
int LastSystemError();
int ReasonOfSystemError(int nSystemError);

}  // namespace moxsm

#endif
