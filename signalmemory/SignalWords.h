// Word-level access to a signal block, in the region or in a private copy.
#ifndef MOXSM_SIGNALWORDS_H
#define MOXSM_SIGNALWORDS_H

#include "MoxSharedMemory.h"
#include "platform/common/atomics.h"

namespace moxsm {

constexpr int kSignalWords = 5;
constexpr DWORD kSignalBlockSize = 80;
constexpr int kBlockWords = 10;  // the signal words and the reserved bytes, as 64-bit words
static_assert(sizeof(SSignalBlock) == kSignalBlockSize, "the block is 80 bytes");

// The region name of a memory type, or null for a type that has none.
inline const char* RegionName(int nMemoryType) {
    switch (nMemoryType) {
        case MOXSM_MEMORY_TYPE_INSPECT: return "MemoryType_Inspect";
        case MOXSM_MEMORY_TYPE_REVIEW: return "MemoryType_Review";
        case MOXSM_MEMORY_TYPE_CONTROL: return "MemoryType_Control";
        default: return nullptr;
    }
}

inline unsigned long long* SignalWord(void* pBlock, int nIndex) {
    return static_cast<unsigned long long*>(pBlock) + nIndex;
}

inline unsigned long long* BlockWords(SSignalBlock& block) {
    return reinterpret_cast<unsigned long long*>(&block);
}

}  // namespace moxsm

#endif
