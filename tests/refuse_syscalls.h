// Refusing system calls to a process, as a kernel or a file system that
// lacks them or fails them would (seccomp).
#ifndef FTS_TEST_REFUSE_SYSCALLS_H
#define FTS_TEST_REFUSE_SYSCALLS_H

#include <vector>

// From now on, make every system call numbered in `nrs` fail with `err` in
// this process and in the programs it runs, without reaching the kernel;
// everything else runs as usual.  It cannot be undone.  Only x86-64 calls
// are allowed at all.  Returns false, with errno set, when the filter
// cannot be installed.
bool refuseSyscalls(const std::vector<long> &nrs, unsigned err);

#endif
