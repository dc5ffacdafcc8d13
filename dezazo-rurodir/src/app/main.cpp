// The executable `pomeli`.
#include "dezazo-rurodir/src/app/app_main.hpp"

#ifdef POMELI_CHEAP_STORE_KDF
#error "the one-round store key derivation of the fuzz tree must never reach the program"
#endif

// Hands the arguments to app_main and returns its result as the exit status.
int main(int argc, char** argv) {
    return pomeli::app_main(argc, argv);
}
