// moxsig bridge's state folder; see state.h.
#include "tools/moxsig/bridge/state.h"

#include <fstream>
#include <random>
#include <sstream>

#include "tools/moxsig/common/os.h"

namespace moxsig {
namespace {

// Stores the bridge's installation id and its saved merge states as small files in one folder. The
// id is read back if well formed and otherwise made anew; states pass through FormatState and
// ParseState, which define their content. InstallationId creates the folder, so it should come
// before the first SaveState.
bool ReadWhole(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// "line1/control" becomes "line1_2fcontrol". The underscore is itself escaped, as "_5f", so an
// escape cannot be confused with plain text.
std::string FileName(const std::string &s) {
    std::string out;
    for (char c : s) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (plain) {
            out += c;
        } else {
            // Any other byte as _XX: two prefixes never share a file.
            static const char hex[] = "0123456789abcdef";
            out += '_';
            out += hex[static_cast<unsigned char>(c) >> 4];
            out += hex[static_cast<unsigned char>(c) & 15];
        }
    }
    return out;
}

}  // namespace

std::string InstallationId(const std::string &dir, std::string &why) {
    if (!os::MakeFolder(dir, why)) return "";
    const std::string path = dir + "/installation-id";
    std::string text;
    if (ReadWhole(path, text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A damaged or hand-edited id is not an error: it falls through and is replaced by a new
        // one.
        if (text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string::npos)
            return text;
    }
    std::random_device rd;
    const unsigned long long v = (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    char id[17];
    snprintf(id, sizeof id, "%016llx", v);
    // An id that could not be stored is not handed out, since the next run would come up with
    // another one.
    if (!os::WriteFileAtomically(path, std::string(id) + "\n", why)) return "";
    return id;
}

std::string StateFilePath(const std::string &dir, const std::string &prefix,
                          const std::string &namePrefix) {
    return dir + "/" + (namePrefix.empty() ? "" : FileName(namePrefix) + "@") + FileName(prefix) +
           ".state";
}

Loaded LoadState(const std::string &path, SavedState &st, std::string &why) {
    std::string text;
    // A file that cannot be opened for whatever reason counts as Missing, and why is left alone.
    if (!ReadWhole(path, text)) return Loaded::Missing;
    return ParseState(text, st, why) ? Loaded::Ok : Loaded::Corrupt;
}

bool SaveState(const std::string &path, const SavedState &st, std::string &why) {
    return os::WriteFileAtomically(path, FormatState(st), why);
}

}  // namespace moxsig
