#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runner {

const char *binary()
{
    return FTS_CAM_DUMP_BIN;
}

namespace {

// Start the program at `path` with `argv` and collect both output streams
// and the status.
Result execute(const char *path, const std::vector<std::string> &argv)
{
    Result r;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        r.err = std::string("pipe: ") + strerror(errno);
        return r;
    }
    std::vector<char *> cargv;
    for (const std::string &a : argv) {
        cargv.push_back(const_cast<char *>(a.c_str()));
    }
    cargv.push_back(NULL);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
        }
        execve(path, cargv.data(), environ);
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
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
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signal = WTERMSIG(wstatus);
    }
    return r;
}

} // namespace

Result run(const std::vector<std::string> &args, const std::string &argv0)
{
    std::vector<std::string> argv;
    argv.push_back(argv0.empty() ? std::string(binary()) : argv0);
    argv.insert(argv.end(), args.begin(), args.end());
    return execute(binary(), argv);
}

Result runArgv(const std::vector<std::string> &argv)
{
    return execute(binary(), argv);
}

Result runProgram(const std::string &path, const std::vector<std::string> &args)
{
    std::vector<std::string> argv;
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    return execute(path.c_str(), argv);
}

std::vector<std::string> lines(const std::string &text)
{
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
    // The library's report is a "HDF5-DIAG" header followed by indented
    // stack lines (some wrapped); every line of the tool's own starts with
    // one of these prefixes.
    static const char *const prefixes[] = {"[ERROR] ", "ERROR: ", "   file : "};
    std::vector<std::string> v;
    for (const std::string &l : lines(err)) {
        for (const char *p : prefixes) {
            if (l.rfind(p, 0) == 0) {
                v.push_back(l);
                break;
            }
        }
    }
    return v;
}

} // namespace runner
