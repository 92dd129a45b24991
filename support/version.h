#pragma once
// The program's version. Its one source is project(VERSION ...) in the top
// CMakeLists.txt; the build hands it to support/version.cpp alone, and every
// other place (both programs' --version, the edition profile, crash dumps,
// the DFXML report's creator, the package) reads it from there.

namespace cr {

// "MAJOR.MINOR.PATCH", as the project declares it.
const char* ProgramVersion();
int ProgramVersionMajor();
int ProgramVersionMinor();

}  // namespace cr
