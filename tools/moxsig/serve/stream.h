// The board's stream of changes (Server-Sent Events): a snapshot first, then the changes after
// it from the ring, each stream on its own server thread at its own pace. A stream that fell
// behind the ring gets a fresh snapshot; one whose socket stays full is dropped by the server.
#ifndef MOXSIG_SERVE_STREAM_H
#define MOXSIG_SERVE_STREAM_H

#include <functional>

#include <httplib.h>

#include "tools/moxsig/common/json.h"
#include "tools/moxsig/serve/changes.h"

namespace moxsig {

// snapshot() gives the signals with the "seq" of the last change they include; ended() is
// called once the stream is over.
void ServeStream(httplib::Response& res, ChangeLog& log, std::function<Json()> snapshot,
                 std::function<void()> ended);

}  // namespace moxsig

#endif
