// A hostile product harms nothing: a run ended by a signal is reported like
// any other failure, and the run is confined to its product and its output
// directory.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "confine.h"
#include "confine_landlock.h"
#include "fixture.h"
#include "main.h"
#include "output.h"
#include "refuse_syscalls.h"
#include "run_link.h"
#include "runner.h"
#include "supervise.h"
#include "thread_seal.h"

using fixture::alive;
using fixture::CamProduct;
using fixture::stateOf;
using fixture::TempDir;
using fixture::Workspace;
using runner::Result;

namespace {

const std::string kOpened = fixture::openedLines();

// The Landlock version the kernel offers, 0 for none.
int landlockVersion()
{
    long v = syscall(SYS_landlock_create_ruleset, NULL, 0, 1u);
    return v < 0 ? 0 : (int)v;
}

// Work for a thread: mark that it ran.
void *markRan(void *ran)
{
    *(int *)ran = 1;
    return NULL;
}

using fixture::awaitTrue;
using fixture::childOf;

// The first child of `pid`, waited for up to a minute; -1 if none came.
pid_t awaitChildOf(pid_t pid)
{
    for (int ms = 0; ms < 60000; ms++) {
        pid_t child = childOf(pid);
        if (child > 0) {
            return child;
        }
        usleep(1000);
    }
    return -1;
}

// The tool under a tracer started as `tracer` (which may first start
// probes of its own), waited for up to a minute; -1 if it never came.
pid_t awaitToolUnder(pid_t tracer)
{
    char exe[4096];
    for (int ms = 0; ms < 60000; ms++) {
        pid_t child = childOf(tracer);
        std::string link = "/proc/" + std::to_string(child) + "/exe";
        ssize_t n = child > 0 ? readlink(link.c_str(), exe, sizeof(exe) - 1) : -1;
        if (n > 0 && std::string(exe, (size_t)n) == runner::binary()) {
            return child;
        }
        usleep(1000);
    }
    return -1;
}

// strace following every process of the tool, logging `calls` to `trace`
// and widening a moment of the run by `inject` (strace's syntax, e.g. a
// delay on a call's return; the call must be among `calls`).
std::vector<std::string> straceWrapper(const std::string &calls, const std::string &inject,
                                       const std::string &trace)
{
    if (access("/usr/bin/strace", X_OK) != 0) {
        ADD_FAILURE() << "package strace is not installed (scripts/test.sh installs it)";
    }
    return {"strace", "-f", "-qq", "-o", trace, "-e", "trace=" + calls, "-e", "inject=" + inject};
}

} // namespace

// The run is held inside point 2 (its file is a FIFO and its image larger
// than a pipe holds) and then ended by a signal: killed outright as by the
// kernel's out-of-memory killer, stopped through the process the user
// started (which passes the request on), or crashing.  The progress lines
// printed before it reach standard output, then one line names what
// happened, then the driver's two lines; status 40; the files written stay.
TEST(Containment, RunEndedBySignalIsReportedLikeAnyFailure)
{
    struct Case {
        const char *what;
        bool to_worker; // the signal goes to the worker, else to the process started
        int sig;
        std::string line;
    };
    const Case cases[] = {
        {"worker killed", true, SIGKILL,
         "[ERROR] the run was ended by signal 9 (SIGKILL) while writing the images."},
        {"stop request to the process started", false, SIGTERM,
         "[ERROR] the run was ended by signal 15 (SIGTERM) while writing the images."},
        {"worker crashed", true, SIGSEGV,
         "[ERROR] fts_cam_dump crashed while writing the images (signal 11, SIGSEGV)."},
        // Other signals whose default ends a process, sent to the process
        // started (a scheduler's warning before a time limit, timeout -s).
        {"SIGUSR1 to the process started", false, SIGUSR1,
         "[ERROR] the run was ended by signal 10 (SIGUSR1) while writing the images."},
        {"SIGALRM to the process started", false, SIGALRM,
         "[ERROR] the run was ended by signal 14 (SIGALRM) while writing the images."},
        {"SIGXCPU to the process started", false, SIGXCPU,
         "[ERROR] the run was ended by signal 24 (SIGXCPU) while writing the images."},
        {"realtime signal to the process started", false, SIGRTMIN + 2,
         "[ERROR] the run was ended by signal " + std::to_string(SIGRTMIN + 2) +
             " (SIGRTMIN+2) while writing the images."},
    };
#ifdef FTS_SANITIZED
    // A segmentation fault left to the kernel, as in the plain build.
    fixture::ScopedEnv asan("ASAN_OPTIONS", "allocator_may_return_null=1:handle_segv=0");
#endif
    CamProduct p = fixture::makeCam({3, 4, 1 << 20, 5});
    for (const Case &c : cases) {
        Workspace s;
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        std::string received;
        Result r = runner::runHeldAt(
            {s.product, s.out}, s.out + "/" + fixture::imageName(p, 2),
            [&](pid_t pid) {
                pid_t worker = childOf(pid);
                ASSERT_GT(worker, 0) << c.what;
                kill(c.to_worker ? worker : pid, c.sig);
                // The worker cannot finish point 2 while the FIFO is full:
                // wait until the signal (passed on, for a request to the
                // process started) has ended it, before the FIFO is read.
                for (int ms = 0; ms < 60000 && alive(worker); ms++) {
                    usleep(1000);
                }
                EXPECT_FALSE(alive(worker)) << c.what << ": the worker outlived the signal";
            },
            &received);

        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_EQ(r.status, 40) << c.what << r.err;
        EXPECT_EQ(r.out, kOpened + fixture::pointLines(p, 3)) << c.what;
        EXPECT_EQ(runner::toolErrLines(r.err), fixture::failureLines({c.line}, s.product))
            << c.what;
        EXPECT_EQ(fixture::readFile(s.out + "/" + p.times.substr(0, 16) + ".jpg"),
                  fixture::image(p, 0))
            << c.what;
        EXPECT_EQ(fixture::readFile(s.out + "/" + p.times.substr(16, 16) + ".jpg"),
                  fixture::image(p, 1))
            << c.what;
        EXPECT_FALSE(fixture::exists(s.out + "/" + p.times.substr(48, 16) + ".jpg")) << c.what;
    }
}

// Standard output closed early (the progress piped into `head`) ends the
// run by SIGPIPE, which is reported like any other failure.
TEST(Containment, ClosedStandardOutputEndsTheRunAsAFailure)
{
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    std::string out = tmp / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // Far more progress than the tool's buffer and a pipe hold together.
    CamProduct p = fixture::makeCam(std::vector<int32_t>(10000, 1));
    ASSERT_TRUE(fixture::writeProduct(product, fixture::camDatasets(p)));
    Result r = runner::runWrapped(
        {"bash", "-c", "\"$@\" | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}", "bash"},
        {product, out});
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(runner::toolErrLines(r.err),
              fixture::failureLines(
                  {"[ERROR] the run was ended by signal 13 (SIGPIPE) while writing the images."},
                  product));
}

