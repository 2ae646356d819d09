// libsodium's misuse trap, defined here for the camera's size-optimised
// build. The library's own sits in the object that also holds
// sodium_init(), which names every primitive the library has so that it
// can choose their implementations; the agent never calls sodium_init()
// (hashing and Ed25519 checks need no set-up), but the hash's memory
// wiping names this trap and would link that whole object, about 75 KB
// of code the agent never runs. Behaviour is the library's: no misuse
// handler is ever set, so the trap ends the process.
#include <cstdlib>

extern "C" [[noreturn]] void sodium_misuse(void) { std::abort(); }
