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
#include <string>
#include <vector>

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
    check(fixture::writeFile(path, bytes), "writing " + path);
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

// Write one product seed, counting a failure of the writer.
void product(const std::string &file, const std::vector<DatasetSpec> &datasets,
             const fixture::FileSpec &spec = fixture::FileSpec())
{
    check(fixture::writeProduct(file, datasets, spec), "writing " + file);
}

void productSeeds(const std::string &dir)
{
    std::vector<int32_t> lengths;
    for (int i = 0; i < 12; i++) {
        lengths.push_back((i * 37) % 50);
    }
    const CamProduct small = fixture::makeCam({3, 0, 5});
    const CamProduct mixed = fixture::makeCam(lengths, 3);

    product(dir + "/plain.h5", fixture::camDatasets(small));
    product(dir + "/no_points.h5", fixture::camDatasets(fixture::makeCam({})));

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
        product(dir + "/" + f.name, fixture::camDatasets(q));
    }

    // Streams of several chunks, read one window at a time: decoded by the
    // tool (deflate and its checksum) and by the library (no filter).
    CamProduct chunked = mixed;
    chunked.filters.shuffle = true;
    chunked.filters.deflate = 1;
    chunked.filters.fletcher32 = true;
    chunked.stream_chunk = 64;
    product(dir + "/deflate_fletcher32_chunks.h5", fixture::camDatasets(chunked));
    chunked.filters = fixture::Filters();
    product(dir + "/plain_chunks.h5", fixture::camDatasets(chunked));

    std::vector<DatasetSpec> ds = fixture::camDatasets(small);
    ds[0].dims = {};
    product(dir + "/scalar_numpoints.h5", ds);

    ds = fixture::camDatasets(small);
    ds[1].dims = {2, 1, 1, 1, 1, 1, 4};
    product(dir + "/rank7_stream.h5", ds);

    ds = fixture::camDatasets(small);
    ds[0].write = false;
    ds[0].fill_never = true;
    product(dir + "/unwritten_numpoints.h5", ds);

    ds = fixture::camDatasets(small);
    ds[2].type = H5T_STD_I32BE;
    ds[2].bytes = fixture::i32be(small.lengths);
    product(dir + "/bigendian_lengths.h5", ds);

    ds = fixture::camDatasets(small);
    ds[1].write = false;
    ds[1].dims = {hsize_t(1) << 40};
    ds[1].filters.deflate = 1;
    product(dir + "/huge_stream.h5", ds);

    ds = fixture::camDatasets(small);
    ds.pop_back();
    product(dir + "/no_times.h5", ds);

    CamProduct broken = small;
    broken.lengths = {3, -1, 5};
    product(dir + "/negative_length.h5", fixture::camDatasets(broken));
    broken = small;
    broken.lengths = {3, 0, 6};
    product(dir + "/past_stream.h5", fixture::camDatasets(broken));
    broken = small;
    broken.times.replace(16, 16, "AB/CDEFGHIJKLMNO");
    product(dir + "/slash_stem.h5", fixture::camDatasets(broken));
    broken = small;
    broken.times = std::string("\0BCDEFGHIJKLMNOP..\0DEFGHIJKLMNOABCD\0FGHIJKLMNOP", 48);
    product(dir + "/nul_stems.h5", fixture::camDatasets(broken));

    // The newest file format: version 3 superblock, version 2 object headers.
    fixture::FileSpec latest;
    latest.latest_format = true;
    product(dir + "/latest_format.h5", fixture::camDatasets(small), latest);
    ds = fixture::camDatasets(mixed);
    for (DatasetSpec &d : ds) {
        d.compact = true;
    }
    product(dir + "/latest_format_compact.h5", ds, latest);

    // time_CAM as variable-length byte sequences, one per point.
    ds = fixture::camDatasets(small);
    ds.pop_back();
    product(dir + "/vlen_times.h5", ds);
    std::vector<std::string> records;
    for (size_t i = 0; i < small.times.size() / 16; i++) {
        records.push_back(small.times.substr(16 * i, 16));
    }
    check(fixture::addVlenDataset(dir + "/vlen_times.h5", "/CAM/time_CAM", records,
                                  fixture::Vlen::Bytes),
          "writing " + dir + "/vlen_times.h5");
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
    return g_failures == 0 ? 0 : 1;
}
