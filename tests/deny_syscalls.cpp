// Run a program with some system calls refused, as a kernel or a file system
// that lacks them would refuse them:
//
//   fts_deny_syscalls NAME[,NAME...] ERRNO PROGRAM [ARG...]
//
// Each named call fails with ERRNO (a number) without reaching the kernel;
// everything else runs as usual.  Tests use it to drive the tool down the
// ways it copies without the kernel calls it prefers, and to run it as on
// a kernel without Landlock.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "refuse_syscalls.h"

namespace {

struct Named {
    const char *name;
    long nr;
};

const Named kCalls[] = {
    {"copy_file_range", SYS_copy_file_range},
    {"sendfile", SYS_sendfile},
    {"pread64", SYS_pread64},
    {"write", SYS_write},
    {"close", SYS_close},
    {"landlock_create_ruleset", SYS_landlock_create_ruleset},
};

long lookup(const std::string &name)
{
    for (const Named &c : kCalls) {
        if (name == c.name) {
            return c.nr;
        }
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s NAME[,NAME...] ERRNO PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    std::vector<long> nrs;
    std::string list = argv[1];
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
        long nr = lookup(name);
        if (nr < 0) {
            fprintf(stderr, "%s: unknown system call %s\n", argv[0], name.c_str());
            return 2;
        }
        nrs.push_back(nr);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    unsigned err = (unsigned)atoi(argv[2]);

    if (!refuseSyscalls(nrs, err)) {
        perror("seccomp");
        return 2;
    }
    execv(argv[3], argv + 3);
    perror(argv[3]);
    return 127;
}
