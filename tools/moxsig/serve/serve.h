// moxsig serve: a live board of one memory type's 320 signals in the browser, with a small JSON
// API and a stream of changes (Server-Sent Events). Built when cpp-httplib is found on Linux
// (MOXSIG_HAVE_SERVE); MOXSIG_SERVE_COMMAND is its row of moxsig's command table, empty
// otherwise.
#ifndef MOXSIG_SERVE_SERVE_H
#define MOXSIG_SERVE_SERVE_H

namespace moxsig {

int CmdServe(int argc, char** argv);

}  // namespace moxsig

#if defined(MOXSIG_HAVE_SERVE)
#define MOXSIG_SERVE_COMMAND                                                                    \
    {"serve", moxsig::CmdServe,                                                                 \
     "moxsig serve TYPE [--listen HOST:PORT] [--period MS] [--allow-set [--token-file FILE]]\n" \
     "                  [--max-clients N] [--signals FILE] [--create --data-size N]",           \
     "Serves a live board of the region's 320 signals at http://HOST:PORT/ (default\n"          \
     "127.0.0.1:8080; port 0 picks a free one, printed at start): the grid with bit\n"          \
     "numbers and the names of --signals FILE, the station (host and name prefix), the\n"       \
     "last changes, a timeline of picked signals, the region's state and the first data\n"      \
     "bytes. JSON API: GET /api/signals, /api/region, /api/station, /api/events\n"              \
     "(Server-Sent Events). With --allow-set, POST /api/set and /api/pulse change\n"            \
     "signals of this memory type; they need the header \"Authorization: Bearer TOKEN\",\n"     \
     "TOKEN printed once at start or read from --token-file. At most --max-clients\n"           \
     "streams (default 64). Runs until Ctrl-C or SIGTERM. See docs/board.md.\n"},
#else
#define MOXSIG_SERVE_COMMAND
#endif

#endif
