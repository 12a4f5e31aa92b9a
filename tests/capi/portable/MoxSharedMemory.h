/* Stands in for the class header when the client example is built against the header-only
 * layer, so that the example's source stays exactly as it is. */
#include "MoxSharedMemoryPortable.h"
