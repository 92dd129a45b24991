/*
 * Reads a test hook's environment variable, but only in builds where CR_TEST_HOOKS is set; other
 * builds see every hook as unset.
 */
#include "support/test_hooks.h"

#include <cstdlib>

namespace cr {

#if defined(CR_TEST_HOOKS) && CR_TEST_HOOKS

const char* TestHookValue(const char* name) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  // An empty value counts as unset, so a hook variable exported as "" is off.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool TestHooksCompiledIn() { return true; }

#else

const char* TestHookValue(const char*) { return nullptr; }

bool TestHooksCompiledIn() { return false; }

#endif

}  // namespace cr
