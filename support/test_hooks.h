#pragma once
// Switches in the environment that let the tests drive whole programs: crash
// on cue (CR_TEST_CRASH), answer every box from a file (CR_TEST_PROMPTER),
// press Ctrl-C in a given phase (CR_CLI_INTERRUPT_IN).
//
// They are compiled in only when the build asks for them (the CMake option
// CR_TEST_HOOKS, which scripts/build turns on for the trees the tests use);
// a package build leaves them out and the programs ignore these variables.
// Every hook reads its variable through TestHookValue, so this one source
// file decides.

namespace cr {

// The variable's value when test hooks are compiled in and it is set and not
// empty; null otherwise.
const char* TestHookValue(const char* name);

// Whether this build honours the hooks.
bool TestHooksCompiledIn();

}  // namespace cr
