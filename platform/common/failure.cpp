// The per-thread record of the latest CreateMemory failure.
#include "platform/common/failure.h"

namespace moxsm {
namespace {
thread_local Failure t_LastFailure = {0, 0};
}

void SetLastFailure(int nReason, int nSystemError) {
    t_LastFailure.nReason = nReason;
    t_LastFailure.nSystemError = nSystemError;
}

Failure GetLastFailure() { return t_LastFailure; }

void NoteSystemFailure() {
    int nError = LastSystemError();
    SetLastFailure(ReasonOfSystemError(nError), nError);
}

}  // namespace moxsm