// The moments around the worker's start and end, widened with strace's
// delay injection.  A stop request that arrives while the parent is still
// coming back from fork, before its handlers are in place, is passed on to
// the worker and reported, not fatal to the parent unreported.
TEST(Containment, StopRequestBeforeTheParentsHandlersIsPassedOn)
{
#ifdef FTS_SANITIZED
    // The leak checker cannot run under a tracer.
    fixture::ScopedEnv asan("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0");
#endif
    // Writers ahead would be held in every thread they start too.
    fixture::ScopedEnv writers("FTS_CAM_DUMP_WRITERS", "1");
    CamProduct p = fixture::makeCam({3, 4, 1 << 20, 5});
    Workspace s;
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
    std::string received;
    Result r = runner::runHeldAt(
        {s.product, s.out}, s.out + "/" + fixture::imageName(p, 2),
        [&](pid_t tracer) {
            pid_t tool = childOf(tracer);
            pid_t worker = childOf(tool);
            ASSERT_GT(worker, 0);
            ASSERT_EQ(stateOf(tool), "t") << "the parent is no longer held inside fork";
            kill(tool, SIGTERM);
            EXPECT_TRUE(awaitTrue([&]() { return !alive(worker); }))
                << "the worker outlived the signal";
        },
        &received, straceWrapper("clone", "clone:delay_exit=3000000", s.tmp / "trace"));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(r.out, kOpened + fixture::pointLines(p, 3));
    EXPECT_EQ(runner::toolErrLines(r.err),
              fixture::failureLines(
                  {"[ERROR] the run was ended by signal 15 (SIGTERM) while writing the images."},
                  s.product));
}

// A signal that reaches the parent once the worker has been reaped is sent
// to no one: that process id may belong to another process by then.  The
// parent is held on its way back from the reaping wait, signalled, and the
// trace must show no kill after that wait.
TEST(Containment, NoSignalIsPassedOnOnceTheWorkerIsReaped)
{
#ifdef FTS_SANITIZED
    fixture::ScopedEnv asan("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0");
#endif
    // Enough points that the worker, traced, runs long enough to be seen;
    // few enough that its progress fits the pipe no one reads meanwhile.
    CamProduct p = fixture::makeCam(std::vector<int32_t>(1000, 3));
    Workspace s;
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
    std::string trace = s.tmp / "trace";
    Result r = runner::runDuring(
        {s.product, s.out},
        [&](pid_t tracer) {
            pid_t tool = awaitToolUnder(tracer);
            ASSERT_GT(tool, 0);
            pid_t worker = awaitChildOf(tool);
            ASSERT_GT(worker, 0);
            std::string proc = "/proc/" + std::to_string(worker);
            ASSERT_TRUE(awaitTrue([&]() { return access(proc.c_str(), F_OK) != 0; }))
                << "the worker was never reaped";
            ASSERT_EQ(stateOf(tool), "t") << "the parent is no longer held in its wait";
            kill(tool, SIGTERM);
        },
        straceWrapper("wait4,kill", "wait4:delay_exit=3000000", trace));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fixture::dumpStdout(p));
    std::string calls = fixture::readFile(trace);
    EXPECT_NE(calls.find("wait4("), std::string::npos) << calls;
    EXPECT_EQ(calls.find("kill("), std::string::npos) << calls;
}

// The worker does not outlive the process the user started, killed
// outright: while it runs (its parent-death signal), and also where the
// parent died before the worker had set that signal up (held on entry to
// that call), which the worker sees from its parent's process id.  No
// image is written after the parent is gone.
TEST(Containment, WorkerEndsWithTheProcessStarted)
{
#ifdef FTS_SANITIZED
    fixture::ScopedEnv asan("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0");
#endif
    CamProduct p = fixture::makeCam({3, 4, 1 << 20, 5});
    // While the worker runs, held inside point 2.
    {
        Workspace s;
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        std::string received;
        runner::runHeldAt(
            {s.product, s.out}, s.out + "/" + fixture::imageName(p, 2),
            [&](pid_t tool) {
                pid_t worker = childOf(tool);
                ASSERT_GT(worker, 0);
                kill(tool, SIGKILL);
                EXPECT_TRUE(awaitTrue([&]() { return !alive(worker); }))
                    << "the worker outlived its parent";
            },
            &received);
        // Points 0, 1 and the held 2; and where writers were ahead, which
        // nothing is left to remove after a SIGKILL, later images, whole
        // or cut short where the kill met their writer.
        std::vector<std::string> files = fixture::listDir(s.out);
        ASSERT_GE(files.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(files[i], fixture::imageName(p, i));
        }
        for (size_t i = 3; i < files.size(); i++) {
            EXPECT_EQ(files[i], fixture::imageName(p, i));
            std::string bytes = fixture::readFile(s.out + "/" + files[i]);
            EXPECT_EQ(bytes, fixture::image(p, i).substr(0, bytes.size())) << "point " << i;
        }
    }
    // Before the worker set its parent-death signal.
    {
        Workspace s;
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        runner::runDuring(
            {s.product, s.out},
            [&](pid_t tracer) {
                pid_t tool = awaitToolUnder(tracer);
                ASSERT_GT(tool, 0);
                pid_t worker = awaitChildOf(tool);
                ASSERT_GT(worker, 0);
                ASSERT_TRUE(awaitTrue([&]() { return stateOf(worker) == "t"; }));
                kill(tool, SIGKILL);
                EXPECT_TRUE(awaitTrue([&]() { return !alive(worker); }))
                    << "the worker outlived its parent";
            },
            straceWrapper("prctl", "prctl:delay_enter=2000000", s.tmp / "trace"));
        EXPECT_EQ(fixture::listDir(s.out), std::vector<std::string>{});
    }
}

