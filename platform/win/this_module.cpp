// The DLL's own module handle: the linker's symbol for the image's first byte, which is what the
// loader gives DllMain as its HINSTANCE.
#include "platform/common/this_module.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

HINSTANCE MoxThisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }
