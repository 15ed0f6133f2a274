// Loads a plug-in in a process that carries no host framework: the load must
// fail at once, naming a missing symbol, instead of failing later in a call.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dlopen_probe PLUGIN\n");
        return 2;
    }
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        std::fprintf(stderr, "%s loaded without a host\n", argv[1]);
        dlclose(handle);
        return 1;
    }
    const char* error = dlerror();
    std::printf("refused: %s\n", error);
    return std::strstr(error, "undefined symbol") != nullptr ? 0 : 1;
}
