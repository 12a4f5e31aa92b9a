// What moxsig bridge keeps in its state folder across its runs: an id of the
// installation (so that default client ids of cloned computers differ) and, per
// memory type and topic prefix, the state it last knew the broker to hold (the
// base of the merge at its next start).
#ifndef MOXSIG_BRIDGE_STATE_H
#define MOXSIG_BRIDGE_STATE_H

#include <string>

#include "tools/moxsig/bridge/sync.h"

namespace moxsig {

// Creates the folder and, the first time, its installation id (16 hex digits,
// random); the id, or "" with why.
std::string InstallationId(const std::string &dir, std::string &why);

// The state file of a topic prefix ("line1/control") and the name prefix of
// this computer's regions (MOXSM_NAME_PREFIX, "" when unset).
std::string StateFilePath(const std::string &dir, const std::string &prefix,
                          const std::string &namePrefix);

enum class Loaded { Ok, Missing, Corrupt };
Loaded LoadState(const std::string &path, SavedState &st, std::string &why);
bool SaveState(const std::string &path, const SavedState &st, std::string &why);

}  // namespace moxsig

#endif
