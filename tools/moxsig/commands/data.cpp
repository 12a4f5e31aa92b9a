// moxsig read and write: the data area from the command line, as hex or raw bytes. Every range
// is checked against the region's data area before a byte moves.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "tools/moxsig/commands/commands.h"
#include "tools/moxsig/common/client.h"

namespace moxsig {
namespace {

// OFFSET and LENGTH within a data area of `size` bytes; UsageError past its end.
void CheckRange(uint64_t offset, uint64_t length, uint64_t size) {
    // Testing the offset first keeps size - offset from wrapping, and comparing against that
    // difference avoids offset + length, which could overflow. With size 64, offset 60 and length
    // 8 fail since 8 > 4, while offset 64 with length 0 passes as an empty range at the end.
    if (offset > size || length > size - offset)
        throw UsageError{"bytes " + std::to_string(offset) + ".." +
                         std::to_string(offset + length) + " are past the end of the " +
                         std::to_string(size) + "-byte data area"};
}

// Separators go first, so "0x01 ff" becomes "0x01ff", then "01ff", then the bytes 1 and 255.
std::vector<uint8_t> ParseHex(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':' && c != '_') digits += c;
    // Only one prefix at the very front is dropped; an x anywhere later reaches value() and is
    // refused there.
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.erase(0, 2);
    const auto value = [&](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw UsageError{"'" + text + "' is not hex bytes (for example 01ff or \"01 ff\")"};
    };
    // The even count is what makes digits[i + 1] valid in the loop below. A bare "0x" is empty by
    // now and is refused too.
    if (digits.empty() || digits.size() % 2)
        throw UsageError{"'" + text + "' is not whole hex bytes (for example 01ff)"};
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(value(digits[i]) * 16 + value(digits[i + 1])));
    return bytes;
}

}  // namespace

int CmdRead(int argc, char** argv) {
    Syntax syntax = Syntax{{"TYPE"}, {}, {"--raw"}} + OpenSyntax();
    syntax.optionalNames = {"OFFSET", "LENGTH"};
    Args args = Parse("read", argc, argv, syntax);
    ParseType(args.positional[0]);
    // A missing OFFSET reads from the start of the data area.
    const uint64_t offset =
        args.positional.size() > 1 ? ParseNumber("OFFSET", args.positional[1], 0, kMaxDataSize) : 0;
    const bool haveLength = args.positional.size() > 2;
    const uint64_t asked =
        haveLength ? ParseNumber("LENGTH", args.positional[2], 0, kMaxDataSize) : 0;
    auto client = OpenClient(args);
    if (!client) return kExitFailure;
    const uint64_t size = client->DataSize();
    // Without LENGTH the read runs to the end of the area. An OFFSET past the end gives 0 here
    // instead of a wrapped difference, and CheckRange then refuses it for the offset itself.
    const uint64_t length = haveLength ? asked : (offset <= size ? size - offset : 0);
    CheckRange(offset, length, size);
    const unsigned char* data =
        static_cast<const unsigned char*>(client->GetMemoryData(0)) + offset;
    bool ok = true;
    if (args.Has("--raw")) {
        ok = fwrite(data, 1, length, stdout) == length;
    } else {
        // Each row starts 16 bytes after the last one and is labelled with its place in the data
        // area, not in the output: reading from offset 8 labels the rows 00000008, 00000018 and so
        // on.
        for (uint64_t i = 0; i < length && ok; i += 16) {
            std::string line;
            char hex[4];
            for (uint64_t k = i; k < length && k < i + 16; ++k) {
                snprintf(hex, sizeof hex, "%02x", data[k]);
                line += (k == i ? "" : " ") + std::string(hex);
            }
            ok = printf("%08llx  %s\n", static_cast<unsigned long long>(offset + i),
                        line.c_str()) >= 0;
        }
    }
    // stdout is buffered, so a full disk or a closed pipe may only show at the flush; without it a
    // cut-off dump could still return success.
    return fflush(stdout) == 0 && ok ? kExitOk : kExitFailure;
}

int CmdWrite(int argc, char** argv) {
    Syntax syntax = Syntax{{"TYPE", "OFFSET"}, {"--file"}, {}} + OpenSyntax();
    syntax.optionalNames = {"HEX"};
    Args args = Parse("write", argc, argv, syntax);
    const int type = ParseType(args.positional[0]);
    const uint64_t offset = ParseNumber("OFFSET", args.positional[1], 0, kMaxDataSize);
    const bool haveHex = args.positional.size() > 2;
    // The two sides are equal when both sources are given or when neither is, so one test refuses
    // both cases.
    if (haveHex == args.Has("--file"))
        throw UsageError{"give the bytes as HEX or --file F, one of them"};
    std::vector<uint8_t> bytes;
    if (haveHex) {
        bytes = ParseHex(args.positional[2]);
    } else {
        // The file is read whole before the region is opened, so an unreadable file ends the
        // command with no region opened.
        std::ifstream in(args.Value("--file"), std::ios::binary);
        if (!in) throw UsageError{"--file: cannot read " + args.Value("--file")};
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto client = OpenClient(args);
    if (!client) return kExitFailure;
    CheckRange(offset, bytes.size(), client->DataSize());
    // An empty file is a valid write of 0 bytes; data() of an empty vector may be null, which
    // memcpy must not be given.
    if (!bytes.empty())
        memcpy(static_cast<unsigned char*>(client->GetMemoryData(0)) + offset, bytes.data(),
               bytes.size());
    printf("wrote %zu bytes at offset %llu of %s's data area\n", bytes.size(),
           static_cast<unsigned long long>(offset), TypeName(type));
    return kExitOk;
}

}  // namespace moxsig