// The worker starts detached from what its caller left it: in a session
// of its own (with no controlling terminal to push keystrokes into, and out
// of reach of the terminal's signals, which the parent passes on), with
// /dev/null as standard input, and none of the descriptors its caller left
// open; and the parent is not dumpable, so that the worker (a process of
// the same user) cannot trace it or read its memory, whatever else holds.
TEST(Containment, WorkerStartsDetachedAndCannotReachItsParent)
{
    TempDir tmp;
    ASSERT_TRUE(fixture::writeFile(tmp / "secret", "left open by the caller"));
    Result r = runner::runInChild([&]() {
        int input[2];
        int secret = open((tmp / "secret").c_str(), O_RDONLY);
        if (secret < 0 || dup2(secret, 7) != 7 || pipe(input) != 0 ||
            dup2(input[0], STDIN_FILENO) != STDIN_FILENO) {
            return 99;
        }
        int status = 0;
        if (superviseRun("VORNEDFTS.h5", ".", &status) == SuperviseResult::Child) {
            struct stat in;
            struct stat null;
            bool is_null = fstat(STDIN_FILENO, &in) == 0 && stat("/dev/null", &null) == 0 &&
                           S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
            progressf("session of its own: %d\n", getsid(0) == getpid());
            progressf("input from /dev/null: %d\n", is_null);
            progressf("descriptor left open by the caller: %d\n", fcntl(7, F_GETFD) != -1);
            flushProgress();
            return 0;
        }
        // And once the run is over, the caller's signals are as they were.
        sigset_t now;
        sigprocmask(SIG_BLOCK, NULL, &now);
        printf("parent dumpable: %d\n", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
        printf("SIGCHLD blocked after: %d\n", sigismember(&now, SIGCHLD));
        return status;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "session of its own: 1\ninput from /dev/null: 1\n"
                     "descriptor left open by the caller: 0\nparent dumpable: 0\n"
                     "SIGCHLD blocked after: 0\n");
}

// Ctrl-Z and fg at the terminal: the parent, which alone receives them once
// the worker has left the terminal's session, stops and continues the
// worker with itself, and the run then ends as it would have.
TEST(Containment, StopAndContinueActOnTheWholeRun)
{
    CamProduct p = fixture::makeCam({3, 4, 1 << 20, 5});
    Workspace s;
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
    std::string received;
    Result r = runner::runHeldAt(
        {s.product, s.out}, s.out + "/" + fixture::imageName(p, 2),
        [&](pid_t tool) {
            pid_t worker = childOf(tool);
            ASSERT_GT(worker, 0);
            kill(tool, SIGTSTP);
            EXPECT_TRUE(awaitTrue([&]() { return stateOf(tool) == "T" && stateOf(worker) == "T"; }))
                << "not both stopped: " << stateOf(tool) << " " << stateOf(worker);
            kill(tool, SIGCONT);
            EXPECT_TRUE(awaitTrue([&]() { return stateOf(tool) != "T" && stateOf(worker) != "T"; }))
                << "not both continued: " << stateOf(tool) << " " << stateOf(worker);
        },
        &received);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fixture::dumpStdout(p));
    EXPECT_TRUE(received == fixture::image(p, 2));
}

// Every progress line printed reaches standard output once and whole,
// whatever ends the run: here the worker is killed while the progress is
// held up by a reader that empties the pipe slowly, just after the pipe
// took part of what was waiting.
TEST(Containment, ProgressReachesStandardOutputOnceAndWhole)
{
    CamProduct p = fixture::makeCam(std::vector<int32_t>(6000, 1));
    Workspace s;
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
    Result r = runner::runDuringWithOutput(
        {s.product, s.out}, [&](pid_t tool, int out_fd, std::string &out) {
            pid_t worker = awaitChildOf(tool);
            ASSERT_GT(worker, 0);
            auto heldUp = [&]() {
                return fixture::inWriteTo(tool, STDOUT_FILENO) ||
                       fixture::inWriteTo(worker, STDOUT_FILENO);
            };
            ASSERT_TRUE(awaitTrue(heldUp)) << "never held up";
            // Free one page of the pipe and a part of the next.
            char buf[6000];
            size_t got = 0;
            while (got < sizeof(buf)) {
                ssize_t n = read(out_fd, buf + got, sizeof(buf) - got);
                ASSERT_GT(n, 0);
                got += (size_t)n;
            }
            out.append(buf, got);
            usleep(100000);
            ASSERT_TRUE(awaitTrue(heldUp)) << "never held up again";
            kill(worker, SIGKILL);
        });
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(runner::toolErrLines(r.err),
              fixture::failureLines(
                  {"[ERROR] the run was ended by signal 9 (SIGKILL) while writing the images."},
                  s.product));
    // Whole lines, each once: the first lines of a full run's, as many as
    // came out (the worker may die between a point's two lines).
    size_t count = (size_t)std::count(r.out.begin(), r.out.end(), '\n');
    std::string all = fixture::dumpStdout(p);
    size_t end = 0;
    for (size_t i = 0; i < count; i++) {
        end = all.find('\n', end) + 1;
    }
    ASSERT_GT(count, 4u);
    ASSERT_LT(end, all.size());
    std::string want = all.substr(0, end);
    size_t diff = 0;
    while (diff < r.out.size() && diff < want.size() && r.out[diff] == want[diff]) {
        diff++;
    }
    EXPECT_TRUE(r.out == want) << "lines lost, doubled or cut: " << r.out.size() << " bytes, "
                               << want.size() << " expected, first difference at " << diff << ": \""
                               << r.out.substr(diff > 40 ? diff - 40 : 0, 80) << "\"";
}

// Standard output that no one reads any more when the run writes its last
// progress lines, after every image: the run is reported as ended there,
// not in the library's shutdown.
TEST(Containment, ClosedStandardOutputAtTheEndIsNamedAsSuch)
{
    CamProduct p = fixture::makeCam({3, 4, 5});
    Workspace s;
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
    Result r = runner::runInChild([&]() {
        int fds[2];
        if (pipe(fds) != 0) {
            return 99;
        }
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        signal(SIGPIPE, SIG_DFL);
        execl(runner::binary(), runner::binary(), s.product.c_str(), s.out.c_str(), (char *)NULL);
        return 98;
    });
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(runner::toolErrLines(r.err),
              fixture::failureLines({"[ERROR] the run was ended by signal 13 (SIGPIPE) while "
                                     "writing the progress lines."},
                                    s.product));
    fixture::expectImages(p, s.out);
}

// A run whose writers work ahead of the dump (CONFINE_MAY_REMOVE) may also
// remove files of its output directory, those it made for the points after
// a failure: no directory there, and nothing elsewhere.
TEST(Confinement, RunMayRemoveOnlyFilesOfItsOutputDirectory)
{
    if (landlockVersion() < 1) {
        GTEST_SKIP() << "no Landlock on this kernel";
    }
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    std::string out = tmp / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((out + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(fixture::writeFile(product, "product bytes"));
    ASSERT_TRUE(fixture::writeFile(out + "/made.jpg", "made ahead"));
    ASSERT_TRUE(fixture::writeFile(tmp / "beside", "beside the output directory"));
    struct Op {
        const char *what;
        std::function<int()> op;
        int want;
    };
    auto result = [](int ret) { return ret == 0 ? 0 : errno; };
    const Op ops[] = {
        {"remove a file in the output directory",
         [&]() { return result(unlink((out + "/made.jpg").c_str())); }, 0},
        {"remove a directory in the output directory",
         [&]() { return result(rmdir((out + "/sub").c_str())); }, EACCES},
        {"remove a file beside the output directory",
         [&]() { return result(unlink((tmp / "beside").c_str())); }, EACCES},
    };
    Result r = runner::runInChild([&]() {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            restrictPaths(product.c_str(), out.c_str(), CONFINE_MAY_REMOVE) < 1) {
            return 99;
        }
        for (const Op &o : ops) {
            printf("%d\n", o.op());
        }
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    for (const Op &o : ops) {
        int ret = -1;
        in >> ret;
        EXPECT_EQ(ret, o.want) << o.what;
    }
}

// A process whose paths are confined as the tool confines them (Landlock)
// reaches what a run needs, and nothing else: each operation is tried in a
// child process so confined, and its outcome (0 or the errno) compared.  Rows that need a
// newer Landlock than the kernel's (or root, to make a device node) cannot
// be checked here: the test says which, and counts none of them; on a
// kernel without Landlock, only that the run goes on unconfined.
TEST(Confinement, RunReachesOnlyItsProductAndOutputDirectory)
{
    int abi = landlockVersion();
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    std::string out = tmp / "out";
    std::string plugins = tmp / "plugins";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(plugins.c_str(), 0755), 0);
    ASSERT_TRUE(fixture::writeFile(product, "product bytes"));
    ASSERT_TRUE(fixture::writeFile(tmp / "secret", "beside the product"));
    ASSERT_TRUE(fixture::writeFile(tmp / "target", "outside"));
    ASSERT_TRUE(fixture::writeFile(out + "/old.jpg", "an earlier image"));
    ASSERT_TRUE(fixture::writeFile(out + "/other.jpg", "another image"));
    ASSERT_TRUE(fixture::writeFile(plugins + "/libfilter.so", "a filter plugin"));
    ASSERT_TRUE(fixture::writeFile(tmp / "long", "kept at its length"));
    ASSERT_EQ(symlink((tmp / "target").c_str(), (out + "/link.jpg").c_str()), 0);
    // A device node in the output directory (that of /dev/null), where
    // files may be written but devices not driven.
    const bool device = mknod((out + "/device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    // A socket of the abstract namespace, listened on outside the run.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un abstract;
    memset(&abstract, 0, sizeof(abstract));
    abstract.sun_family = AF_UNIX;
    std::string name = "fts_cam_dump-test-" + std::to_string(getpid());
    memcpy(abstract.sun_path + 1, name.data(), name.size());
    socklen_t abstract_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listener, (struct sockaddr *)&abstract, abstract_len), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    auto openErr = [](const std::string &path, int flags) {
        return [=]() {
            int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
            if (fd < 0) {
                return errno;
            }
            close(fd);
            return 0;
        };
    };
    auto result = [](int ret) { return ret == 0 ? 0 : errno; };
    struct Op {
        const char *what;
        std::function<int()> op;
        int want; // 0 or the errno
        int min_abi;
        bool runs = true; // false: cannot be set up here
    };
    const Op ops[] = {
        {"read the product", openErr(product, O_RDONLY), 0, 1},
        {"read a plugin", openErr(plugins + "/libfilter.so", O_RDONLY), 0, 1},
        {"create an image in the output directory",
         openErr(out + "/new.jpg", O_WRONLY | O_CREAT | O_TRUNC), 0, 1},
        {"rewrite an image in the output directory", openErr(out + "/old.jpg", O_WRONLY | O_TRUNC),
         0, 1},
        {"read a file beside the product", openErr(tmp / "secret", O_RDONLY), EACCES, 1},
        {"list the product's folder", openErr(tmp.path(), O_RDONLY | O_DIRECTORY), EACCES, 1},
        {"read an image in the output directory", openErr(out + "/old.jpg", O_RDONLY), EACCES, 1},
        {"create a file beside the output directory",
         openErr(tmp / "new", O_WRONLY | O_CREAT | O_TRUNC), EACCES, 1},
        {"write through a link out of the output directory",
         openErr(out + "/link.jpg", O_WRONLY | O_TRUNC), EACCES, 1},
        {"make a directory in the output directory",
         [&]() { return result(mkdir((out + "/sub").c_str(), 0755)); }, EACCES, 1},
        {"remove a file in the output directory",
         [&]() { return result(unlink((out + "/other.jpg").c_str())); }, EACCES, 1},
        {"make a link in the output directory",
         [&]() { return result(symlink("/etc/passwd", (out + "/ln").c_str())); }, EACCES, 1},
        {"run a program",
         []() {
             pid_t pid = fork();
             if (pid == 0) {
                 execl("/bin/true", "true", (char *)NULL);
                 _exit(errno);
             }
             int st = 0;
             waitpid(pid, &st, 0);
             return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
         },
         EACCES, 1},
        {"connect to a TCP port",
         []() {
             int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             struct sockaddr_in a;
             memset(&a, 0, sizeof(a));
             a.sin_family = AF_INET;
             a.sin_port = htons(9);
             a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             int ret = connect(s, (struct sockaddr *)&a, sizeof(a)) == 0 ? 0 : errno;
             close(s);
             return ret;
         },
         EACCES, 4},
        {"signal a process outside", [&]() { return result(kill(getppid(), 0)); }, EPERM, 6},
        {"write into a file beside the product", openErr(tmp / "long", O_WRONLY), EACCES, 1},
        {"truncate a file beside the product",
         [&]() { return result(truncate((tmp / "long").c_str(), 0)); }, EACCES, 3},
        {"drive a device in the output directory",
         [&]() {
             int fd = open((out + "/device").c_str(), O_WRONLY | O_CLOEXEC);
             if (fd < 0) {
                 return errno;
             }
             struct termios t;
             int ret = ioctl(fd, TCGETS, &t) == 0 ? 0 : errno;
             close(fd);
             return ret;
         },
         EACCES, 5, device},
        {"connect to an abstract socket outside",
         [&]() {
             int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             int ret = connect(s, (struct sockaddr *)&abstract, abstract_len) == 0 ? 0 : errno;
             close(s);
             return ret;
         },
         EPERM, 6},
    };

    Result r = runner::runInChild([&]() {
        setenv("HDF5_PLUGIN_PATH", (tmp.path() + "/nowhere:" + plugins).c_str(), 1);
        int got = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
                      ? restrictPaths(product.c_str(), out.c_str(), 0)
                      : -1;
        printf("%d\n", got);
        for (const Op &o : ops) {
            printf("%d\n", abi >= o.min_abi && o.runs ? o.op() : -1);
        }
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &text = r.out;

    std::istringstream in(text);
    int got = -1;
    in >> got;
    EXPECT_EQ(got, abi) << "the Landlock version in force";
    int checked = 0;
    for (const Op &o : ops) {
        int ret = -1;
        in >> ret;
        if (abi < o.min_abi || !o.runs) {
            std::cout << "not checked on this machine (Landlock " << abi << ", row needs "
                      << o.min_abi << (o.runs ? "" : " and root") << "): " << o.what << "\n";
            continue;
        }
        EXPECT_EQ(ret, o.want) << o.what << " (Landlock " << abi << ")";
        checked++;
    }
    std::cout << checked << " of " << sizeof(ops) / sizeof(ops[0])
              << " rows checked on this machine\n";
    close(listener);
    EXPECT_EQ(fixture::readFile(tmp / "target"), "outside");
    EXPECT_EQ(fixture::readFile(tmp / "long"), "kept at its length");
    EXPECT_FALSE(fixture::exists(tmp / "new"));
}

// A name that leads out of the output directory (a link already sitting
// there) takes the open-failure path; nothing is written outside.  (On a
// kernel without Landlock the link is followed, as by any program.)
TEST(Confinement, ImageNameLeadingOutOfTheDirectoryFailsToOpen)
{
    const bool confined = landlockVersion() >= 1;
    struct Case {
        const char *what;
        bool target_exists;
    };
    const Case cases[] = {{"link to an existing file", true}, {"link to a new name", false}};
    CamProduct p = fixture::makeCam({3, 4, 5});
    for (const Case &c : cases) {
        Workspace s;
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        if (c.target_exists) {
            ASSERT_TRUE(fixture::writeFile(s.tmp / "outside", "kept as it was"));
        }
        std::string link = s.out + "/" + p.times.substr(16, 16) + ".jpg";
        ASSERT_EQ(symlink((s.tmp / "outside").c_str(), link.c_str()), 0);
        Result r = runner::run({s.product, s.out});
        if (!confined) {
            EXPECT_EQ(r.status, 0) << c.what;
            EXPECT_EQ(fixture::readFile(s.tmp / "outside"), fixture::image(p, 1)) << c.what;
            continue;
        }
        EXPECT_EQ(r.status, 40) << c.what;
        EXPECT_EQ(r.out, kOpened + fixture::pointLines(p, 2)) << c.what;
        EXPECT_EQ(r.err, "[ERROR] fopen() failure.\n[ERROR] mainProc_FTS() failed.\n   file : \"" +
                             s.product + "\"\n")
            << c.what;
        EXPECT_EQ(fixture::readFile(s.tmp / "outside"), c.target_exists ? "kept as it was" : "")
            << c.what;
        EXPECT_EQ(fixture::exists(s.tmp / "outside"), c.target_exists) << c.what;
    }
}

// The line that says what confinement took effect names the Landlock
// version, or the step that kept Landlock out and its error; and whether
// the system-call filter is loaded, or the step that failed; and only where
// they failed, the capabilities kept and the memory left unbounded.
TEST(Confinement, TheLineSaysWhatTookEffectAndWhyNot)
{
    struct Case {
        Confinement how;
        std::string line;
    };
    // What confineRun and limitRunMemory leave when all they try takes
    // effect, with the Landlock version and the filter's state given.
    auto how = [](int abi, ConfineFailure landlock, bool filtered, ConfineFailure filter) {
        Confinement c;
        c.landlock_abi = abi;
        c.landlock = landlock;
        c.filtered = filtered;
        c.filter = filter;
        c.caps_dropped = true;
        c.caps = {NULL, 0};
        c.memory_limited = true;
        c.memory_allowance = 1 << 30;
        c.memory = {NULL, 0};
        return c;
    };
    Confinement kept = how(7, {NULL, 0}, true, {NULL, 0});
    kept.caps_dropped = false;
    kept.caps = {"capset", EPERM};
    Confinement unbounded = how(7, {NULL, 0}, true, {NULL, 0});
    unbounded.memory_limited = false;
    unbounded.memory = {"setrlimit(RLIMIT_DATA)", EINVAL};
    Confinement unasked = how(7, {NULL, 0}, true, {NULL, 0});
    unasked.memory_limited = false;
    const Case cases[] = {
        {how(6, {NULL, 0}, true, {NULL, 0}),
         "[CONFINEMENT] Landlock ABI 6; system-call filter loaded"},
        {how(0, {"landlock_create_ruleset", ENOSYS}, true, {NULL, 0}),
         "[CONFINEMENT] no Landlock (landlock_create_ruleset: " + std::string(strerror(ENOSYS)) +
             "); system-call filter loaded"},
        {how(1, {NULL, 0}, false, {"seccomp", EACCES}),
         "[CONFINEMENT] Landlock ABI 1; system-call filter not loaded (seccomp: " +
             std::string(strerror(EACCES)) + ")"},
        {how(0, {"landlock_create_ruleset", 0}, false, {"building the filter (libseccomp)", 0}),
         "[CONFINEMENT] no Landlock (landlock_create_ruleset); system-call filter not loaded "
         "(building the filter (libseccomp))"},
        {kept, "[CONFINEMENT] Landlock ABI 7; system-call filter loaded; capabilities kept "
               "(capset: " +
                   std::string(strerror(EPERM)) + ")"},
        {unbounded, "[CONFINEMENT] Landlock ABI 7; system-call filter loaded; memory not limited "
                    "(setrlimit(RLIMIT_DATA): " +
                        std::string(strerror(EINVAL)) + ")"},
        // A memory bound never asked for (a run confined without one) is
        // not named.
        {unasked, "[CONFINEMENT] Landlock ABI 7; system-call filter loaded"},
    };
    char buf[512];
    for (const Case &c : cases) {
        EXPECT_EQ(describeConfinement(&c.how, buf, sizeof(buf)), c.line);
    }
}

// The calls a confined run never needs and a hijacked one could use to
// reach out are refused, with EPERM (the library would fail as on a
// kernel without them), whatever Landlock offers: each is tried in a child
// process confined as the tool confines itself, once as it is and once
// with Landlock refused as on a kernel without it.  Each call is given
// arguments under which, let through, it would fail otherwise (or do
// nothing harmful).  Threads stay allowed, and a terminal can still be
// asked whether it is one.
TEST(Confinement, NoWayOutWhateverLandlockOffers)
{
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    std::string out = tmp / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_TRUE(fixture::writeFile(product, "product bytes"));
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);

    auto err = [](long ret) { return ret < 0 ? errno : 0; };
    // A call that makes a descriptor: closed again if it was let through.
    auto fdErr = [](long ret) {
        if (ret < 0) {
            return errno;
        }
        close((int)ret);
        return 0;
    };
    // A call that makes a process: the new one ends at once.
    auto forkErr = [](long ret) {
        if (ret == 0) {
            _exit(0);
        }
        if (ret < 0) {
            return errno;
        }
        waitpid((pid_t)ret, NULL, 0);
        return 0;
    };
    const char *none = "/nonexistent/fts_cam_dump";
    const int target = pipefd[1]; // not a terminal: ENOTTY if let through
    struct Call {
        const char *what;
        std::function<int()> call;
        int want;
    };
    const Call calls[] = {
        {"no new privileges", []() { return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0 : 1; },
         0},
        {"socket (UDP)", [&]() { return fdErr(syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0)); },
         EPERM},
        {"socket (named by a path)",
         [&]() { return fdErr(syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0)); }, EPERM},
        {"socket (netlink)", [&]() { return fdErr(syscall(SYS_socket, AF_NETLINK, SOCK_RAW, 0)); },
         EPERM},
        {"socketpair",
         [&]() {
             int sv[2] = {-1, -1};
             long ret = syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, sv);
             if (ret == 0) {
                 close(sv[0]);
                 close(sv[1]);
             }
             return err(ret);
         },
         EPERM},
        {"connect", [&]() { return err(syscall(SYS_connect, -1, NULL, 0)); }, EPERM},
        {"bind", [&]() { return err(syscall(SYS_bind, -1, NULL, 0)); }, EPERM},
        {"listen", [&]() { return err(syscall(SYS_listen, -1, 1)); }, EPERM},
        {"accept", [&]() { return err(syscall(SYS_accept, -1, NULL, NULL)); }, EPERM},
        {"accept4", [&]() { return err(syscall(SYS_accept4, -1, NULL, NULL, 0)); }, EPERM},
        {"sendto", [&]() { return err(syscall(SYS_sendto, -1, NULL, 0, 0, NULL, 0)); }, EPERM},
        {"sendmsg", [&]() { return err(syscall(SYS_sendmsg, -1, NULL, 0)); }, EPERM},
        {"sendmmsg", [&]() { return err(syscall(SYS_sendmmsg, -1, NULL, 0, 0)); }, EPERM},
        {"recvfrom", [&]() { return err(syscall(SYS_recvfrom, -1, NULL, 0, 0, NULL, NULL)); },
         EPERM},
        {"recvmsg", [&]() { return err(syscall(SYS_recvmsg, -1, NULL, 0)); }, EPERM},
        {"recvmmsg", [&]() { return err(syscall(SYS_recvmmsg, -1, NULL, 0, 0, NULL)); }, EPERM},
        {"getsockopt", [&]() { return err(syscall(SYS_getsockopt, -1, 0, 0, NULL, NULL)); }, EPERM},
        {"setsockopt", [&]() { return err(syscall(SYS_setsockopt, -1, 0, 0, NULL, 0)); }, EPERM},
        {"getsockname", [&]() { return err(syscall(SYS_getsockname, -1, NULL, NULL)); }, EPERM},
        {"getpeername", [&]() { return err(syscall(SYS_getpeername, -1, NULL, NULL)); }, EPERM},
        {"shutdown", [&]() { return err(syscall(SYS_shutdown, -1, 0)); }, EPERM},
        {"execve",
         [&]() {
             const char *argv[] = {"true", NULL};
             return err(syscall(SYS_execve, "/bin/true", argv, environ));
         },
         EPERM},
        {"execveat",
         [&]() {
             const char *argv[] = {"true", NULL};
             return err(syscall(SYS_execveat, AT_FDCWD, "/bin/true", argv, environ, 0));
         },
         EPERM},
        {"fork", [&]() { return forkErr(syscall(SYS_fork)); }, EPERM},
        {"vfork", [&]() { return forkErr(syscall(SYS_vfork)); }, EPERM},
        {"clone of a process",
         [&]() { return forkErr(syscall(SYS_clone, SIGCHLD, NULL, NULL, NULL, 0)); }, EPERM},
        {"clone3", [&]() { return forkErr(syscall(SYS_clone3, NULL, 0)); }, ENOSYS},
        {"a thread",
         []() {
             int ran = 0;
             std::thread t([&]() { ran = 1; });
             t.join();
             return ran == 1 ? 0 : 1;
         },
         0},
        {"ptrace", [&]() { return err(syscall(SYS_ptrace, PTRACE_PEEKUSER, getppid(), 0, 0)); },
         EPERM},
        {"process_vm_readv",
         [&]() { return err(syscall(SYS_process_vm_readv, getppid(), NULL, 0, NULL, 0, 0)); },
         EPERM},
        {"process_vm_writev",
         [&]() { return err(syscall(SYS_process_vm_writev, getppid(), NULL, 0, NULL, 0, 0)); },
         EPERM},
        {"io_uring_setup", [&]() { return fdErr(syscall(SYS_io_uring_setup, 1, NULL)); }, EPERM},
        {"io_uring_enter", [&]() { return err(syscall(SYS_io_uring_enter, -1, 0, 0, 0, NULL, 0)); },
         EPERM},
        {"io_uring_register", [&]() { return err(syscall(SYS_io_uring_register, -1, 0, NULL, 0)); },
         EPERM},
        {"bpf", [&]() { return fdErr(syscall(SYS_bpf, -1, NULL, 0)); }, EPERM},
        {"perf_event_open",
         [&]() { return fdErr(syscall(SYS_perf_event_open, NULL, 0, -1, -1, 0)); }, EPERM},
        {"userfaultfd", [&]() { return fdErr(syscall(SYS_userfaultfd, -1)); }, EPERM},
        {"add_key", [&]() { return err(syscall(SYS_add_key, NULL, NULL, NULL, 0, 0)); }, EPERM},
        {"request_key", [&]() { return err(syscall(SYS_request_key, NULL, NULL, NULL, 0)); },
         EPERM},
        {"keyctl", [&]() { return err(syscall(SYS_keyctl, -1, 0, 0, 0, 0)); }, EPERM},
        {"mount", [&]() { return err(syscall(SYS_mount, NULL, NULL, NULL, 0, NULL)); }, EPERM},
        {"umount2", [&]() { return err(syscall(SYS_umount2, none, 0)); }, EPERM},
        {"pivot_root", [&]() { return err(syscall(SYS_pivot_root, NULL, NULL)); }, EPERM},
        {"chroot", [&]() { return err(syscall(SYS_chroot, none)); }, EPERM},
        {"unshare", [&]() { return err(syscall(SYS_unshare, 0)); }, EPERM},
        {"setns", [&]() { return err(syscall(SYS_setns, -1, 0)); }, EPERM},
        {"open_tree", [&]() { return fdErr(syscall(SYS_open_tree, -1, NULL, 0)); }, EPERM},
        {"move_mount", [&]() { return err(syscall(SYS_move_mount, -1, NULL, -1, NULL, 0)); },
         EPERM},
        {"fsopen", [&]() { return fdErr(syscall(SYS_fsopen, NULL, 0)); }, EPERM},
        {"fsconfig", [&]() { return err(syscall(SYS_fsconfig, -1, 0, NULL, NULL, 0)); }, EPERM},
        {"fsmount", [&]() { return fdErr(syscall(SYS_fsmount, -1, 0, 0)); }, EPERM},
        {"fspick", [&]() { return fdErr(syscall(SYS_fspick, -1, NULL, 0)); }, EPERM},
        {"mount_setattr", [&]() { return err(syscall(SYS_mount_setattr, -1, NULL, 0, NULL, 0)); },
         EPERM},
        {"personality", [&]() { return err(syscall(SYS_personality, 0xffffffff)); }, EPERM},
        {"chmod", [&]() { return err(syscall(SYS_chmod, none, 0)); }, EPERM},
        {"fchmod", [&]() { return err(syscall(SYS_fchmod, -1, 0)); }, EPERM},
        {"fchmodat", [&]() { return err(syscall(SYS_fchmodat, AT_FDCWD, none, 0)); }, EPERM},
        {"fchmodat2", [&]() { return err(syscall(452, AT_FDCWD, none, 0, 0)); }, EPERM},
        {"chown", [&]() { return err(syscall(SYS_chown, none, 0, 0)); }, EPERM},
        {"fchown", [&]() { return err(syscall(SYS_fchown, -1, 0, 0)); }, EPERM},
        {"lchown", [&]() { return err(syscall(SYS_lchown, none, 0, 0)); }, EPERM},
        {"fchownat", [&]() { return err(syscall(SYS_fchownat, AT_FDCWD, none, 0, 0, 0)); }, EPERM},
        {"utime", [&]() { return err(syscall(SYS_utime, none, NULL)); }, EPERM},
        {"utimes", [&]() { return err(syscall(SYS_utimes, none, NULL)); }, EPERM},
        {"futimesat", [&]() { return err(syscall(SYS_futimesat, AT_FDCWD, none, NULL)); }, EPERM},
        {"utimensat", [&]() { return err(syscall(SYS_utimensat, -1, NULL, NULL, 0)); }, EPERM},
        {"setxattr", [&]() { return err(syscall(SYS_setxattr, none, "user.x", "", 0, 0)); }, EPERM},
        {"lsetxattr", [&]() { return err(syscall(SYS_lsetxattr, none, "user.x", "", 0, 0)); },
         EPERM},
        {"fsetxattr", [&]() { return err(syscall(SYS_fsetxattr, -1, "user.x", "", 0, 0)); }, EPERM},
        {"setxattrat", [&]() { return err(syscall(463, -1, none, 0, "user.x", NULL, 0)); }, EPERM},
        {"removexattr", [&]() { return err(syscall(SYS_removexattr, none, "user.x")); }, EPERM},
        {"lremovexattr", [&]() { return err(syscall(SYS_lremovexattr, none, "user.x")); }, EPERM},
        {"fremovexattr", [&]() { return err(syscall(SYS_fremovexattr, -1, "user.x")); }, EPERM},
        {"removexattrat", [&]() { return err(syscall(466, -1, none, 0, "user.x")); }, EPERM},
        {"ioctl TIOCSTI (push a key into a terminal)",
         [&]() {
             char key = 'x';
             return err(syscall(SYS_ioctl, target, TIOCSTI, &key));
         },
         EPERM},
        {"ioctl TIOCLINUX", [&]() { return err(syscall(SYS_ioctl, target, TIOCLINUX, NULL)); },
         EPERM},
        {"ioctl TCGETS with high bits set",
         [&]() {
             struct termios t;
             return err(syscall(SYS_ioctl, target, 0x100000000UL | TCGETS, &t));
         },
         EPERM},
        {"ioctl TCGETS (is it a terminal?)",
         [&]() {
             struct termios t;
             return err(syscall(SYS_ioctl, target, TCGETS, &t));
         },
         ENOTTY},
    };

    for (bool landlock : {true, false}) {
        std::string setup = landlock ? "as the tool sets itself up" : "with Landlock refused";
        Result r = runner::runInChild([&]() {
            if (!landlock && !refuseSyscalls({SYS_landlock_create_ruleset}, ENOSYS)) {
                return 3;
            }
            Confinement how;
            confineRun(product.c_str(), out.c_str(), 0, &how);
            printf("%d %d\n", how.filtered, how.landlock_abi > 0);
            for (const Call &c : calls) {
                printf("%d\n", c.call());
            }
            return 0;
        });
        ASSERT_EQ(r.status, 0) << setup << r.err;
        const std::string &text = r.out;
        std::istringstream in(text);
        int filtered = -1;
        int confined = -1;
        in >> filtered >> confined;
        EXPECT_EQ(filtered, 1) << setup << ": the filter is in force";
        EXPECT_EQ(confined, landlock && landlockVersion() > 0 ? 1 : 0) << setup;
        for (const Call &c : calls) {
            int ret = -1;
            in >> ret;
            EXPECT_EQ(ret, c.want) << c.what << ", " << setup << ": " << strerror(ret);
        }
    }
    close(pipefd[0]);
    close(pipefd[1]);
}

// A confined run reaches no other process, whatever Landlock offers and
// whoever runs it: it cannot signal one, change its limits, priority,
// CPUs, scheduling, I/O priority or memory placement, reach it through a
// pidfd, nor (run as root, where its capabilities would override the
// parent's not being dumpable) open its memory; it holds no capability;
// and once it has sealed its threads, it starts no more, so that it cannot
// use up the user's processes.  Each call is tried in a child
// process confined as the tool confines itself, once as it is and once
// with Landlock refused; towards another process with the values that
// process already has, so that a call let through changes nothing.  The
// same calls towards the run itself still work.
TEST(Confinement, NoOtherProcessIsReachedWhateverLandlockOffers)
{
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    std::string out = tmp / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_TRUE(fixture::writeFile(product, "product bytes"));
    // Another process of the user, not dumpable, as the parent of a run is
    // (it says so once it is).
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        prctl(PR_SET_DUMPABLE, 0);
        if (write(ready[1], "r", 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char said = 0;
    ASSERT_EQ(read(ready[0], &said, 1), 1);
    close(ready[0]);

    auto err = [](long ret) { return ret < 0 ? errno : 0; };
    // What the parent (this test) and the other process have, read before
    // the child confines itself: set again, nothing changes.
    struct rlimit files;
    ASSERT_EQ(prlimit(getpid(), RLIMIT_NOFILE, NULL, &files), 0);
    errno = 0;
    int nice_now = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
    long ioprio = syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, 0);
    ASSERT_GE(ioprio, 0);
    struct sched_param param;
    ASSERT_EQ(sched_getparam(0, &param), 0);
    int policy = sched_getscheduler(0);
    ASSERT_GE(policy, 0);
    bool root = geteuid() == 0;
    const std::string mem = "/proc/" + std::to_string(other) + "/mem";
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();

    struct Call {
        const char *what;
        std::function<int()> call;
        int want;
    };
    const Call calls[] = {
        // Signals: to the parent, another process, its own group: refused;
        // to itself (raise, abort): let through.
        {"kill the parent", [&]() { return err(kill(getppid(), 0)); }, EPERM},
        {"kill another process", [&]() { return err(kill(other, 0)); }, EPERM},
        {"kill its own process group", [&]() { return err(kill(0, 0)); }, EPERM},
        {"kill every process it may", [&]() { return err(kill(-1, 0)); }, EPERM},
        {"kill itself", [&]() { return err(kill(getpid(), 0)); }, 0},
        {"tkill another process", [&]() { return err(syscall(SYS_tkill, other, 0)); }, EPERM},
        {"tgkill another process", [&]() { return err(syscall(SYS_tgkill, other, other, 0)); },
         EPERM},
        {"tgkill one of its own threads (raise)",
         [&]() { return err(syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), 0)); }, 0},
        {"rt_sigqueueinfo to the parent",
         [&]() { return err(syscall(SYS_rt_sigqueueinfo, getppid(), 0, &info)); }, EPERM},
        {"rt_tgsigqueueinfo to the parent",
         [&]() { return err(syscall(SYS_rt_tgsigqueueinfo, getppid(), getppid(), 0, &info)); },
         EPERM},
        {"pidfd_send_signal", [&]() { return err(syscall(424, -1, 0, NULL, 0)); }, EPERM},
        // Limits, priorities, CPUs, scheduling, I/O priority.
        {"prlimit the parent's open files",
         [&]() { return err(prlimit(getppid(), RLIMIT_NOFILE, &files, NULL)); }, EPERM},
        {"prlimit another process's open files",
         [&]() { return err(prlimit(other, RLIMIT_NOFILE, &files, NULL)); }, EPERM},
        {"prlimit its own open files",
         [&]() { return err(prlimit(getpid(), RLIMIT_NOFILE, &files, NULL)); }, 0},
        {"setrlimit its own open files", [&]() { return err(setrlimit(RLIMIT_NOFILE, &files)); },
         0},
        {"setpriority of the parent",
         [&]() { return err(setpriority(PRIO_PROCESS, getppid(), nice_now)); }, EPERM},
        {"setpriority of its user's processes",
         [&]() { return err(setpriority(PRIO_USER, getuid(), nice_now)); }, EPERM},
        {"setpriority of its own group", [&]() { return err(setpriority(PRIO_PGRP, 0, nice_now)); },
         EPERM},
        {"setpriority of itself", [&]() { return err(setpriority(PRIO_PROCESS, 0, nice_now)); }, 0},
        {"getpriority of the parent",
         [&]() { return err(syscall(SYS_getpriority, PRIO_PROCESS, getppid())); }, EPERM},
        {"getpriority of itself",
         [&]() { return err(syscall(SYS_getpriority, PRIO_PROCESS, getpid())); }, 0},
        {"sched_setaffinity of the parent",
         [&]() { return err(sched_setaffinity(getppid(), sizeof(cpus), &cpus)); }, EPERM},
        {"sched_setaffinity of itself",
         [&]() { return err(sched_setaffinity(0, sizeof(cpus), &cpus)); }, 0},
        {"sched_setscheduler of the parent",
         [&]() { return err(sched_setscheduler(getppid(), policy, &param)); }, EPERM},
        {"sched_setparam of the parent", [&]() { return err(sched_setparam(getppid(), &param)); },
         EPERM},
        {"sched_setattr of the parent", [&]() { return err(syscall(314, getppid(), NULL, 0)); },
         EPERM},
        {"ioprio_set of the parent",
         [&]() { return err(syscall(SYS_ioprio_set, 1, getppid(), ioprio)); }, EPERM},
        {"ioprio_set of its user's processes",
         [&]() { return err(syscall(SYS_ioprio_set, 3 /* IOPRIO_WHO_USER */, getuid(), ioprio)); },
         EPERM},
        {"ioprio_set of itself", [&]() { return err(syscall(SYS_ioprio_set, 1, 0, ioprio)); }, 0},
        // Memory placement, comparing and reaching into processes.
        {"migrate_pages of the parent",
         [&]() { return err(syscall(SYS_migrate_pages, getppid(), 0, NULL, NULL)); }, EPERM},
        {"move_pages of the parent",
         [&]() { return err(syscall(SYS_move_pages, getppid(), 0, NULL, NULL, NULL, 0)); }, EPERM},
        {"kcmp", [&]() { return err(syscall(312, getpid(), getppid(), 0, 0, 0)); }, EPERM},
        {"pidfd_open of the parent",
         [&]() {
             long fd = syscall(434, getppid(), 0);
             if (fd >= 0) {
                 close((int)fd);
             }
             return err(fd);
         },
         EPERM},
        {"pidfd_getfd", [&]() { return err(syscall(438, -1, 0, 0)); }, EPERM},
        {"process_madvise", [&]() { return err(syscall(440, -1, NULL, 0, 0, 0)); }, EPERM},
        {"process_mrelease", [&]() { return err(syscall(448, -1, 0)); }, EPERM},
        {"open the memory of a process not dumpable",
         [&]() {
             int fd = open(mem.c_str(), O_RDWR | O_CLOEXEC);
             if (fd >= 0) {
                 close(fd);
             }
             return fd < 0 ? errno : 0;
         },
         EACCES},
        // Capabilities: none at all.
        {"capabilities (effective, permitted, inheritable)",
         []() {
             struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
             struct __user_cap_data_struct data[2];
             memset(data, 0, sizeof(data));
             if (syscall(SYS_capget, &head, data) != 0) {
                 return errno;
             }
             for (const auto &d : data) {
                 if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
                     return 1;
                 }
             }
             return 0;
         },
         0},
        // Only root may empty the bounding set (with CAP_SETPCAP); for
        // any other user it grants nothing, no program being run.
        {"capabilities in the bounding set, run as root",
         [&]() {
             for (int cap = 0; root && cap < 64; cap++) {
                 if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) {
                     return 1;
                 }
             }
             return 0;
         },
         0},
        // Threads: none once the run has sealed them (as the dump does once
        // it has started those it needs).
        {"a thread, before the run seals them",
         []() {
             int ran = 0;
             pthread_t t;
             int ret = pthread_create(&t, NULL, markRan, &ran);
             if (ret == 0) {
                 pthread_join(t, NULL);
             }
             return ret != 0 ? ret : ran == 1 ? 0 : 1;
         },
         0},
        {"sealing them", []() { return sealThreads() == 0 && threadsSealed() ? 0 : errno; }, 0},
        {"a thread, once sealed",
         []() {
             int ran = 0;
             pthread_t t;
             int ret = pthread_create(&t, NULL, markRan, &ran);
             if (ret == 0) {
                 pthread_join(t, NULL);
             }
             return ret;
         },
         EAGAIN},
        {"a thousand threads, once sealed (how many started)",
         []() {
             std::vector<pthread_t> started;
             int ran = 0;
             for (int i = 0; i < 1000; i++) {
                 pthread_t t;
                 if (pthread_create(&t, NULL, markRan, &ran) == 0) {
                     started.push_back(t);
                 }
             }
             for (pthread_t t : started) {
                 pthread_join(t, NULL);
             }
             return (int)started.size();
         },
         0},
    };

    for (bool landlock : {true, false}) {
        std::string setup = landlock ? "as the tool sets itself up" : "with Landlock refused";
        Result r = runner::runInChild([&]() {
            if (!landlock && !refuseSyscalls({SYS_landlock_create_ruleset}, ENOSYS)) {
                return 3;
            }
            Confinement how;
            confineRun(product.c_str(), out.c_str(), 0, &how);
            printf("%d %d %d\n", how.filtered, how.landlock_abi > 0, how.caps_dropped);
            for (const Call &c : calls) {
                printf("%d\n", c.call());
            }
            return 0;
        });
        ASSERT_EQ(r.status, 0) << setup << r.err;
        std::istringstream in(r.out);
        int filtered = -1;
        int confined = -1;
        int dropped = -1;
        in >> filtered >> confined >> dropped;
        EXPECT_EQ(filtered, 1) << setup << ": the filters are in force";
        EXPECT_EQ(confined, landlock && landlockVersion() > 0 ? 1 : 0) << setup;
        EXPECT_EQ(dropped, 1) << setup << ": the capabilities are dropped";
        for (const Call &c : calls) {
            int ret = -1;
            in >> ret;
            EXPECT_EQ(ret, c.want) << c.what << ", " << setup << ": " << strerror(ret);
        }
    }
    // What the parent had is what it has.
    struct rlimit files_after;
    ASSERT_EQ(prlimit(getpid(), RLIMIT_NOFILE, NULL, &files_after), 0);
    EXPECT_EQ(files_after.rlim_cur, files.rlim_cur);
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice_now);
    cpu_set_t cpus_after;
    ASSERT_EQ(sched_getaffinity(0, sizeof(cpus_after), &cpus_after), 0);
    EXPECT_TRUE(CPU_EQUAL(&cpus, &cpus_after));
    EXPECT_EQ(syscall(SYS_ioprio_get, 1, 0), ioprio);
    EXPECT_TRUE(alive(other));
    kill(other, SIGKILL);
    waitpid(other, NULL, 0);
}
