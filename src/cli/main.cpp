#include "cli/driver.h"

int main(int argc, char** argv) {
    return obsnip::runObsnip(argc, argv);
}
