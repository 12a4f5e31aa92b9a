// For tests: how many releases that moxsm_close handed to the C interface's closer thread (a
// close from inside a callback) have not finished. Once it reads 0, all that they did happened
// before the read.
#ifndef MOXSM_PENDING_CLOSES_H
#define MOXSM_PENDING_CLOSES_H

namespace moxsm {
int PendingCloses();
}  // namespace moxsm

#endif
