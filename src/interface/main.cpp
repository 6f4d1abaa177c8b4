// Entry point of the desktop program.
#include "interface/app.h"

int main(int argc, char** argv) {
    return kalvido::app::run_app(argc, argv);
}
