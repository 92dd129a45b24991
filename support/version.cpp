/*
 * Returns the version numbers that the build defines as macros; the #error stops a build that
 * leaves any of them out.
 */
#include "support/version.h"

#if !defined(CR_VERSION) || !defined(CR_VERSION_MAJOR) || !defined(CR_VERSION_MINOR)
#error "the build defines CR_VERSION, CR_VERSION_MAJOR and CR_VERSION_MINOR for this file"
#endif

namespace cr {

const char* ProgramVersion() { return CR_VERSION; }
int ProgramVersionMajor() { return CR_VERSION_MAJOR; }
int ProgramVersionMinor() { return CR_VERSION_MINOR; }

}  // namespace cr
