// The executable `pomeli`.
#include "dezazo-rurodir/src/app/app_main.hpp"

int main(int argc, char** argv) {
    return pomeli::app_main(argc, argv);
}
