// Seed corpus of the fuzz targets, written afresh at every build.
//
//   make_seeds DUMP_DIR PRODUCT_DIR
//
// DUMP_DIR receives encoded store contents for fts_fuzz_dump, PRODUCT_DIR
// small products for fts_fuzz_product: conforming ones in each storage
// variety the reader meets (filters, ranks, scalar and unwritten datasets,
// the newest file format, compact and variable-length data) and ones that
// break a rule of the product.
#include <hdf5.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

using fixture::CamProduct;
using fixture::DatasetSpec;

namespace {

int g_failures = 0;

void check(bool ok, const std::string &what)
{
    if (!ok) {
        fprintf(stderr, "make_seeds: %s failed\n", what.c_str());
        g_failures++;
    }
}

void writeBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    check(out.good(), "writing " + path);
}

// fts_fuzz_dump's input encoding: sizes of numPoints (one byte), of the
// lengths and of the time records (two bytes each), then the four buffers.
std::string encodeStore(const std::string &np, const std::string &fs, const std::string &tm,
                        const std::string &st)
{
    std::string s;
    s.push_back((char)np.size());
    s.push_back((char)(fs.size() & 0xff));
    s.push_back((char)(fs.size() >> 8));
    s.push_back((char)(tm.size() & 0xff));
    s.push_back((char)(tm.size() >> 8));
    return s + np + fs + tm + st;
}

std::string i32(const std::vector<int32_t> &v)
{
    std::vector<uint8_t> b = fixture::i32le(v);
    return std::string(b.begin(), b.end());
}

void dumpSeeds(const std::string &dir)
{
    CamProduct p = fixture::makeCam({3, 0, 5, 40, 1});
    writeBytes(dir + "/five_points", encodeStore(i32({5}), i32(p.lengths), p.times, p.stream));
    writeBytes(dir + "/no_points", encodeStore(i32({0}), "", "", ""));
    writeBytes(dir + "/short_numpoints", encodeStore("\x02", i32({2}), p.times, p.stream));
    writeBytes(dir + "/negative_length",
               encodeStore(i32({3}), i32({3, -1, 5}), p.times.substr(0, 48), p.stream));
    writeBytes(dir + "/past_stream",
               encodeStore(i32({2}), i32({3, 60}), p.times.substr(0, 32), p.stream));
    writeBytes(dir + "/slash_stem",
               encodeStore(i32({3}), i32({1, 2, 3}),
                           p.times.substr(0, 16) + "AB/CDEFGHIJKLMNO" + p.times.substr(32, 16),
                           "abcdef"));
    writeBytes(dir + "/nul_stems",
               encodeStore(i32({3}), i32({1, 2, 3}),
                           std::string("\0BCDEFGHIJKLMNOP..\0DEFGHIJKLMNOABCD\0FGHIJKLMNOP", 48),
                           "abcdef"));
    writeBytes(dir + "/same_stem",
               encodeStore(i32({2}), i32({2, 3}), "SAMESTEMSAMESTEMSAMESTEMSAMESTEM", "abXYZ"));
}

// Write a product with the file-access properties `fapl` and a dataset
// creation property list of the caller's for every dataset.
void writeWith(const std::string &file, hid_t fapl, const std::vector<DatasetSpec> &datasets,
               hid_t dcpl)
{
    hid_t fid = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    check(fid >= 0, "H5Fcreate " + file);
    if (fid < 0) {
        return;
    }
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    for (const DatasetSpec &d : datasets) {
        hid_t space = d.dims.empty() ? H5Screate(H5S_SCALAR)
                                     : H5Screate_simple((int)d.dims.size(), d.dims.data(), NULL);
        hid_t dset = H5Dcreate2(fid, d.path.c_str(), d.type, space, lcpl, dcpl, H5P_DEFAULT);
        check(dset >= 0, "H5Dcreate2 " + d.path);
        if (dset >= 0 && !d.bytes.empty()) {
            check(H5Dwrite(dset, d.type, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.bytes.data()) >= 0,
                  "H5Dwrite " + d.path);
        }
        if (dset >= 0) {
            H5Dclose(dset);
        }
        H5Sclose(space);
    }
    H5Pclose(lcpl);
    check(H5Fclose(fid) >= 0, "H5Fclose " + file);
}

