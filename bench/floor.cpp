// The physical floor of obsnip's job: read the whole input with one read and
// write it to the output with one write.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    int in = open(argv[1], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0)
        return 1;
    auto* buf = static_cast<char*>(std::malloc(static_cast<size_t>(st.st_size)));
    if (!buf || read(in, buf, static_cast<size_t>(st.st_size)) != st.st_size)
        return 1;
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || write(out, buf, static_cast<size_t>(st.st_size)) != st.st_size ||
        close(out) != 0)
        return 1;
    std::free(buf);
    close(in);
    return 0;
}
