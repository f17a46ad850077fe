#include "cli/driver.h"
#include "platform/platform.h"

#ifdef __MINGW32__
// The mingw-w64 C runtime expands wildcards in argv before main when this
// is not 0 (a runtime built with --enable-wildcard, or one linked with
// CRT_glob.o, sets it). This tool expands them itself, in the many-file
// forms only: the one-object form takes "*.obj" as the path it is.
extern "C" {
int _dowildcard = 0;
}
#endif

int main(int argc, char** argv) {
    // The arguments as UTF-8, however the system hands them over.
    const std::vector<std::string> args = obsnip::platform::commandLine(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& arg : args)
        pointers.push_back(arg.c_str());
    pointers.push_back(nullptr);
    return obsnip::runObsnip(static_cast<int>(args.size()), pointers.data());
}