// time_CAM as variable-length byte sequences, one per point, the other
// datasets as usual.
void writeVlenTimes(const std::string &file, const CamProduct &p)
{
    std::vector<DatasetSpec> ds = fixture::camDatasets(p);
    ds.pop_back();
    writeWith(file, H5P_DEFAULT, ds, H5P_DEFAULT);
    hid_t fid = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    check(fid >= 0, "H5Fopen " + file);
    if (fid < 0) {
        return;
    }
    size_t n = p.times.size() / 16;
    std::vector<hvl_t> recs(n);
    for (size_t i = 0; i < n; i++) {
        recs[i].len = 16;
        recs[i].p = (void *)(p.times.data() + 16 * i);
    }
    hsize_t dims[1] = {n};
    hid_t vtype = H5Tvlen_create(H5T_STD_U8LE);
    hid_t space = H5Screate_simple(1, dims, NULL);
    hid_t dset =
        H5Dcreate2(fid, "/CAM/time_CAM", vtype, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    check(dset >= 0, "H5Dcreate2 vlen");
    if (dset >= 0) {
        check(H5Dwrite(dset, vtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, recs.data()) >= 0,
              "H5Dwrite vlen");
        H5Dclose(dset);
    }
    H5Sclose(space);
    H5Tclose(vtype);
    H5Fclose(fid);
}

void productSeeds(const std::string &dir)
{
    std::vector<int32_t> lengths;
    for (int i = 0; i < 12; i++) {
        lengths.push_back((i * 37) % 50);
    }
    const CamProduct small = fixture::makeCam({3, 0, 5});
    const CamProduct mixed = fixture::makeCam(lengths, 3);

    fixture::writeProduct(dir + "/plain.h5", fixture::camDatasets(small));
    fixture::writeProduct(dir + "/no_points.h5", fixture::camDatasets(fixture::makeCam({})));

    struct Filtered {
        const char *name;
        fixture::Filters f;
    };
    std::vector<Filtered> filtered(5);
    filtered[0].name = "deflate.h5";
    filtered[0].f.deflate = 6;
    filtered[1].name = "shuffle_deflate_fletcher32.h5";
    filtered[1].f.shuffle = true;
    filtered[1].f.deflate = 1;
    filtered[1].f.fletcher32 = true;
    filtered[2].name = "szip.h5";
    filtered[2].f.szip = true;
    filtered[3].name = "nbit.h5";
    filtered[3].f.nbit = true;
    filtered[4].name = "scaleoffset.h5";
    filtered[4].f.scaleoffset = true;
    for (const Filtered &f : filtered) {
        CamProduct q = mixed;
        q.filters = f.f;
        fixture::writeProduct(dir + "/" + f.name, fixture::camDatasets(q));
    }

    std::vector<DatasetSpec> ds = fixture::camDatasets(small);
    ds[0].dims = {};
    fixture::writeProduct(dir + "/scalar_numpoints.h5", ds);

    ds = fixture::camDatasets(small);
    ds[1].dims = {2, 1, 1, 1, 1, 1, 4};
    fixture::writeProduct(dir + "/rank7_stream.h5", ds);

    ds = fixture::camDatasets(small);
    ds[0].write = false;
    ds[0].fill_never = true;
    fixture::writeProduct(dir + "/unwritten_numpoints.h5", ds);

    ds = fixture::camDatasets(small);
    ds[2].type = H5T_STD_I32BE;
    ds[2].bytes = fixture::i32be(small.lengths);
    fixture::writeProduct(dir + "/bigendian_lengths.h5", ds);

    ds = fixture::camDatasets(small);
    ds[1].write = false;
    ds[1].dims = {hsize_t(1) << 40};
    ds[1].filters.deflate = 1;
    fixture::writeProduct(dir + "/huge_stream.h5", ds);

    ds = fixture::camDatasets(small);
    ds.pop_back();
    fixture::writeProduct(dir + "/no_times.h5", ds);

    CamProduct broken = small;
    broken.lengths = {3, -1, 5};
    fixture::writeProduct(dir + "/negative_length.h5", fixture::camDatasets(broken));
    broken = small;
    broken.lengths = {3, 0, 6};
    fixture::writeProduct(dir + "/past_stream.h5", fixture::camDatasets(broken));
    broken = small;
    broken.times.replace(16, 16, "AB/CDEFGHIJKLMNO");
    fixture::writeProduct(dir + "/slash_stem.h5", fixture::camDatasets(broken));
    broken = small;
    broken.times = std::string("\0BCDEFGHIJKLMNOP..\0DEFGHIJKLMNOABCD\0FGHIJKLMNOP", 48);
    fixture::writeProduct(dir + "/nul_stems.h5", fixture::camDatasets(broken));

    // The newest file format: version 3 superblock, version 2 object headers.
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    writeWith(dir + "/latest_format.h5", fapl, fixture::camDatasets(small), H5P_DEFAULT);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_layout(dcpl, H5D_COMPACT);
    writeWith(dir + "/latest_format_compact.h5", fapl, fixture::camDatasets(mixed), dcpl);
    H5Pclose(dcpl);
    H5Pclose(fapl);

    writeVlenTimes(dir + "/vlen_times.h5", small);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: make_seeds DUMP_DIR PRODUCT_DIR\n");
        return 2;
    }
    mkdir(argv[1], 0755);
    mkdir(argv[2], 0755);
    dumpSeeds(argv[1]);
    productSeeds(argv[2]);
    // The fixture reports its own failures the test framework's way.
    if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
        g_failures++;
    }
    return g_failures == 0 ? 0 : 1;
}
