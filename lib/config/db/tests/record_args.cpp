// Stands in for the configurator in tests: appends its arguments, one line
// per run, to the file named by QV_RECORD_FILE.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* file = std::getenv("QV_RECORD_FILE");
    if (file == nullptr) return 1;
    FILE* f = std::fopen(file, "a");
    if (f == nullptr) return 1;
    for (int i = 1; i < argc; ++i) std::fprintf(f, i > 1 ? " %s" : "%s", argv[i]);
    std::fputc('\n', f);
    return std::fclose(f) == 0 ? 0 : 1;
}
