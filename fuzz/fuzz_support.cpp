#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzsupport {

namespace {

Sandbox g_sandbox;

// Remove the scratch area at a normal exit (a crash leaves it for study).
void removeSandbox()
{
    if (g_sandbox.root.empty()) {
        return;
    }
    for (const std::string &dir : {g_sandbox.out, g_sandbox.root}) {
        DIR *d = opendir(dir.c_str());
        if (d == NULL) {
            continue;
        }
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                unlink((dir + "/" + e->d_name).c_str());
            }
        }
        closedir(d);
    }
    rmdir(g_sandbox.out.c_str());
    rmdir(g_sandbox.root.c_str());
}

std::string readWhole(const std::string &path)
{
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        fail("cannot open " + path + ": " + strerror(errno));
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        bytes.append(buf, (size_t)n);
    }
    close(fd);
    if (n < 0) {
        fail("cannot read " + path + ": " + strerror(errno));
    }
    return bytes;
}

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

} // namespace

void fail(const std::string &why)
{
    fprintf(stderr, "\n*** fuzz check failed: %s\n", why.c_str());
    fflush(stderr);
    abort();
}

const Sandbox &sandbox()
{
    if (!g_sandbox.root.empty()) {
        return g_sandbox;
    }
    const char *env = getenv("FTS_FUZZ_TMP");
    std::string base;
    struct stat st;
    if (env != NULL && *env != '\0') {
        base = env;
        mkdir(base.c_str(), 0700);
    } else if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) {
        base = "/dev/shm";
    } else {
        base = "/tmp";
    }
    std::string templ = base + "/fts_fuzz_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == NULL) {
        fail("mkdtemp " + templ + ": " + strerror(errno));
    }
    g_sandbox.root = buf.data();
    g_sandbox.out = g_sandbox.root + "/out";
    if (mkdir(g_sandbox.out.c_str(), 0700) != 0) {
        fail("mkdir " + g_sandbox.out + ": " + strerror(errno));
    }
    atexit(removeSandbox);
    return g_sandbox;
}

std::vector<std::string> listDir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == NULL) {
        fail("cannot list " + path + ": " + strerror(errno));
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void emptyOutDir()
{
    for (const std::string &name : listDir(sandbox().out)) {
        std::string path = sandbox().out + "/" + name;
        if (unlink(path.c_str()) != 0) {
            fail("cannot remove " + path + ": " + strerror(errno));
        }
    }
}

Expected expectDump(Buffer numPoints, Buffer fileSize, Buffer times, Buffer stream)
{
    // The rules: N is the first int32 of numPoints; it needs N lengths, none
    // negative, N 16-byte time records, and images that end within the
    // stream.  A product that breaks
    // any of them is refused before a file is written.
    Expected want;
    if (numPoints.size < 4) {
        want.ret = 9;
        return want;
    }
    int64_t n = (int32_t)le32(numPoints.data);
    if (n <= 0) {
        return want;
    }
    if (fileSize.size / 4 < (uint64_t)n || times.size / 16 < (uint64_t)n) {
        want.ret = 9;
        return want;
    }
    uint64_t total = 0;
    for (int64_t i = 0; i < n; i++) {
        int64_t len = (int32_t)le32(fileSize.data + 4 * i);
        if (len < 0) {
            want.ret = 9;
            return want;
        }
        total += (uint64_t)len;
    }
    if (total > stream.size) {
        want.ret = 9;
        return want;
    }

    // Each point writes "<stem>.jpg", the stem being its record up to the
    // first NUL; a point whose name an image of this run already has is
    // written as "<stem>_<index>.jpg" (then "_2", "_3", ... after that),
    // so that every image is kept.  A stem with a slash stops the dump
    // there, keeping the files before it.
    uint64_t offset = 0;
    for (int64_t i = 0; i < n; i++) {
        const char *rec = (const char *)times.data + 16 * i;
        std::string stem(rec, strnlen(rec, 16));
        if (stem.find('/') != std::string::npos) {
            want.ret = 9;
            break;
        }
        std::string name = stem;
        if (want.files.count(name + ".jpg") != 0) {
            name = stem + "_" + std::to_string(i);
            for (int k = 2; want.files.count(name + ".jpg") != 0; k++) {
                name = stem + "_" + std::to_string(i) + "_" + std::to_string(k);
            }
        }
        size_t len = (size_t)(int32_t)le32(fileSize.data + 4 * i);
        want.files[name + ".jpg"] = std::string((const char *)stream.data + offset, len);
        offset += len;
    }
    return want;
}

void checkDump(const Expected &want, int ret, const std::vector<std::string> &allowed)
{
    const Sandbox &s = sandbox();
    if (ret != want.ret) {
        fail("dump returned " + std::to_string(ret) + ", expected " + std::to_string(want.ret));
    }
    std::vector<std::string> names = listDir(s.out);
    if (names.size() != want.files.size()) {
        fail("output directory holds " + std::to_string(names.size()) + " files, expected " +
             std::to_string(want.files.size()));
    }
    for (const std::string &name : names) {
        auto it = want.files.find(name);
        if (it == want.files.end()) {
            fail("unexpected file \"" + name + "\" in the output directory");
        }
        struct stat st;
        if (lstat((s.out + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            fail("\"" + name + "\" is not a regular file");
        }
        if (readWhole(s.out + "/" + name) != it->second) {
            fail("\"" + name + "\" does not hold the image bytes");
        }
    }
    std::vector<std::string> root_want = allowed;
    root_want.push_back("out");
    std::sort(root_want.begin(), root_want.end());
    if (listDir(s.root) != root_want) {
        fail("something was written beside the output directory");
    }
}

void checkDumpLoosely(int ret, const std::vector<std::string> &allowed)
{
    const Sandbox &s = sandbox();
    if (ret != 0 && ret != 9) {
        fail("dump returned " + std::to_string(ret));
    }
    for (const std::string &name : listDir(s.out)) {
        struct stat st;
        if (lstat((s.out + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            fail("\"" + name + "\" is not a regular file");
        }
    }
    std::vector<std::string> root_want = allowed;
    root_want.push_back("out");
    std::sort(root_want.begin(), root_want.end());
    if (listDir(s.root) != root_want) {
        fail("something was written beside the output directory");
    }
}

} // namespace fuzzsupport

// Sanitizer settings of every fuzz process.  A product may declare datasets
// of any size; allocations beyond 256 MiB fail as on a machine short of
// memory, which the tool must report, instead of ending the run.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=256:detect_leaks=1";
}

extern "C" const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

// The HDF5 library loses memory of its own on some corrupt files (see
// doc/limits.md).  Leaks whose allocation stack passes through the
// library are therefore not findings; buffers the tool allocates are still
// checked, and library objects left open are caught by the targets.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libhdf5_serial.so\n";
}
