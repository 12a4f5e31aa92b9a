// The board's routes: the page, the JSON views of the region, the stream and the writes, each
// path answering its own method only.
#ifndef MOXSIG_SERVE_BOARD_H
#define MOXSIG_SERVE_BOARD_H

#include <atomic>
#include <string>

#include <httplib.h>

#include "tools/moxsig/common/client.h"
#include "tools/moxsig/common/json.h"
#include "tools/moxsig/common/signal_map.h"
#include "tools/moxsig/serve/changes.h"

namespace moxsig {

// A JSON error body {"error": message} with the status.
void SendError(httplib::Response& res, int status, const std::string& message);

class Board {
public:
    Board(SigClient& client, DWORD period, bool allowSet, std::string token, int maxClients)
        : m_client(client),
          m_period(period),
          m_allowSet(allowSet),
          m_token(std::move(token)),
          m_maxClients(maxClients) {}

    ChangeLog& Log() { return m_log; }
    // The names and descriptions the page shows; the map must outlive the board.
    void SetSignals(const SignalMap& signals) { m_signals = &signals; }
    void Routes(httplib::Server& server);
    // Called after each pulse has ended.
    void PulseEnded() { --m_pendingPulses; }
    int PendingPulses() const { return m_pendingPulses; }

private:
    Json Snapshot(bool withRecent);
    Json Region();
    Json Station();
    void Stream(httplib::Response& res);
    void Write(const httplib::Request& req, httplib::Response& res, bool pulse);

    SigClient& m_client;
    const DWORD m_period;
    const bool m_allowSet;
    const std::string m_token;
    const int m_maxClients;
    const SignalMap* m_signals = nullptr;
    ChangeLog m_log;
    std::atomic<int> m_streams{0};
    std::atomic<int> m_pendingPulses{0};
};

}  // namespace moxsig

#endif
