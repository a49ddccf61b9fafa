#include "runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace runner {

const char *binary()
{
    return FTS_CAM_DUMP_BIN;
}

namespace {

// The tool's runs in the tests write with three writers ahead of the dump
// (where the environment does not say otherwise), whatever the CPUs of the
// machine, so that every test meets the writers.
const bool kWritersSet = setenv("FTS_CAM_DUMP_WRITERS", "3", 0) == 0;

// `argv` as exec wants it: pointers into the strings, then NULL.
std::vector<char *> execArgv(const std::vector<std::string> &argv)
{
    // The pointers borrow from the strings of `argv`, which must stay alive and unchanged until
    // exec. Callers build this vector before they fork, so the child has nothing to allocate for
    // it.
    std::vector<char *> cargv;
    for (const std::string &a : argv) {
        cargv.push_back(const_cast<char *>(a.c_str()));
    }
    cargv.push_back(NULL);
    return cargv;
}

// A started process and the read ends of its output pipes.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    size_t err_filled = 0; // bytes in the error pipe before the start (not the tool's)
};

// Start `file` (looked up in PATH when `search` is set) with `argv`, its
// standard output and error going to pipes and its input from `input`
// (/dev/null by default).
bool spawn(const char *file, bool search, const std::vector<std::string> &argv, Child &c, Result &r,
           const char *input = "/dev/null", bool err_full = false)
{
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        r.err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    if (err_full) {
        // As much as the pipe holds, written while it is empty: no wait.
        int size = fcntl(err_pipe[1], F_GETPIPE_SZ);
        std::string filling(size > 0 ? (size_t)size : 0, '.');
        if (size <= 0 || write(err_pipe[1], filling.data(), filling.size()) != size) {
            r.err = std::string("filling a pipe: ") + strerror(errno);
            return false;
        }
        c.err_filled = (size_t)size;
    }
    std::vector<char *> cargv = execArgv(argv);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        int devnull = open(input, O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
        }
        // Under the leak sanitizer, memory the HDF5 library loses on its
        // own is not the tool's leak.
        setenv("LSAN_OPTIONS", "suppressions=" FTS_LSAN_SUPPRESSIONS ":print_suppressions=0", 0);
        if (search) {
            execvpe(file, cargv.data(), environ);
        } else {
            execve(file, cargv.data(), environ);
        }
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    c.pid = pid;
    c.out_fd = out_pipe[0];
    c.err_fd = err_pipe[0];
    return true;
}

