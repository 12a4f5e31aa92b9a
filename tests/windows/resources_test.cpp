// The DLL's resources as a Windows program reads them: the version block through
// GetFileVersionInfoA / VerQueryValueA and, walked raw, to prove it holds nothing else; the
// manifest as resource 2 in English (United States).
#include <windows.h>

#include <string>
#include <vector>

#include "MoxSharedMemory.h"
#include "gtest/gtest.h"

namespace {

const char kDll[] = "MoxSharedMemory.dll";

HMODULE Dll() {
    // Linked through the import library, so it is loaded; the constructor makes sure the import
    // is not dropped.
    CSThreadControl keepImport(1);
    return GetModuleHandleA(kDll);
}

std::string DllPath() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(Dll(), path, MAX_PATH);
    return path;
}

// Empty when the DLL has no version resource or it can't be read. Callers assert that it isn't
// empty before they query it.
std::vector<char> VersionInfo() {
    std::string path = DllPath();
    DWORD dwHandle = 0;
    DWORD dwSize = GetFileVersionInfoSizeA(path.c_str(), &dwHandle);
    std::vector<char> data(dwSize);
    if (dwSize == 0 || !GetFileVersionInfoA(path.c_str(), 0, dwSize, data.data())) data.clear();
    return data;
}

// Looks only in the table for language 0412 and code page 04B0 (1200). A missing key gives
// "<missing>", which makes the caller's comparison fail with a readable value.
std::string QueryString(const std::vector<char>& info, const char* key) {
    void* p = nullptr;
    UINT uLen = 0;
    std::string sub = std::string("\\StringFileInfo\\041204B0\\") + key;
    if (!VerQueryValueA(info.data(), sub.c_str(), &p, &uLen) || !p) return "<missing>";
    return std::string(static_cast<const char*>(p));
}

// One node of the raw (Unicode) version tree: its key and its children.
struct Node {
    std::wstring key;
    std::vector<Node> children;
};

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

// Reads the node at offset at: three WORDs, a zero-terminated key, the value, then the children,
// with padding to 4 bytes between them. Offsets count from the start of the resource because the
// padding does too. For the root, the 15-character key runs from 6 to 36, its terminator ends at
// 38, padding leads to 40, and a 52-byte fixed part puts the first child at 92.
Node Parse(const unsigned char* base, size_t at, size_t end) {
    Node node;
    const WORD wLength = *reinterpret_cast<const WORD*>(base + at);
    const WORD wValueLength = *reinterpret_cast<const WORD*>(base + at + 2);
    const WORD wType = *reinterpret_cast<const WORD*>(base + at + 4);
    // A node is cut off at its parent's end, so a length that is too large can't carry the walk
    // into what follows.
    const size_t nodeEnd = at + wLength < end ? at + wLength : end;
    size_t p = at + 6;
    while (p + 1 < nodeEnd && *reinterpret_cast<const WCHAR*>(base + p)) {
        node.key += static_cast<wchar_t>(*reinterpret_cast<const WCHAR*>(base + p));
        p += 2;
    }
    p = Align4(p + 2);
    // A text value with wValueLength 8 takes 16 bytes, a binary one 8. In a leaf this moves p to
    // the node's end, so the loop below finds no children.
    p = Align4(p + (wType == 1 ? wValueLength * 2u : wValueLength));  // text values count WCHARs
    // A child needs at least its 6-byte header.
    while (p + 6 <= nodeEnd) {
        const WORD wChild = *reinterpret_cast<const WORD*>(base + p);
        // A zero length would leave p where it is and the loop would never end.
        if (wChild == 0) break;
        node.children.push_back(Parse(base, p, nodeEnd));
        // A child's length doesn't include the padding before its next sibling, so that is added
        // here.
        p = Align4(p + wChild);
    }
    return node;
}

// Type 16 is RT_VERSION. Without a Korean resource the node comes back with an empty key, which
// fails the caller's check of the root key. The loaded bytes belong to the module and aren't
// freed.
Node RawVersionTree() {
    HMODULE h = Dll();
    HRSRC res = FindResourceExA(h, MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1),
                                MAKELANGID(LANG_KOREAN, SUBLANG_KOREAN));
    if (!res) return Node{};
    const auto* base = static_cast<const unsigned char*>(LockResource(LoadResource(h, res)));
    return Parse(base, 0, SizeofResource(h, res));
}

// param carries the address of the caller's vector through the C callback, and TRUE keeps the
// enumeration going.
BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD wLanguage, LONG_PTR param) {
    reinterpret_cast<std::vector<WORD>*>(param)->push_back(wLanguage);
    return TRUE;
}

// A resource named by a string is recorded as all ones, so it still shows up in the list and can't
// pass for one of the expected small ids.
BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR param) {
    reinterpret_cast<std::vector<ULONG_PTR>*>(param)->push_back(
        IS_INTRESOURCE(name) ? reinterpret_cast<ULONG_PTR>(name) : ~ULONG_PTR(0));
    return TRUE;
}

