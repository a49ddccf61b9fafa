// Naming a failed product of fts_cam_dump_all on standard error, as it
// ends: `fts_cam_dump_all: <product>: status <n>: <cause>; see <log>`.  The
// cause is the line of its log that names it, the last `[ERROR] ` line
// before the driver's closing ones (`[ERROR] read_fts_dataset() failure.`
// and `[ERROR] mainProc_FTS() failed.`, which every failure ends with).
// Where the images or the log could not be written (a full disk, a quota),
// the log may hold nothing at all: the cause then says so, with the error
// the worker met writing its images, the parent writing the log, or failing
// that, writing a probe file beside them.
#include "failure_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// How much of the end of a log is searched for the cause: the driver's
// lines and the HDF5 library's report come after the last progress line.
const size_t TAIL_BYTES = 65536;

// What every cause line begins with, and the driver's closing lines.
const char ERROR_PREFIX[] = "[ERROR] ";
const char *const CLOSING_LINES[] = {
    "[ERROR] read_fts_dataset() failure.",
    "[ERROR] mainProc_FTS() failed.",
};

bool isClosingLine(const char *line, size_t len)
{
    for (const char *c : CLOSING_LINES) {
        if (strlen(c) == len && memcmp(line, c, len) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// The line of the log open at `log_fd` (readable) that names the cause of
// its product's failure, without its newline; empty if it has none.
std::string logCause(int log_fd)
{
    std::string tail(TAIL_BYTES, '\0');
    struct stat sb;
    uint64_t from;
    ssize_t n;
    size_t end;
    size_t start;
    size_t first = 0;

    if (fstat(log_fd, &sb) != 0 || sb.st_size <= 0) {
        return "";
    }
    from = (uint64_t)sb.st_size > TAIL_BYTES ? (uint64_t)sb.st_size - TAIL_BYTES : 0;
    do {
        n = pread(log_fd, &tail[0], tail.size(), (off_t)from);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return "";
    }
    tail.resize((size_t)n);
    // A line cut by the start of the window is not whole.
    if (from > 0) {
        size_t nl = tail.find('\n');
        first = nl == std::string::npos ? tail.size() : nl + 1;
    }
    // The lines from the last one back; `end` is where a line ends (its
    // newline, or the end of the log).
    end = tail.size();
    if (end > first && tail[end - 1] == '\n') {
        end--;
    }
    while (end > first) {
        start = tail.rfind('\n', end - 1);
        start = start == std::string::npos || start < first ? first : start + 1;
        if (end - start >= strlen(ERROR_PREFIX) &&
            memcmp(tail.data() + start, ERROR_PREFIX, strlen(ERROR_PREFIX)) == 0 &&
            !isClosingLine(tail.data() + start, end - start)) {
            return tail.substr(start, end - start);
        }
        if (start == first) {
            break;
        }
        end = start - 1;
    }
    return "";
}

// Whether the folder `dir_fd` takes data now: write a probe file `name`
// of a few kilobytes there, make it durable and remove it.  Returns 0, or
// the error (errno) that writing it met.
int probeWrite(int dir_fd, const char *name)
{
    char block[4096];
    int err = 0;
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ssize_t n;

    if (fd < 0) {
        return errno;
    }
    memset(block, 0, sizeof(block));
    do {
        n = write(fd, block, sizeof(block));
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof(block)) {
        err = n < 0 ? errno : ENOSPC;
    } else if (fsync(fd) != 0) {
        err = errno;
    }
    if (close(fd) != 0 && err == 0) {
        err = errno;
    }
    unlinkat(dir_fd, name, 0);
    return err;
}

// The cause of a failure whose log names none, where writing the images
// (`image_errno`) or the log (`log_errno`) met an error (0: none known).
std::string writeFailureCause(int image_errno, int log_errno)
{
    if (image_errno != 0 && log_errno != 0) {
        return std::string("its images could not be written (") + strerror(image_errno) +
               "), nor its log (" + strerror(log_errno) + ")";
    }
    if (image_errno != 0) {
        return std::string("its images could not be written (") + strerror(image_errno) + ")";
    }
    if (log_errno != 0) {
        return std::string("its log could not be written (") + strerror(log_errno) + ")";
    }
    return "its log names no cause";
}