// Read both output streams to their end and wait for the process.
void collect(const Child &c, Result &r)
{
    // Both pipes are watched at once: reading one to its end first could deadlock with a child
    // blocked on the other, full one. The end comes only when every holder of a write end has
    // closed it, descendants of the child included.
    struct pollfd fds[2] = {{c.out_fd, POLLIN, 0}, {c.err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; i++) {
            // poll skips a negative descriptor and reports no events for it, so a finished stream
            // stays in the array without being read again.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    int wstatus = 0;
    while (waitpid(c.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Only the field that applies is written; the other keeps the value Result started with, which
    // is how a caller tells an exit from a death by signal.
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signal = WTERMSIG(wstatus);
    }
}

// Start the binary with `argv` and collect both output streams and the status.
Result execute(const std::vector<std::string> &argv)
{
    Result r;
    Child c;
    if (spawn(binary(), false, argv, c, r)) {
        collect(c, r);
    }
    return r;
}

} // namespace

Result run(const std::vector<std::string> &args, const std::string &argv0)
{
    std::vector<std::string> argv;
    // A given `argv0` changes only the name the program sees; execute starts binary() either way.
    argv.push_back(argv0.empty() ? std::string(binary()) : argv0);
    argv.insert(argv.end(), args.begin(), args.end());
    return execute(argv);
}

Result runArgv(const std::vector<std::string> &argv)
{
    // Here the caller supplies argv[0] as well, and nothing is added to the vector.
    return execute(argv);
}

Result runProgram(const std::string &path, const std::vector<std::string> &args)
{
    std::vector<std::string> argv;
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    Child c;
    if (spawn(path.c_str(), false, argv, c, r)) {
        collect(c, r);
    }
    return r;
}

Result runProgramWith(const std::string &path, const std::vector<std::string> &args,
                      const std::string &input, const std::function<void(pid_t)> &during)
{
    std::vector<std::string> argv;
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    Child c;
    if (spawn(path.c_str(), false, argv, c, r, input.c_str())) {
        // Neither pipe is read until the callback returns, so a child that writes more than a pipe
        // holds blocks meanwhile. A callback that waits for such a child to finish would hang.
        if (during) {
            during(c.pid);
        }
        collect(c, r);
    }
    return r;
}

int runToLog(const std::string &path, const std::vector<std::string> &args, const std::string &log)
{
    std::vector<std::string> argv;
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv = execArgv(argv);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int devnull = open("/dev/null", O_RDONLY);
        // Both streams share one open file description and so one file offset: their lines land in
        // the log in the order written, without overwriting each other.
        if (fd < 0 || devnull < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || dup2(devnull, 0) < 0) {
            _exit(127);
        }
        setenv("LSAN_OPTIONS", "suppressions=" FTS_LSAN_SUPPRESSIONS ":print_suppressions=0", 0);
        execve(path.c_str(), cargv.data(), environ);
        _exit(127);
    }
    int wstatus = 0;
    // The test on pid matters: waitpid(-1) would wait for any child of this process.
    while (pid > 0 && waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (pid < 0) {
        return -1;
    }
    // Death by signal is folded into the number as shells do it: SIGKILL, 9, gives 137. -1 is left
    // to mean that the fork failed.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

Result runWrapped(const std::vector<std::string> &wrapper, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = wrapper;
    argv.push_back(binary());
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    Child c;
    // The wrapper is looked up in PATH, while the tool follows it by the path binary() gives. An
    // empty wrapper starts nothing and returns an untouched Result.
    if (!wrapper.empty() && spawn(wrapper[0].c_str(), true, argv, c, r)) {
        collect(c, r);
    }
    return r;
}

std::vector<std::string> asNobody()
{
    // The ambient capability survives exec, so the unprivileged user can still read files and
    // search directories whatever their modes, while write permission is checked as usual. A
    // capability must be inheritable before it can be made ambient, hence both options.
    return {"setpriv",
            "--reuid=65534",
            "--regid=65534",
            "--clear-groups",
            "--inh-caps=+dac_read_search",
            "--ambient-caps=+dac_read_search"};
}

Result runBounded(const std::vector<std::string> &args)
{
#ifdef FTS_SANITIZED
    // AddressSanitizer reserves far more address space than it uses, so a ulimit on virtual memory
    // would stop the program at startup; its runtime's own limits are used instead.
    return runWrapped({"env",
                       "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:"
                       "soft_rss_limit_mb=1024"},
                      args);
#else
    // The limit is in KiB: 1048576 is 1 GiB. The last "sh" becomes $0, so "$@" is the binary and
    // its arguments, and exec makes the tool replace the shell, keeping its process id and its
    // status.
    return runWrapped({"sh", "-c", "ulimit -v 1048576 && exec \"$@\"", "sh"}, args);
#endif
}

Result runDuring(const std::vector<std::string> &args, const std::function<void(pid_t)> &during,
                 const std::vector<std::string> &wrapper)
{
    std::vector<std::string> argv = wrapper;
    argv.push_back(binary());
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    Child c;
    // Without a wrapper argv[0] is binary() itself, which needs no PATH search.
    if (spawn(argv[0].c_str(), !wrapper.empty(), argv, c, r)) {
        during(c.pid);
        collect(c, r);
    }
    return r;
}

Result runDuringWithOutput(const std::vector<std::string> &args,
                           const std::function<void(pid_t, int out_fd, std::string &out)> &during)
{
    std::vector<std::string> argv;
    argv.push_back(binary());
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    Child c;
    if (spawn(binary(), false, argv, c, r)) {
        // The callback may read from out_fd and append to `out`; collect then adds the rest after
        // it. It must leave the descriptor open, since collect polls and closes it.
        during(c.pid, c.out_fd, r.out);
        collect(c, r);
    }
    return r;
}

Result runErrorsHeld(const std::vector<std::string> &args, const std::function<void(pid_t)> &during)
{
    std::vector<std::string> argv;
    argv.push_back(binary());
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    Child c;
    if (spawn(binary(), false, argv, c, r, "/dev/null", true)) {
        during(c.pid);
        collect(c, r);
        r.err.erase(0, std::min(c.err_filled, r.err.size()));
    }
    return r;
}

namespace {

// Whether `line` is a note of a sanitizer's runtime: "==<pid>==" first.
bool isSanitizerNote(const std::string &line)
{
    // For "==123==ERROR" the closing "==" is found at 5, which is also the first place after the
    // opening that is no digit. "====" fails because nothing lies between the two pairs.
    size_t end = line.find("==", 2);
    return line.rfind("==", 0) == 0 && end != std::string::npos && end > 2 &&
           line.find_first_not_of("0123456789", 2) == end;
}

} // namespace

Result runOnTerminal(const std::vector<std::string> &args)
{
    Result r;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        r.err = std::string("pseudo-terminal: ") + strerror(errno);
        if (master >= 0) {
            close(master);
        }
        return r;
    }
    // ptsname returns a static buffer, so the name is copied before anything else can overwrite
    // it.
    std::string slave = ptsname(master);
    std::vector<std::string> argv;
    argv.push_back(binary());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv = execArgv(argv);
    pid_t pid = fork();
    if (pid == 0) {
        // Only a session leader without a controlling terminal gains one by opening it, so setsid
        // has to come before the open.
        setsid();
        int fd = open(slave.c_str(), O_RDWR); // the controlling terminal
        if (fd < 0) {
            _exit(126);
        }
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("LSAN_OPTIONS", "suppressions=" FTS_LSAN_SUPPRESSIONS ":print_suppressions=0", 0);
        execve(binary(), cargv.data(), environ);
        _exit(127);
    }
    char buf[65536];
    std::string text;
    for (;;) {
        ssize_t n = read(master, buf, sizeof(buf));
        if (n > 0) {
            text.append(buf, (size_t)n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break; // EIO: every process of the terminal closed it
        }
    }
    close(master);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signal = WTERMSIG(wstatus);
    }
    // The terminal turns each "\n" written into "\r\n"; this undoes it and keeps other carriage
    // returns, so "a\r\nb\rc" becomes "a\nb\rc". Standard error is in the same text, as both
    // streams go to the terminal.
    for (size_t i = 0; i < text.size(); i++) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            r.out += text[i];
        }
    }
    return r;
}

