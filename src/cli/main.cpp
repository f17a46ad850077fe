#include "cli/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    // The arguments as UTF-8, however the system hands them over.
    const std::vector<std::string> args = obsnip::platform::commandLine(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& arg : args)
        pointers.push_back(arg.c_str());
    pointers.push_back(nullptr);
    return obsnip::runObsnip(static_cast<int>(args.size()), pointers.data());
}
