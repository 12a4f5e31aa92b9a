# moxsig: nlohmann's header-only JSON library, for its JSON output and the board's request
# bodies (also in the Windows cross build of moxsig.exe).
need /usr/include/nlohmann/json.hpp nlohmann-json3-dev