Result runInChild(const std::function<int()> &body)
{
    Result r;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        r.err = std::string("pipe: ") + strerror(errno);
        return r;
    }
    // Nothing buffered here may reach the child's output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        r.err = std::string("fork: ") + strerror(errno);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        return r;
    }
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Whatever the body changes in its process, such as a filter set by refuseSyscalls, ends
        // with the child. _exit does not flush stdio, so that is done by hand, and only the low 8
        // bits of the status reach the parent.
        int status = body();
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    Child c;
    c.pid = pid;
    c.out_fd = out_pipe[0];
    c.err_fd = err_pipe[0];
    collect(c, r);
    return r;
}

Result runHeldAt(const std::vector<std::string> &args, const std::string &fifo,
                 const std::function<void(pid_t)> &act, std::string *received,
                 const std::vector<std::string> &wrapper)
{
    received->clear();
    if (mkfifo(fifo.c_str(), 0644) != 0) {
        ADD_FAILURE() << "mkfifo " << fifo << ": " << strerror(errno);
        return Result();
    }
    // Open before the tool does, without waiting for a writer, so that the
    // tool's open succeeds at once and its writes fill the pipe.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << fifo << ": " << strerror(errno);
        return Result();
    }
    Result r = runDuring(
        args,
        [&](pid_t pid) {
            // A FIFO that no writer has opened yet reports nothing; the minute
            // is only a guard against a tool that never gets there.
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 60000) != 1) {
                ADD_FAILURE() << "the tool never reached the point held by " << fifo;
                // runDuring still collects after this return, and a tool left running could keep
                // it waiting without end.
                kill(pid, SIGKILL);
                return;
            }
            // The FIFO is still undrained here, so a tool with more to write than it holds stays
            // blocked while `act` runs. The loop below then lets it go on.
            act(pid);
            char buf[65536];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n > 0) {
                    received->append(buf, (size_t)n);
                } else if (n == 0) {
                    break; // the tool closed the file, or is gone
                } else if (errno == EAGAIN || errno == EINTR) {
                    poll(&pfd, 1, 60000);
                } else {
                    ADD_FAILURE() << "read " << fifo << ": " << strerror(errno);
                    break;
                }
            }
        },
        wrapper);
    // The read end stays open until the run is over, so the tool's writes to the FIFO do not meet
    // SIGPIPE.
    close(fd);
    return r;
}

