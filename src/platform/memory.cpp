// memory.cpp - ReturnFreeMemory.
#include "platform/memory.h"

#if __has_include(<malloc.h>)
#include <malloc.h>  // also defines __GLIBC__ under the GNU C library
#endif

namespace platform {

bool ReturnFreeMemory() {
#if defined(__GLIBC__)
  return malloc_trim(0) == 1;
#else
  return false;
#endif
}

}  // namespace platform
