// Black-box runs of the built fts_cam_dump binary.
#ifndef FTS_TEST_RUNNER_H
#define FTS_TEST_RUNNER_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace runner {

struct Result {
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
    int status = -1; // exit status, or -1 if the process did not exit normally
    int signal = 0;  // the signal that ended it, if any
};

// Run the tool with `args` after its name (argv[0] is `argv0`, or the binary's
// path when `argv0` is empty).
Result run(const std::vector<std::string> &args, const std::string &argv0 = "");

// Run the tool with exactly `argv` as its argument vector (which may be empty).
Result runArgv(const std::vector<std::string> &argv);

// Run another program of the project, e.g. the sample maker, with `args`.
Result runProgram(const std::string &path, const std::vector<std::string> &args);

// Run another program of the project with `args`, its standard input read
// from the file `input`, and call `during` (if set) with its process id
// while it runs, as runDuring does.
Result runProgramWith(const std::string &path, const std::vector<std::string> &args,
                      const std::string &input, const std::function<void(pid_t)> &during = nullptr);

// Run a program of the project with `args`, its standard output and error
// both going to the file `log` (as `>log 2>&1` does).  Returns its exit
// status, or 128 plus the signal that ended it.
int runToLog(const std::string &path, const std::vector<std::string> &args, const std::string &log);

// Run `wrapper` (a command looked up in PATH, with its arguments), giving it
// the tool's path and `args` as further arguments: for tools that run a
// command under other conditions (valgrind, setpriv, unshare ...).
Result runWrapped(const std::vector<std::string> &wrapper, const std::vector<std::string> &args);

// A wrapper (see runWrapped) that runs a command as the unprivileged user
// nobody, where the tests run as root: it may read and search anything, as
// root could (so that a product below a directory private to root, such as
// a chroot's root, is still read), but write only where anyone may.  A
// worker of the tool drops that right with every other capability: what
// it reads must be reachable by nobody's own rights.
std::vector<std::string> asNobody();

// Run the tool with `args` and its memory bounded to 1 GiB, so that a larger
// allocation fails whatever the system's overcommit policy: by an address
// space limit (ulimit -v), or in a sanitizer build, whose shadow memory
// takes far more address space than that, by the sanitizer's own limits
// on one allocation and on the memory in use.
Result runBounded(const std::vector<std::string> &args);

// Run the tool with `args` and call `during` with its process id while it
// runs; the result is collected once `during` has returned.  The tool's
// output is not read in the meantime, so it must stay below a pipe's
// capacity (64 KiB) until then, unless the test means it to block.  With a
// `wrapper` (see runWrapped), the wrapper is run and its process id given.
Result runDuring(const std::vector<std::string> &args, const std::function<void(pid_t)> &during,
                 const std::vector<std::string> &wrapper = {});

// As runDuring, but `during` may read the tool's standard output from
// `out_fd`, appending what it reads to `out`; the rest is collected after.
Result runDuringWithOutput(const std::vector<std::string> &args,
                           const std::function<void(pid_t, int out_fd, std::string &out)> &during);

// As runDuring, but the tool's standard error is a pipe filled to its
// capacity before the tool starts, so that the tool's first write there
// holds it until `during` has returned and the pipe is read.  The filling
// is not part of the result's `err`.
Result runErrorsHeld(const std::vector<std::string> &args,
                     const std::function<void(pid_t)> &during);

// Run the tool with `args` and hold it inside one point: `fifo` (the path
// one of its image files will have, in an output directory that exists) is
// made a FIFO, whose image must be larger than a pipe holds.  Once the tool
// has begun writing that image, and is held there until this side reads,
// `act` is called with the tool's process id; then the FIFO is read to its
// end (until the tool closes it or is gone) into `*received`.  A tool that
// never reaches the point within a minute is killed and the test failed.
// With a `wrapper`, as for runDuring.
Result runHeldAt(const std::vector<std::string> &args, const std::string &fifo,
                 const std::function<void(pid_t)> &act, std::string *received,
                 const std::vector<std::string> &wrapper = {});

// Run the tool with `args` and its standard output and error on a terminal
// (a pseudo-terminal that is its controlling one); `out` gets all it
// printed there, line ends as the program wrote them (the terminal's
// "\r\n" turned back into "\n").
Result runOnTerminal(const std::vector<std::string> &args);

// Run `body` in a child process of this one (a fork), with its standard
// output and error going to pipes, and end the child with `body`'s result
// as its exit status.  For stages driven in-process under conditions that
// cannot be undone, such as refused system calls.
Result runInChild(const std::function<int()> &body);

// The lines of `err` less the HDF5 library's own reports (an error stack
// under its "HDF5-DIAG" header, a note at exit under "HDF5: ") and a
// sanitizer's notes ("==<pid>==..."): every line of the tool, and anything
// else printed, is kept.  Where neither prints anything, compare the whole
// of standard error instead.
std::vector<std::string> toolErrLines(const std::string &err);

// Split text into lines (the last line need not end with a newline).
std::vector<std::string> lines(const std::string &text);

// The path of the binary under test.
const char *binary();

} // namespace runner

#endif
