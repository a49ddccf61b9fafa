// A dry run of fts_cam_dump_all (-n, --dry-run): what the run would do with
// each product, and what it would pass over and why, said on standard
// output, one a line; nothing is made, written or run.  The record is read
// as it stands (journal.cpp), and so are the claims of a run that holds
// OUT_ROOT now.
//
// Each line is "<action> (<why>): <product>", and for a product the output
// it would have, " -> OUT_ROOT/<name>"; names are quoted as status.txt
// quotes them.  For programs (--list-format), the same as four fields: the
// action as one word (extract, skip, claimed, pass, refuse), the product's
// last status in the record or "-", its output name or "-", and the path;
// tab-separated with names quoted, or each ended by a NUL with names as
// they are.  The lines for people:
//   extract (new) | (failed before, with status <n>) | (changed since it
//     was extracted with 0) | (extracted before with 0, but its output
//     folder is gone) | (forced: extracted before with 0)
//   skip (extracted before with 0, unchanged) | (being extracted by
//     another run)
//   pass over (not an HDF5 file) | (left out by --name or --exclude) |
//     (holds the state of fts_cam_dump_all) | (cannot be read: <error>) |
//     (cannot be reached: <error>)
//   refuse (it shares an output with another product, or its output name
//     is reserved)
#include "dry_run.h"

#include "archive_state.h"
#include "claims.h"
#include "exit_status.h"
#include "journal.h"
#include "status_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// One entry of the list: the action, why, and the path, with the output
// it would have (`out`, below `out_root`; empty where it has none) and its
// last recorded status (-1: none).  As text, "<action> (<why>): <path>
// -> <OUT_ROOT/out>"; as tab-separated or NUL-terminated fields, the action
// as one word (`word`), the status or "-", the output name or "-", and the
// path.
static void sayLine(ListFormat format, const char *action, const char *word, const std::string &why,
                    const char *path, size_t len, const char *out_root, const std::string &out,
                    int status)
{
    std::string line;
    std::string st = status >= 0 ? std::to_string(status) : "-";
    std::string whole = std::string(out_root) + "/" + out;

    switch (format) {
        case ListFormat::Text:
            line = std::string(action) + " (" + why + "): " + quoteName(path, len, false);
            if (!out.empty()) {
                line += " -> " + quoteName(whole.data(), whole.size(), false);
            }
            printf("%s\n", line.c_str());
            break;
        case ListFormat::Tsv:
            printf("%s\t%s\t%s\t%s\n", word, st.c_str(),
                   out.empty() ? "-" : quoteName(out.data(), out.size(), false).c_str(),
                   quoteName(path, len, false).c_str());
            break;
        case ListFormat::Nul:
            printf("%s%c%s%c", word, 0, st.c_str(), 0);
            if (out.empty()) {
                printf("-%c", 0);
            } else {
                fwrite(out.data(), 1, out.size(), stdout);
                putchar(0);
            }
            fwrite(path, 1, len, stdout);
            putchar(0);
            break;
    }
}

// Why `o` was passed over, in its line's words.
static std::string passedWhy(const PassedOver &o)
{
    switch (o.why) {
        case PASSED_NOT_HDF5:
            return "not an HDF5 file";
        case PASSED_RULES:
            return "left out by --name or --exclude";
        case PASSED_STATE:
            return "holds the state of fts_cam_dump_all";
        case PASSED_UNREADABLE:
            return std::string("cannot be read: ") + strerror(o.err);
        default:
            return std::string("cannot be reached: ") + strerror(o.err);
    }
}

// Say what a run over the (sorted, checked) `list` into `out_root` would
// do, with `force` as --force gives it; `refused`: the checks refused the
// run (its products in conflict are PRODUCT_REFUSED), which would then
// extract nothing.  `g` holds what gathering passed over.  Returns the exit
// status the run would end with: 40 where it would be refused or where a
// path could not be read, else 0 (whatever the products' runs would give).
int dryRun(const char *out_root, bool force, bool refused, ListFormat format, ProductList *list,
           const Gathered *g)
{
    int iret = STATUS_OK;
    ArchiveState st;
    EarlierNames earlier;
    bool other_run = false;
    size_t extract = 0;
    size_t skip = 0;
    size_t claimed = 0;
    struct stat sb;
    std::string out_name;
    char why[64];
    size_t i;

    st.root_fd = st.state_fd = st.work_fd = st.live_fd = -1;
    if (refused) {
        for (i = 0; i < list->count; i++) {
            ArchProduct *p = productAt(list, i);
            if (p->state == PRODUCT_REFUSED) {
                out_name.assign(productName(list, p) + p->out_start, p->out_len);
                sayLine(format, "refuse", "refuse",
                        "it shares an output with another product, or its output name is "
                        "reserved",
                        productName(list, p), p->name_len, out_root, out_name, -1);
            }
        }
        fprintf(stderr, "fts_cam_dump_all: dry run: the run would be refused; nothing would be "
                        "extracted.\n");
        iret = STATUS_FAILED;
        goto exit_func;
    }
    if (peekArchiveState(out_root, &st, &other_run) != ARCH_OK ||
        (st.state_fd >= 0 && peekJournal(&st, list, &earlier) != ARCH_OK)) {
        iret = STATUS_FAILED;
        goto exit_func;
    }
    tellEarlierNames(list, out_root, &earlier);
    for (i = 0; i < list->count; i++) {
        ArchProduct *p = productAt(list, i);
        const char *name = productName(list, p);
        const char *action = "extract";
        std::string reason;
        bool done = p->recorded == RECORDED_DONE || p->recorded == RECORDED_DONE_NOW;
        bool claimed_now = false;

        out_name.assign(name + p->out_start, p->out_len);
        if (other_run && st.work_fd >= 0 &&
            fstatat(st.work_fd, workName(out_name.data(), out_name.size()).c_str(), &sb,
                    AT_SYMLINK_NOFOLLOW) == 0) {
            action = "skip";
            reason = "being extracted by another run";
            claimed_now = true;
        } else if (done && st.root_fd >= 0 &&
                   fstatat(st.root_fd, out_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(sb.st_mode)) {
            if (force) {
                reason = "forced: extracted before with 0";
            } else {
                action = "skip";
                reason = "extracted before with 0, unchanged";
            }
        } else if (done) {
            reason = "extracted before with 0, but its output folder is gone";
        } else if (p->recorded == RECORDED_ZERO) {
            reason = "changed since it was extracted with 0";
        } else if (st.state_fd >= 0 && p->status > 0) {
            snprintf(why, sizeof(why), "failed before, with status %d", (int)p->status);
            reason = why;
        } else {
            reason = "new";
        }
        if (strcmp(action, "extract") == 0) {
            extract++;
        } else if (claimed_now) {
            claimed++;
        } else {
            skip++;
        }
        sayLine(format, action, claimed_now ? "claimed" : action, reason, name, p->name_len,
                out_root, out_name, st.state_fd >= 0 ? p->status : -1);
    }
    for (const PassedOver &o : g->passed) {
        sayLine(format, "pass over", "pass", passedWhy(o), o.path.data(), o.path.size(), out_root,
                "", -1);
    }
    fprintf(stderr,
            "fts_cam_dump_all: dry run: %zu products: %zu would be extracted, %zu skipped "
            "(extracted before), %zu left to another run; %zu %s passed over; nothing was "
            "written.\n",
            list->count, extract, skip, claimed, g->passed.size(),
            g->passed.size() == 1 ? "path" : "paths");
    if (g->unreachable != 0) {
        iret = STATUS_FAILED;
    }

exit_func:
    closeArchiveState(&st);
    return iret;
}