// Stays empty when the enumeration finds nothing, so comparing with an expected list fails without
// a separate error check. Names works the same way.
std::vector<WORD> Languages(LPCSTR type, LPCSTR name) {
    std::vector<WORD> out;
    EnumResourceLanguagesA(Dll(), type, name, CollectLanguage, reinterpret_cast<LONG_PTR>(&out));
    return out;
}

std::vector<ULONG_PTR> Names(LPCSTR type) {
    std::vector<ULONG_PTR> out;
    EnumResourceNamesA(Dll(), type, CollectName, reinterpret_cast<LONG_PTR>(&out));
    return out;
}

}  // namespace

TEST(VersionResource, FixedPartIsVersion1001OfANtDll) {
    std::vector<char> info = VersionInfo();
    ASSERT_FALSE(info.empty()) << "no version resource in " << DllPath();
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT uLen = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&pFixed), &uLen));
    ASSERT_GE(uLen, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(pFixed->dwSignature, 0xFEEF04BDu);
    // Each half packs two 16-bit numbers: 0x00010000 is 1.0 and 0x00000001 is 0.1, together
    // 1.0.0.1.
    EXPECT_EQ(pFixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(pFixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(pFixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(pFixed->dwProductVersionLS, 0x00000001u);
    // Only the flag bits that the mask declares valid are compared. The build's macro decides
    // whether the debug flag is expected.
    EXPECT_EQ(pFixed->dwFileFlags & pFixed->dwFileFlagsMask,
              MOXSM_EXPECT_DEBUG_FLAG ? DWORD(VS_FF_DEBUG) : 0u);
    EXPECT_EQ(pFixed->dwFileOS, DWORD(VOS_NT_WINDOWS32));
    EXPECT_EQ(pFixed->dwFileType, DWORD(VFT_DLL));
    EXPECT_EQ(pFixed->dwFileSubtype, 0u);
}

TEST(VersionResource, StringsAndTranslationAreKoreanUnicode) {
    std::vector<char> info = VersionInfo();
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(QueryString(info, "FileVersion"), "1.0.0.1");
    EXPECT_EQ(QueryString(info, "ProductVersion"), "1.0.0.1");
    EXPECT_EQ(QueryString(info, "InternalName"), kDll);
    EXPECT_EQ(QueryString(info, "OriginalFilename"), kDll);

    WORD* pTranslation = nullptr;
    UINT uLen = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&pTranslation), &uLen));
    // Two WORDs make one pair. Its values, 0x0412 and 1200 (0x04B0), are the same ones that spell
    // the string table's key 041204B0.
    ASSERT_EQ(uLen, 4u) << "exactly one language and code page pair";
    EXPECT_EQ(pTranslation[0], 0x0412);  // Korean
    EXPECT_EQ(pTranslation[1], 1200);    // Unicode
}

TEST(VersionResource, HoldsOneKoreanBlockWithTheFourStringsOnly) {
    EXPECT_EQ(Languages(MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1)),
              std::vector<WORD>{MAKELANGID(LANG_KOREAN, SUBLANG_KOREAN)});
    EXPECT_EQ(Names(MAKEINTRESOURCEA(16)), std::vector<ULONG_PTR>{1});

    Node root = RawVersionTree();
    ASSERT_EQ(root.key, L"VS_VERSION_INFO");
    // The child counts are asserted, not just expected, because the indexing below relies on them.
    ASSERT_EQ(root.children.size(), 2u);
    const Node& strings = root.children[0];
    ASSERT_EQ(strings.key, L"StringFileInfo");
    ASSERT_EQ(strings.children.size(), 1u) << "one string table block";
    EXPECT_EQ(strings.children[0].key, L"041204B0");
    std::vector<std::wstring> keys;
    for (const Node& value : strings.children[0].children) keys.push_back(value.key);
    // Vectors compare in order, so this fixes the sequence of the strings in the resource as well
    // as their names, and an extra string fails it.
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"FileVersion", L"InternalName", L"OriginalFilename",
                                               L"ProductVersion"}));
    EXPECT_EQ(root.children[1].key, L"VarFileInfo");
}

TEST(Manifest, IsResource2InEnglishAsInvokerAndDpiAware) {
    // Type 24 is RT_MANIFEST.
    EXPECT_EQ(Names(MAKEINTRESOURCEA(24)), std::vector<ULONG_PTR>{2}) << "one manifest, id 2";
    EXPECT_EQ(Languages(MAKEINTRESOURCEA(24), MAKEINTRESOURCEA(2)),
              std::vector<WORD>{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)});

    HMODULE h = Dll();
    HRSRC res = FindResourceExA(h, MAKEINTRESOURCEA(24), MAKEINTRESOURCEA(2),
                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(res, nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(h, res)));
    ASSERT_NE(text, nullptr);
    // The resource isn't zero-terminated, so its length has to come from SizeofResource.
    std::string manifest(text, SizeofResource(h, res));
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\""),
              std::string::npos);
    // Matches only the end of the element, so attributes on its opening tag don't matter.
    EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos);
    // The manifest must not ask for any side-by-side assembly.
    EXPECT_EQ(manifest.find("dependentAssembly"), std::string::npos);
    EXPECT_EQ(manifest.find("<dependency"), std::string::npos);
}