std::vector<std::string> lines(const std::string &text)
{
    // A final newline adds no empty line, but empty lines within the text are kept: "a\n\nb\n"
    // gives "a", "" and "b".
    std::vector<std::string> v;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            v.push_back(text.substr(start));
            break;
        }
        v.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return v;
}

std::vector<std::string> toolErrLines(const std::string &err)
{
    // The library's reports: an error stack, "HDF5-DIAG: ..." and then its
    // frames, each from "  #nnn: ..." (whose message may run over several
    // lines) to its "    minor: ..." line; and notes at exit, "HDF5: ..."
    // with indented detail.  Also a sanitizer's own notes, "==<pid>==...",
    // such as its warning where an allocation fails, and its reports of a
    // crash, from "AddressSanitizer:DEADLYSIGNAL" or its "=====..." rule to
    // its "==<pid>==ABORTING" (the crash shows in the status), or where its
    // runtime dies without that line (a mapping of its own refused), to
    // the next line of the tool's ("[ERROR] ...").  Every other line is
    // kept, whatever it is.
    enum { OUTSIDE, STACK, FRAME, NOTE, CRASH } state = OUTSIDE;
    std::vector<std::string> v;
    for (const std::string &l : lines(err)) {
        if (state == CRASH) {
            if (isSanitizerNote(l) && l.find("==ABORTING") != std::string::npos) {
                state = OUTSIDE;
                continue;
            }
            if (l.rfind("[ERROR] ", 0) != 0) {
                continue;
            }
            state = OUTSIDE;
        }
        if (l == "AddressSanitizer:DEADLYSIGNAL" ||
            (l.size() >= 20 && l.find_first_not_of('=') == std::string::npos)) {
            state = CRASH;
            continue;
        }
        if (state == FRAME) {
            if (l.rfind("    minor: ", 0) == 0) {
                state = STACK;
            }
            continue;
        }
        if (state == STACK && l.rfind("  #", 0) == 0) {
            state = FRAME;
            continue;
        }
        if (state == NOTE && l.rfind("      ", 0) == 0) {
            continue;
        }
        state = OUTSIDE;
        if (isSanitizerNote(l)) {
            continue;
        }
        if (l.rfind("HDF5-DIAG: ", 0) == 0) {
            state = STACK;
        } else if (l.rfind("HDF5: ", 0) == 0) {
            state = NOTE;
        } else {
            v.push_back(l);
        }
    }
    return v;
}

} // namespace runner
