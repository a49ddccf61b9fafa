// The products of an archive run: output names, their order, and outputs
// that would meet.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "archive_list.h"
#include "archive_state.h"

TEST(ArchiveUnits, OutputNameIsThePathBelowTheFolderLessTheExtension)
{
    struct Case {
        std::string name;
        size_t base;
        std::string out;
    };
    const Case cases[] = {
        {"/data/l1b/2026/01/X_VORNEDFTS.h5", 10, "2026/01/X_VORNEDFTS"},
        {"dir/a.tar.h5", 4, "a.tar"},
        {"dir/x.y/name", 4, "x.y/name"},
        {"dir/.h5", 4, ".h5"},
        {"dir/..h5", 4, "."},
        {"noext", 0, "noext"},
        {"dir/a.", 4, "a"},
        {"dir/new\nline.h5", 4, "new\nline"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(std::string(c.name.c_str() + c.base, outputNameLength(c.name.c_str(), c.base)),
                  c.out)
            << c.name;
    }
}

// Products sort by their bytes whatever the locale, and two products whose
// outputs would meet are named: the same folder or log, or one inside the
// other's folder.
TEST(ArchiveUnits, ProductsSortByBytesAndSharedOutputsAreFound)
{
    struct Case {
        std::vector<std::pair<std::string, size_t>> products; // name, where its output name starts
        int result;
    };
    const Case cases[] = {
        {{{"f/b", 2}, {"f/a", 2}, {"f/\xc3\xa9", 2}, {"f/B", 2}}, ARCH_OK},
        {{{"f/a.h5", 2}, {"g/a.h5", 2}}, ARCH_CONFLICT},
        {{{"f/a.h5", 2}, {"f/a.log.h5", 2}}, ARCH_CONFLICT},
        {{{"f/a.h5", 2}, {"f/a/b.h5", 2}}, ARCH_CONFLICT},
        {{{"f/a.h5", 2}, {"f/a.log/b.h5", 2}}, ARCH_CONFLICT},
        {{{"f/a.h5", 2}, {"f/a.b/c.h5", 2}, {"f/a-b.h5", 2}}, ARCH_OK},
        {{{"f/.fts_cam_dump_all/x.h5", 2}}, ARCH_CONFLICT},
        {{{"f/...h5", 2}}, ARCH_CONFLICT},
    };
    struct stat st;
    memset(&st, 0, sizeof(st));
    for (const Case &c : cases) {
        ProductList list;
        initProductList(&list);
        for (const auto &p : c.products) {
            ASSERT_EQ(addProduct(&list, p.first.data(), p.first.size(), p.second, FROM_FOLDER, &st),
                      ARCH_OK);
        }
        ASSERT_EQ(sortProducts(&list), ARCH_OK);
        EXPECT_EQ(checkOutputPaths(&list, "out"), c.result)
            << c.products[1 % c.products.size()].first;
        for (size_t i = 1; i < list.count; i++) {
            EXPECT_LT(strcmp(productName(&list, productAt(&list, i - 1)),
                             productName(&list, productAt(&list, i))),
                      0);
        }
        releaseProductList(&list);
    }
}
