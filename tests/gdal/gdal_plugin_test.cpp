// The gdal format plug-in against files GDAL itself writes: ENVI in every
// interleave, big-endian and with a header offset, GeoTIFF striped and tiled;
// its saves read back by GDAL; the georeferencing and band metadata through
// round trips; bad files refused with the record untouched; and the host's
// convert, info and classify --map-format on such files.
#include <gdal_priv.h>
#include <cpl_string.h>

#include <dirent.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>

#include "host/workflow/pictures.h"
#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

// The tests never compare this text itself, since a format may store and return the coordinate
// system in another wording. They parse what comes back and compare its authority code, or ask
// IsSame.
const char kUtm33[] =
    "PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS "
    "84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"latitude_of_origin\",0],PARAMETER["
    "\"central_meridian\",15],PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_easting\","
    "500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],AUTHORITY[\"EPSG\",\"32633\"]]";
// In GDAL's order: x origin, pixel width, row rotation, y origin, column rotation, pixel height.
// The height is negative because rows run southwards: the corner of column 2, row 1 lies at 500000
// + 2 * 30 = 500060 and 4000090 - 30 = 4000060.
const double kTransform[6] = {500000, 30, 0, 4000090, 0, -30};

// Closing a dataset is what flushes cached blocks and headers to disk, so a file under
// construction is complete only once its Dataset is destroyed. That is why the tests write inside
// a helper or an inner scope before anything else reads the file.
struct DatasetCloser {
  void operator()(GDALDataset *d) const { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetCloser>;

// The result is null when GDAL cannot open the file, so callers assert it before use. Registering
// the drivers again on each call does no harm.
Dataset open_with_gdal(const std::string &path) {
  GDALAllRegister();
  return Dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
}

// Band-sequential samples that every test type holds exactly.
std::vector<double> test_samples(size_t count, bool fractions) {
  // The fixed seed gives the same values on each call. Fractions are multiples of 1/8 from -1000
  // to 1499.875, exact even in a 32-bit float; the whole numbers 0..199 fit a byte. The tests can
  // therefore compare samples with plain equality and no tolerance.
  std::mt19937 random(7);
  std::vector<double> values(count);
  for (double &v : values)
    v = fractions ? double(random() % 20000) / 8 - 1000 : double(random() % 200);
  return values;
}

// A file GDAL writes itself: driver, size, type and creation options, the
// band-sequential samples, and optionally the georeferencing and the
// hyperspectral band metadata.  No samples: nothing written (a sparse file).
void gdal_write(const std::string &path, const char *driver_name, int w, int h, int bands,
                GDALDataType type, const std::vector<std::string> &options,
                const std::vector<double> &samples, bool with_metadata = false) {
  GDALAllRegister();
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName(driver_name);
  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
  // fails again at the missing file.
  ASSERT_NE(driver, nullptr);
  CPLStringList list;
  for (const std::string &o : options) list.AddString(o.c_str());
  Dataset d(driver->Create(path.c_str(), w, h, bands, type, list.List()));
  ASSERT_TRUE(d);
  if (samples.empty()) return;  // a sparse file: no block written
  // The three spacings describe the buffer as band-sequential doubles: 8 bytes to the next pixel,
  // 8 * w to the next line, 8 * w * h to the next band. For 5 x 4 pixels that is 8, 40 and 160.
  // The null band list means all bands in order, and GDAL converts to the file's type.
  ASSERT_EQ(d->RasterIO(GF_Write, 0, 0, w, h, const_cast<double *>(samples.data()), w, h,
                        GDT_Float64, bands, nullptr, 8, GSpacing(8) * w, GSpacing(8) * w * h,
                        nullptr),
            CE_None);
  if (with_metadata) {
    d->SetGeoTransform(const_cast<double *>(kTransform));
    d->SetProjection(kUtm33);
    // The lists have three entries whatever the band count, so expect_fixture_metadata is meant
    // for files of three bands. The items go to the ENVI domain, from which the ENVI driver writes
    // its header.
    d->SetMetadataItem("wavelength", "{450.5, 550, 649.25}", "ENVI");
    d->SetMetadataItem("wavelength_units", "Nanometers", "ENVI");
    d->SetMetadataItem("fwhm", "{10, 12.5, 11}", "ENVI");
    d->SetMetadataItem("bbl", "{1, 0, 1}", "ENVI");
    for (int b = 1; b <= bands; ++b) d->GetRasterBand(b)->SetNoDataValue(-999);
  }
}

void replace_in_file(const std::string &path, const std::string &from, const std::string &to) {
  std::string text = read_file(path);
  const size_t at = text.find(from);
  // Without this check a header that GDAL words differently would stay unedited and the test would
  // run on the wrong file. Only the first match is replaced, and the new text may have another
  // length because the whole file is rewritten.
  ASSERT_NE(at, std::string::npos) << from << " in " << path;
  write_file(path, text.replace(at, from.size(), to));
}

struct Plugin {
  // Has to stay the first member: members are initialised in the order they are declared, and the
  // function pointers below are looked up in lib. They are good only as long as the Plugin lives.
  PluginLibrary lib{"gdal"};
  is_valid_file_fn is_valid = lib.fn<is_valid_file_fn>("is_valid_gdal_file");
  load_data_fn load_fn = lib.fn<load_data_fn>("load_gdal_data");
  save_data_fn save_fn = lib.fn<save_data_fn>("save_gdal_data");

  Image load(const std::string &path) {
    Image image(new_image());
    set_image_path(image.get(), path.c_str());
    char error[CUBEDATA_ERROR_SIZE] = "";
    // EXPECT rather than ASSERT, because gtest's ASSERT can only return from a void function.
    // After a failure the caller still receives the record, without the samples it hoped for.
    EXPECT_EQ(load_fn(image.get(), error), 0) << path << ": " << error;
    return image;
  }
  void save(const std::string &path, image_struct *image) {
    char error[CUBEDATA_ERROR_SIZE] = "";
    EXPECT_EQ(save_fn(path.c_str(), image, error), 0) << path << ": " << error;
  }
};

// What GDAL reads back from a file: band-sequential doubles.
std::vector<double> gdal_samples(GDALDataset *d) {
  const int w = d->GetRasterXSize(), h = d->GetRasterYSize(), b = d->GetRasterCount();
  // The cast comes first so that the whole product is computed in size_t and not in int.
  std::vector<double> values(size_t(w) * h * b);
  EXPECT_EQ(d->RasterIO(GF_Read, 0, 0, w, h, values.data(), w, h, GDT_Float64, b, nullptr, 8,
                        GSpacing(8) * w, GSpacing(8) * w * h, nullptr),
            CE_None);
  return values;
}

// Gives a copy that no longer depends on the record, and an empty vector where the record has no
// wavelengths, so a test can check absence with empty().
std::vector<double> wavelengths_of(image_struct *image) {
  guint32 count = 0;
  const gdouble *w = get_image_wavelengths(image, &count);
  return w ? std::vector<double>(w, w + count) : std::vector<double>();
}

// Every item the fixtures with metadata carry, as the record holds it.
void expect_fixture_metadata(image_struct *image, const std::string &where) {
  SCOPED_TRACE(where);
  double t[6];
  ASSERT_TRUE(get_image_geotransform(image, t));
  EXPECT_EQ(std::vector<double>(t, t + 6), std::vector<double>(kTransform, kTransform + 6));
  OGRSpatialReference crs;
  ASSERT_EQ(crs.importFromWkt(get_image_projection(image)), OGRERR_NONE);
  EXPECT_STREQ(crs.GetAuthorityCode(nullptr), "32633");
  EXPECT_EQ(wavelengths_of(image), (std::vector<double>{450.5, 550, 649.25}));
  EXPECT_STREQ(get_image_wavelength_units(image), "Nanometers");
  guint32 count = 0;
  const gdouble *fwhm = get_image_fwhm(image, &count);
  // The count is asserted before the next line reads three values through the pointer. The
  // bad-band list below follows the same order.
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::vector<double>(fwhm, fwhm + 3), (std::vector<double>{10, 12.5, 11}));
  const guint8 *bbl = get_image_bbl(image, &count);
  ASSERT_EQ(count, 3u);
  // Widened to int so that a failure prints numbers; gtest would show 8-bit values as characters.
  EXPECT_EQ(std::vector<int>(bbl, bbl + 3), (std::vector<int>{1, 0, 1}));
  double ignore = 0;
  EXPECT_TRUE(get_image_ignore_value(image, &ignore));
  EXPECT_EQ(ignore, -999);
}

}  // namespace

// Each file as GDAL writes it loads to the same samples, band after band,
// whatever its interleave, type, byte order or container.
TEST(GdalPlugin, LoadsWhatGdalWrites) {
  Plugin plugin;
  TempDir dir;
  // Three different sizes, so a loader that swaps width, height or bands cannot give the right
  // answer by chance.
  const int w = 5, h = 4, bands = 3;
  struct Case {
    const char *name, *driver;
    GDALDataType type;
    std::vector<std::string> options;
  } cases[] = {
      {"bsq.img", "ENVI", GDT_Float64, {"INTERLEAVE=BSQ"}},
      {"bil.img", "ENVI", GDT_Int16, {"INTERLEAVE=BIL"}},
      {"bip.img", "ENVI", GDT_Float32, {"INTERLEAVE=BIP"}},
      {"bip_u16.dat", "ENVI", GDT_UInt16, {"INTERLEAVE=BIP"}},
      {"striped.tif", "GTiff", GDT_Float64, {"INTERLEAVE=PIXEL"}},
      {"tiled.tif", "GTiff", GDT_Int32,
       {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE", "INTERLEAVE=BAND"}},
      {"lzw.tif", "GTiff", GDT_Float32, {"COMPRESS=LZW", "PREDICTOR=3"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Integer files get whole numbers, since GDAL would round the eighths on writing and the
    // comparison below is exact.
    const bool fractions = c.type == GDT_Float64 || c.type == GDT_Float32;
    const std::vector<double> samples = test_samples(size_t(w) * h * bands, fractions);
    gdal_write(dir.file(c.name), c.driver, w, h, bands, c.type, c.options, samples);
    // The validity test answers 0 for a file the plug-in takes and 1 for one it does not.
    EXPECT_EQ(plugin.is_valid(dir.file(c.name).c_str()), 0);
    Image image = plugin.load(dir.file(c.name));
    EXPECT_EQ(get_image_width(image.get()), guint32(w));
    EXPECT_EQ(get_image_height(image.get()), guint32(h));
    EXPECT_EQ(get_image_bands(image.get()), guint32(bands));
    // The record is band-sequential whatever the file's interleave, so the next check needs no
    // reordering of the samples.
    EXPECT_EQ(get_image_data_type(image.get()), BV);
    EXPECT_EQ(samples_of(image.get()), samples);
    EXPECT_EQ(get_image_actual_band(image.get()), 0u);
    EXPECT_NE(get_image_actual_band_data(image.get()), nullptr);
  }
  // The header may be named instead of its data file.
  Image by_header = plugin.load(dir.file("bil.hdr"));
  // The same stem leads from the header to data files of either extension used here, .img for this
  // one and .dat for the next.
  EXPECT_EQ(samples_of(by_header.get()), samples_of(plugin.load(dir.file("bil.img")).get()));
  EXPECT_EQ(plugin.is_valid(dir.file("bip_u16.hdr").c_str()), 0);
}

// A cube beyond 64 MB of samples is read by groups of bands on several
// threads: 13 bands do not split evenly among them, and every band must
// still land in its own place, in every interleave, as on one thread.
TEST(GdalPlugin, LargeCubesReadOnThreadsLandBandByBand) {
  Plugin plugin;
  TempDir dir;
  const int w = 1024, h = 640, bands = 13;  // 68 MB as doubles
  const std::vector<double> samples = test_samples(size_t(w) * h * bands, true);
  struct Case {
    const char *name, *driver;
    GDALDataType type;
    std::vector<std::string> options;
  } cases[] = {
      {"bsq.img", "ENVI", GDT_Float64, {"INTERLEAVE=BSQ"}},
      {"bip.img", "ENVI", GDT_Float32, {"INTERLEAVE=BIP"}},
      {"tiled.tif", "GTiff", GDT_Float32, {"TILED=YES", "INTERLEAVE=PIXEL"}},
  };
  const int threads = omp_get_max_threads();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gdal_write(dir.file(c.name), c.driver, w, h, bands, c.type, c.options, samples);
    EXPECT_EQ(samples_of(plugin.load(dir.file(c.name)).get()), samples);
    omp_set_num_threads(1);
    EXPECT_EQ(samples_of(plugin.load(dir.file(c.name)).get()), samples);
    omp_set_num_threads(threads);
  }
}

// Big-endian samples (a file from another machine) and a header offset: the
// raw bytes as GDAL's own raw writer lays them out, described by the header.
TEST(GdalPlugin, ReadsBigEndianAndHeaderOffset) {
  Plugin plugin;
  TempDir dir;
  const int w = 4, h = 3, bands = 2;
  const std::vector<double> samples = test_samples(size_t(w) * h * bands, false);
  // This first write is there for its header and its file size. The samples are then overwritten
  // in place with swapped bytes, and last the header is told of the new order.
  gdal_write(dir.file("be.img"), "ENVI", w, h, bands, GDT_Int16, {"INTERLEAVE=BSQ"}, samples);
  // A virtual dataset given as text in place of a file name. Its offsets follow from 2-byte
  // samples: a line of 4 pixels takes 8 bytes, and band 2 starts after 3 lines, at byte 24. The
  // two bands together cover the 48 bytes of the file.
  const std::string vrt = "<VRTDataset rasterXSize=\"4\" rasterYSize=\"3\">"
                          "<VRTRasterBand dataType=\"Int16\" band=\"1\" subClass=\"VRTRawRasterBand\">"
                          "<SourceFilename relativetoVRT=\"0\">" + dir.file("be.img") +
                          "</SourceFilename><ImageOffset>0</ImageOffset><PixelOffset>2</PixelOffset>"
                          "<LineOffset>8</LineOffset><ByteOrder>MSB</ByteOrder></VRTRasterBand>"
                          "<VRTRasterBand dataType=\"Int16\" band=\"2\" subClass=\"VRTRawRasterBand\">"
                          "<SourceFilename relativetoVRT=\"0\">" + dir.file("be.img") +
                          "</SourceFilename><ImageOffset>24</ImageOffset><PixelOffset>2</PixelOffset>"
                          "<LineOffset>8</LineOffset><ByteOrder>MSB</ByteOrder></VRTRasterBand>"
                          "</VRTDataset>";
  {
    // Opened for update inside its own scope, so that the swapped samples are on disk before the
    // plug-in loads the file.
    Dataset raw(GDALDataset::Open(vrt.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->RasterIO(GF_Write, 0, 0, w, h, const_cast<double *>(samples.data()), w, h,
                            GDT_Float64, bands, nullptr, 8, 8 * w, 8 * w * h, nullptr),
              CE_None);
  }
  replace_in_file(dir.file("be.hdr"), "byte order = 0", "byte order = 1");
  EXPECT_EQ(samples_of(plugin.load(dir.file("be.img")).get()), samples);

  gdal_write(dir.file("offset.img"), "ENVI", w, h, bands, GDT_Int16, {}, samples);
  // The filler would be noticed if the offset were ignored: two bytes of 0x55 read as 21845, far
  // above the 0..199 of the samples.
  write_file(dir.file("offset.img"), std::string(100, '\x55') + read_file(dir.file("offset.img")));
  replace_in_file(dir.file("offset.hdr"), "header offset = 0", "header offset = 100");
  EXPECT_EQ(samples_of(plugin.load(dir.file("offset.img")).get()), samples);
}

// Saves by extension, read back by GDAL: the same samples from either
// layout; GeoTIFF tiled and DEFLATE-compressed, ENVI band-sequential;
// fractions kept as doubles, labels stored as the smallest integers.
TEST(GdalPlugin, SavesReadBackByGdal) {
  Plugin plugin;
  TempDir dir;
  const guint32 w = 40, h = 30, bands = 3;
  const std::vector<double> fractions = test_samples(w * h * bands, true);
  const std::vector<double> labels = test_samples(w * h, false);
  struct Case {
    const char *name;
    std::vector<double> samples;
    guint32 bands;
    data_type_enum layout;
    GDALDataType type;
  } cases[] = {
      {"cube.tif", fractions, bands, BV, GDT_Float64},
      {"cube_pv.tif", fractions, bands, PV, GDT_Float64},
      {"cube.img", fractions, bands, BV, GDT_Float64},
      {"cube_pv.img", fractions, bands, PV, GDT_Float64},
      {"map.tif", labels, 1, BV, GDT_Byte},
      {"wide_labels.img", std::vector<double>(w * h, 70000), 1, BV, GDT_UInt32},
      {"header_named.hdr", labels, 1, BV, GDT_Byte},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> stored =
        c.layout == PV ? to_pixel_view(c.samples, w * h, c.bands) : c.samples;
    Image image = image_with(w, h, c.bands, c.layout, stored);
    plugin.save(dir.file(c.name), image.get());
    std::string name = c.name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".hdr")
      name = name.substr(0, name.size() - 4) + ".img";
    Dataset d = open_with_gdal(dir.file(name));
    ASSERT_TRUE(d);
    EXPECT_EQ(gdal_samples(d.get()), c.samples);
    EXPECT_EQ(d->GetRasterBand(1)->GetRasterDataType(), c.type);
    const std::string driver = d->GetDriverName();
    if (name.find(".tif") != std::string::npos) {
      EXPECT_EQ(driver, "GTiff");
      EXPECT_STREQ(d->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
      // Tiled, each tile no larger than the 40 x 30 raster rounded up to 16.
      int bx = 0, by = 0;
      d->GetRasterBand(1)->GetBlockSize(&bx, &by);
      EXPECT_EQ(std::make_pair(bx, by), std::make_pair(48, 32));
    } else {
      EXPECT_EQ(driver, "ENVI");
      EXPECT_STREQ(d->GetMetadataItem("interleave", "ENVI"), "bsq");
      const char *description = d->GetMetadataItem("description", "ENVI");
      EXPECT_EQ(std::string(description ? description : ""), "{" + name + "}")
          << "the header names the file, not the temporary one it was written as";
    }
    EXPECT_EQ(samples_of(image.get()), stored) << "the record is left as it was";
  }
  // Tiles stay at most 256 a side on a larger raster.
  {
    Image wide = image_with(300, 17, 1, BV, std::vector<double>(300 * 17, 1));
    plugin.save(dir.file("wide.tif"), wide.get());
    Dataset d = open_with_gdal(dir.file("wide.tif"));
    ASSERT_TRUE(d);
    int bx = 0, by = 0;
    d->GetRasterBand(1)->GetBlockSize(&bx, &by);
    EXPECT_EQ(std::make_pair(bx, by), std::make_pair(256, 32));
    d.reset();
    std::remove(dir.file("wide.tif").c_str());
  }
  // Nothing beside the files GDAL wrote: no temporary or side files.
  std::vector<std::string> names;
  DIR *folder = opendir(dir.path().c_str());
  while (dirent *e = readdir(folder))
    if (e->d_name[0] != '.' || std::string(e->d_name).find("tmp") != std::string::npos)
      names.push_back(e->d_name);
  closedir(folder);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cube.hdr", "cube.img", "cube.tif", "cube_pv.hdr",
                                             "cube_pv.img", "cube_pv.tif", "header_named.hdr",
                                             "header_named.img", "map.tif", "wide_labels.hdr",
                                             "wide_labels.img"}));
}

// Whole samples take the smallest integer type that holds them all, signed
// when some are negative (a scene's counts with a few small negative
// values, as converted with --int); anything else stays double.
TEST(GdalPlugin, WholeSamplesTakeTheSmallestIntegerType) {
  Plugin plugin;
  TempDir dir;
  struct Case {
    std::vector<double> samples;
    GDALDataType type;
  } cases[] = {
      {{0, 255, 7, 1}, GDT_Byte},
      {{0, 65535, 256, 1}, GDT_UInt16},
      {{-9, 8373, 0, 1200}, GDT_Int16},
      {{-32768, 32767, 0, 1}, GDT_Int16},
      {{-1, 32768, 0, 1}, GDT_Int32},
      {{-2147483648.0, 2147483647.0, 0, 1}, GDT_Int32},
      {{0, 4294967295.0, 1, 2}, GDT_UInt32},
      {{-1, 4294967295.0, 1, 2}, GDT_Float64},
      {{-0.0, 5, 1, 2}, GDT_Float64},
      {{-9, 8373.5, 0, 1}, GDT_Float64},
  };
  for (const char *extension : {"tif", "img"})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(extension) + " holding " + std::to_string(c.samples[0]) + ", " +
                   std::to_string(c.samples[1]));
      const std::string path = dir.file(std::string("cube.") + extension);
      Image image = image_with(2, 1, 2, BV, c.samples);
      plugin.save(path, image.get());
      Dataset d = open_with_gdal(path);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->GetRasterBand(1)->GetRasterDataType(), c.type);
      EXPECT_EQ(gdal_samples(d.get()), c.samples);
    }
}

// The georeferencing and band metadata of an ENVI file GDAL wrote reach the
// record, and survive saving to GeoTIFF and ENVI and loading again; GDAL
// reads them from our files too.
TEST(GdalPlugin, MetadataSurvivesRoundTrips) {
  Plugin plugin;
  TempDir dir;
  const std::vector<double> samples = test_samples(6 * 4 * 3, true);
  // Float32 loses nothing here, because the samples are multiples of 1/8.
  gdal_write(dir.file("scene.img"), "ENVI", 6, 4, 3, GDT_Float32, {}, samples, true);
  Image scene = plugin.load(dir.file("scene.img"));
  expect_fixture_metadata(scene.get(), "ENVI from GDAL");
  plugin.save(dir.file("again.tif"), scene.get());
  plugin.save(dir.file("again.img"), scene.get());
  Image from_tif = plugin.load(dir.file("again.tif"));
  expect_fixture_metadata(from_tif.get(), "our GeoTIFF");
  Image from_envi = plugin.load(dir.file("again.img"));
  expect_fixture_metadata(from_envi.get(), "our ENVI");
  // Saved from the record that came out of the GeoTIFF, not from the first one, so anything the
  // GeoTIFF dropped would be missing in this file.
  plugin.save(dir.file("third.img"), from_tif.get());
  expect_fixture_metadata(plugin.load(dir.file("third.img")).get(), "GeoTIFF to ENVI");

  for (const char *name : {"again.tif", "again.img"}) {
    Dataset d = open_with_gdal(dir.file(name));
    ASSERT_TRUE(d);
    double t[6];
    ASSERT_EQ(d->GetGeoTransform(t), CE_None) << name;
    EXPECT_EQ(std::vector<double>(t, t + 6), std::vector<double>(kTransform, kTransform + 6));
    ASSERT_NE(d->GetSpatialRef(), nullptr) << name;
    EXPECT_STREQ(d->GetSpatialRef()->GetAuthorityCode(nullptr), "32633") << name;
    int has_nodata = 0;
    // Band 3 is asked, as a value set on the first band alone would not be enough. GetNoDataValue
    // returns a number even when none is set, so the flag on the next line is what proves that it
    // is there.
    EXPECT_EQ(d->GetRasterBand(3)->GetNoDataValue(&has_nodata), -999) << name;
    EXPECT_TRUE(has_nodata) << name;
  }
  Dataset envi = open_with_gdal(dir.file("again.img"));
  // GDAL hands the header's list out band by band: band 2 gets the second entry of 450.5, 550,
  // 649.25.
  EXPECT_STREQ(envi->GetRasterBand(2)->GetMetadataItem("wavelength"), "550");

  // A list whose count no longer matches the bands (a step added bands) is
  // not written; the georeferencing still is.
  Image grown = image_with(6, 4, 2, BV, std::vector<double>(48, 1.5));
  char error[CUBEDATA_ERROR_SIZE] = "";
  // Puts three wavelengths, widths and bad-band flags on a record of two bands.
  ASSERT_EQ(copy_image_metadata(grown.get(), scene.get(), error), 0);
  plugin.save(dir.file("grown.tif"), grown.get());
  Image grown_back = plugin.load(dir.file("grown.tif"));
  EXPECT_TRUE(wavelengths_of(grown_back.get()).empty());
  // With a null array the call only tells whether there is a transform.
  EXPECT_TRUE(get_image_geotransform(grown_back.get(), nullptr));
}

// For a cube read or written block by block elsewhere: the size and
// metadata of a file without its samples, and the metadata written onto a
// file that has the samples only, as a save would have written it.
TEST(GdalPlugin, MetadataAloneIsReadAndWrittenWithoutTheSamples) {
  Plugin plugin;
  TempDir dir;
  using read_fn = guint8 (*)(image_struct *, gchar *);
  using write_fn = guint8 (*)(const gchar *, image_struct *, gchar *);
  const auto read_metadata = plugin.lib.fn<read_fn>("load_gdal_metadata");
  const auto write_metadata = plugin.lib.fn<write_fn>("save_gdal_metadata");
  gdal_write(dir.file("scene.img"), "ENVI", 6, 4, 3, GDT_Float32, {}, test_samples(72, true), true);
  Image scene = plugin.load(dir.file("scene.img"));
  char error[CUBEDATA_ERROR_SIZE] = "";
  for (const char *name : {"scene.img", "scene.hdr"}) {
    Image header(new_image());
    set_image_path(header.get(), dir.file(name).c_str());
    ASSERT_EQ(read_metadata(header.get(), error), 0) << error;
    EXPECT_EQ(get_image_width(header.get()), 6u);
    EXPECT_EQ(get_image_height(header.get()), 4u);
    EXPECT_EQ(get_image_bands(header.get()), 3u);
    EXPECT_EQ(get_image_data(header.get()), nullptr);
    expect_fixture_metadata(header.get(), name);
  }

  Image bare = image_with(6, 4, 3, BV, test_samples(72, true));
  for (const char *name : {"plain.tif", "plain.img"}) {
    plugin.save(dir.file(name), bare.get());
    Image metadata = make_image(0, 0, 0, BV);
    ASSERT_EQ(copy_image_metadata(metadata.get(), scene.get(), error), 0);
    set_image_bands(metadata.get(), 3);
    ASSERT_EQ(write_metadata(dir.file(name).c_str(), metadata.get(), error), 0) << error;
    Image back = plugin.load(dir.file(name));
    expect_fixture_metadata(back.get(), name);
    EXPECT_EQ(std::memcmp(get_image_data(back.get()), get_image_data(bare.get()), 72 * 8), 0);
  }
  // A record of another band count is refused, the file left as it was.
  Image two = make_image(0, 0, 0, BV);
  set_image_bands(two.get(), 2);
  EXPECT_EQ(write_metadata(dir.file("plain.tif").c_str(), two.get(), error), 1);
  Image missing(new_image());
  set_image_path(missing.get(), dir.file("none.tif").c_str());
  EXPECT_EQ(read_metadata(missing.get(), error), 1);
}

// A class map carries its colour table and class names in both formats, as
// GDAL sees them and back into a record.
TEST(GdalPlugin, ClassMapsCarryColoursAndNames) {
  Plugin plugin;
  TempDir dir;
  Image map = image_with(3, 2, 1, BV, {0, 1, 2, 2, 1, 0});
  // Three bytes, red, green and blue, for each label: label 1 is 200, 10, 20 and label 2 is 30,
  // 220, 40.
  const guint8 palette[] = {0, 0, 0, 200, 10, 20, 30, 220, 40};
  const gchar *names[] = {"Unclassified", "water", "meadow"};
  char error[CUBEDATA_ERROR_SIZE] = "";
  ASSERT_EQ(set_image_colour_table(map.get(), palette, 3, error), 0);
  ASSERT_EQ(set_image_class_names(map.get(), names, 3, error), 0);
  for (const char *name : {"map.tif", "map.img"}) {
    SCOPED_TRACE(name);
    plugin.save(dir.file(name), map.get());
    Dataset d = open_with_gdal(dir.file(name));
    ASSERT_TRUE(d);
    GDALColorTable *table = d->GetRasterBand(1)->GetColorTable();
    ASSERT_NE(table, nullptr);
    // At least three and not exactly three, because a format may fill up its table; the palette of
    // an 8-bit TIFF has 256 entries.
    ASSERT_GE(table->GetColorEntryCount(), 3);
    const GDALColorEntry *meadow = table->GetColorEntry(2);
    EXPECT_EQ(std::vector<int>({meadow->c1, meadow->c2, meadow->c3}), std::vector<int>({30, 220, 40}));
    char **categories = d->GetRasterBand(1)->GetCategoryNames();
    ASSERT_NE(categories, nullptr);
    EXPECT_STREQ(categories[1], "water");
    Image back = plugin.load(dir.file(name));
    ASSERT_EQ(get_image_class_names_number(back.get()), 3u);
    EXPECT_STREQ(get_image_class_name(back.get(), 2), "meadow");
    guint32 entries = 0;
    const guint8 *colours = get_image_colour_table(back.get(), &entries);
    ASSERT_GE(entries, 3u);
    // Bytes 3 to 5 are the colour of label 1, which follows the three bytes of label 0.
    EXPECT_EQ(std::vector<int>(colours + 3, colours + 6), std::vector<int>({200, 10, 20}));
  }
}

// Bad files are refused with one short message, and the record keeps its
// size, layout, absent samples and absent metadata.
TEST(GdalPlugin, BadFilesLeaveTheRecordAlone) {
  Plugin plugin;
  TempDir dir;
  const std::vector<double> samples = test_samples(4 * 3 * 2, false);
  gdal_write(dir.file("good.img"), "ENVI", 4, 3, 2, GDT_Int16, {}, samples, true);
  const std::string good_data = read_file(dir.file("good.img")),
                    good_header = read_file(dir.file("good.hdr"));
  auto envi = [&](const std::string &stem, const std::string &data, const std::string &header) {
    write_file(dir.file(stem + ".img"), data);
    write_file(dir.file(stem + ".hdr"), header);
    return dir.file(stem + ".img");
  };
  auto edited = [&](std::string text, const std::string &from, const std::string &to) {
    return text.replace(text.find(from), from.size(), to);
  };
  gdal_write(dir.file("tiff.tif"), "GTiff", 64, 64, 2, GDT_Float64, {"TILED=YES", "COMPRESS=DEFLATE"},
             test_samples(64 * 64 * 2, true));
  write_file(dir.file("cut.tif"), read_file(dir.file("tiff.tif")).substr(0, 3000));
  write_file(dir.file("lonely.hdr"), good_header);
  gdal_write(dir.file("sparse.tif"), "GTiff", 60000, 60000, 1, GDT_Byte,
             {"SPARSE_OK=TRUE", "TILED=YES", "COMPRESS=DEFLATE"}, {});
  // A few pixels in tiles of 2 GB each (found by fuzzing): GDAL would size
  // its read buffer from the tile, not from the raster.
  gdal_write(dir.file("huge_tiles.tif"), "GTiff", 4, 3, 2, GDT_UInt16,
             {"SPARSE_OK=TRUE", "TILED=YES", "BLOCKXSIZE=32768", "BLOCKYSIZE=32768"}, {});
  struct Case {
    const char *what;
    std::string path;
    const char *message;
  } cases[] = {
      {"truncated data file", envi("short", good_data.substr(0, 30), good_header),
       "The data file holds 30 bytes, its header needs 48."},
      {"header promising more", envi("more", good_data, edited(good_header, "lines   = 3", "lines   = 300")),
       "The data file holds 48 bytes, its header needs 4800."},
      {"header with no data file", dir.file("lonely.hdr"), "No data file beside the header lonely.hdr"},
      {"unknown data type", envi("type", good_data, edited(good_header, "data type = 2", "data type = 77")),
       "Cannot open: "},
      {"complex samples", envi("complex", good_data, edited(good_header, "data type = 2", "data type = 6")),
       "Samples of type CFloat32 are not real numbers."},
      {"truncated GeoTIFF", dir.file("cut.tif"), "Cannot read the samples: "},
      {"sparse GeoTIFF of 30 GiB", dir.file("sparse.tif"), "The file declares 30899 MB of samples in "},
      {"GeoTIFF of 4 GB tiles", dir.file("huge_tiles.tif"), "The file declares blocks of 4096 MB in "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plugin.is_valid(c.path.c_str()), 0) << "ours to refuse with a reason";
    Image image(new_image());
    set_image_path(image.get(), c.path.c_str());
    set_image_width(image.get(), 7);
    set_image_height(image.get(), 5);
    set_image_bands(image.get(), 9);
    set_image_data_type(image.get(), PV);
    char error[CUBEDATA_ERROR_SIZE + 16];
    std::memset(error, 'x', sizeof error);
    ASSERT_EQ(plugin.load_fn(image.get(), error), 1);
    ASSERT_NE(std::memchr(error, '\0', CUBEDATA_ERROR_SIZE), nullptr);
    EXPECT_EQ(std::string(error).rfind(c.message, 0), 0u) << error;
    EXPECT_EQ(get_image_width(image.get()), 7u);
    EXPECT_EQ(get_image_height(image.get()), 5u);
    EXPECT_EQ(get_image_bands(image.get()), 9u);
    EXPECT_EQ(get_image_data_type(image.get()), PV);
    EXPECT_EQ(get_image_data(image.get()), nullptr);
    EXPECT_EQ(get_image_actual_band_data(image.get()), nullptr);
    EXPECT_FALSE(get_image_geotransform(image.get(), nullptr));
    EXPECT_TRUE(wavelengths_of(image.get()).empty());
  }
  // Not a raster at all, and a file that is not there.
  write_file(dir.file("notes.txt"), "a few words, no raster");
  EXPECT_EQ(plugin.is_valid(dir.file("notes.txt").c_str()), 1);
  EXPECT_EQ(plugin.is_valid(dir.file("absent.tif").c_str()), 1);
}

// A save that cannot happen says why and leaves an existing file whole.
TEST(GdalPlugin, FailedSavesKeepExistingFiles) {
  Plugin plugin;
  TempDir dir;
  Image image = image_with(2, 2, 1, BV, {1.5, 2, 3, 4});
  write_file(dir.file("kept.tif"), "an earlier result");
  struct Case {
    const char *what;
    // The third case points at the existing file, because the interesting failure is the one where
    // there is something to lose.
    std::string path;
    image_struct *record;
  } cases[] = {
      {"folder that does not exist", dir.file("no/such/folder/x.tif"), image.get()},
      {"extension of no format here", dir.file("x.png"), image.get()},
      {"record without samples", dir.file("kept.tif"), nullptr},
  };
  Image empty(new_image());
  // Replaces the null in the table. The record is declared outside the loop so that it lives as
  // long as the cases use it.
  cases[2].record = empty.get();
  for (const Case &c : cases) {
    char error[CUBEDATA_ERROR_SIZE] = "";
    EXPECT_EQ(plugin.save_fn(c.path.c_str(), c.record, error), 1) << c.what;
    EXPECT_NE(error[0], '\0') << c.what;
  }
  EXPECT_EQ(read_file(dir.file("kept.tif")), "an earlier result");
}

// The host: gdal is asked after qdr and matfile, convert goes between all
// formats and keeps what each can hold, info shows the metadata.
TEST(GdalHost, ConvertAndInfo) {
  TempDir dir;
  const std::vector<double> samples = test_samples(6 * 4 * 3, true);
  gdal_write(dir.file("scene.img"), "ENVI", 6, 4, 3, GDT_Float64, {}, samples, true);
  const std::string plugins = plugin_dir();
  // The order matters, as each step reads a file made by an earlier one. The chain through QDR and
  // MAT ends in plain.img without georeferencing, while copy.hdr is made directly from the GeoTIFF
  // and keeps it. Its samples land in copy.img.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"scene.img", "scene.tif"}, {"scene.tif", "scene.qdr"}, {"scene.qdr", "scene.mat"},
           {"scene.mat", "plain.img"}, {"scene.tif", "copy.hdr"}}) {
    const ProcessResult r = run_quindor({"--plugins", plugins, "convert", from, to}, dir.path());
    ASSERT_EQ(r.status, 0) << from << " -> " << to << ": " << r.err;
  }
  PluginRegistry registry(plugins);
  ASSERT_EQ(registry.formats().back().id, "gdal");
  for (const char *name : {"scene.tif", "scene.qdr", "scene.mat", "plain.img", "copy.img"})
    EXPECT_EQ(samples_of(load_image(registry, dir.file(name)).get()), samples) << name;
  EXPECT_EQ(get_image_file_type(load_image(registry, dir.file("scene.qdr")).get()), QDR);
  expect_fixture_metadata(load_image(registry, dir.file("copy.img")).get(), "tif -> hdr");
  EXPECT_FALSE(get_image_geotransform(load_image(registry, dir.file("plain.img")).get(), nullptr))
      << "QDR and MAT hold no georeferencing";

  const ProcessResult info = run_quindor({"--plugins", plugins, "info", "scene.tif"}, dir.path());
  ASSERT_EQ(info.status, 0) << info.err;
  // The bad band is given by its number, counted from 1: the flags 1, 0, 1 mark band 2.
  for (const char *line :
       {"format: gdal\n", "origin: 500000, 4000090\n", "pixel size: 30, -30\n",
        "coordinate system: WGS 84 / UTM zone 33N\n",
        "wavelengths (Nanometers): 450.5, 550, 649.25\n", "fwhm (Nanometers): 10, 12.5, 11\n",
        "bad bands: 2\n", "data ignore value: -999\n"})
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "in\n" << info.out;
  const ProcessResult qdr_info = run_quindor({"--plugins", plugins, "info", "scene.qdr"}, dir.path());
  EXPECT_NE(qdr_info.out.find("format: qdr\n"), std::string::npos) << qdr_info.out;
}

// convert --int to GeoTIFF and ENVI: a cube of counts with a few negative
// values (as a scene like Salinas-A holds, -9..8373) is written as int16,
// fractions rounded with --round, and a rounded -0.3 is 0, not a negative
// zero that only a double could keep.
TEST(GdalHost, ConvertIntWritesIntegerTypes) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  Image cube = image_with(2, 2, 2, BV, {-9, 8373, 12, 0, -0.3, 7.6, 1200, 3});
  save_image(registry, dir.file("counts.qdr"), cube.get());
  const std::vector<double> rounded = {-9, 8373, 12, 0, 0, 8, 1200, 3};
  for (const char *out : {"counts.tif", "counts.img"}) {
    SCOPED_TRACE(out);
    const ProcessResult r = run_quindor(
        {"--plugins", plugin_dir(), "convert", "counts.qdr", out, "--int", "--round"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Dataset d = open_with_gdal(dir.file(out));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetRasterBand(1)->GetRasterDataType(), GDT_Int16);
    EXPECT_EQ(gdal_samples(d.get()), rounded);
  }
}

// classify on an ENVI cube with an ENVI classification as ground truth, maps
// as GeoTIFF: every map lies on the cube's grid in its coordinate system, and
// the class maps carry the pictures' palette and the class names.
TEST(GdalHost, ClassifyWritesGeoreferencedMaps) {
  TempDir dir;
  const int w = 24, h = 20, bands = 3;
  std::vector<double> cube(size_t(w) * h * bands), truth(size_t(w) * h);
  std::mt19937 random(3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each quarter of the image is one class: 1 top left, 2 top right, 3 bottom left, 4 bottom
      // right. The pixel x = 12, y = 10 gives 1 + 1 + 2 = 4.
      const int label = 1 + (x >= w / 2) + 2 * (y >= h / 2);
      truth[size_t(y) * w + x] = label;
      // The random part stays below 2 while neighbouring classes differ by at least 10 in each
      // band, so they are easy to tell apart. Label 2 in band 1 lies between 40 and 41.98.
      for (int b = 0; b < bands; ++b)
        cube[size_t(b) * w * h + size_t(y) * w + x] = 10 * label * (b + 1) + double(random() % 100) / 50;
    }
  gdal_write(dir.file("scene.img"), "ENVI", w, h, bands, GDT_Float32, {"INTERLEAVE=BIL"}, cube, true);
  {
    // Can be fetched without registering the drivers again, because gdal_write has just done so.
    // The scope closes the file before the host reads it.
    GDALDriver *envi = GetGDALDriverManager()->GetDriverByName("ENVI");
    Dataset gt(envi->Create(dir.file("gt.img").c_str(), w, h, 1, GDT_Byte, nullptr));
    ASSERT_TRUE(gt);
    ASSERT_EQ(gt->RasterIO(GF_Write, 0, 0, w, h, truth.data(), w, h, GDT_Float64, 1, nullptr, 0, 0, 0,
                           nullptr),
              CE_None);
    CPLStringList names;
    // The position in the list is the label, so 0 needs a name too and gravel belongs to label 3.
    for (const char *name : {"Unclassified", "asphalt", "meadow", "gravel", "trees"}) names.AddString(name);
    gt->GetRasterBand(1)->SetCategoryNames(names.List());
  }
  const ProcessResult r = run_quindor({"--plugins", plugin_dir(), "classify", "scene.img", "gt.img",
                                       "--out", "out", "--steps", "svm,watershed,vote",
                                       "--map-format", "tif", "--train", "20%"},
                                      dir.path());
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  for (const char *map : {"svm.tif", "segmentation.tif", "shedvote.tif"}) {
    SCOPED_TRACE(map);
    Dataset d = open_with_gdal(dir.file(std::string("out/") + map));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetRasterXSize(), w);
    EXPECT_EQ(d->GetRasterCount(), 1);
    double t[6];
    ASSERT_EQ(d->GetGeoTransform(t), CE_None);
    EXPECT_EQ(std::vector<double>(t, t + 6), std::vector<double>(kTransform, kTransform + 6));
    OGRSpatialReference cube_crs;
    cube_crs.importFromWkt(kUtm33);
    ASSERT_NE(d->GetSpatialRef(), nullptr);
    EXPECT_TRUE(d->GetSpatialRef()->IsSame(&cube_crs));
    // A segmentation holds regions and not classes, so the checks of colours and class names do
    // not apply to it.
    if (std::string(map) == "segmentation.tif") continue;
    GDALColorTable *table = d->GetRasterBand(1)->GetColorTable();
    ASSERT_NE(table, nullptr);
    for (int label = 0; label <= 4; ++label) {
      const std::array<uint8_t, 3> expected = class_colour(label);
      const GDALColorEntry *e = table->GetColorEntry(label);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(std::vector<int>({e->c1, e->c2, e->c3}),
                std::vector<int>(expected.begin(), expected.end()))
          << "label " << label;
    }
    char **names = d->GetRasterBand(1)->GetCategoryNames();
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[3], "gravel");
    const std::vector<double> labels = gdal_samples(d.get());
    // Finding label 4 shows that the map holds real results up to the last class, which a blank
    // map with the right colours and names would not.
    EXPECT_GT(std::count(labels.begin(), labels.end(), 4.0), 0);
  }
  const ProcessResult bad = run_quindor({"--plugins", plugin_dir(), "classify", "scene.img", "gt.img",
                                         "--map-format", "png"},
                                        dir.path());
  // An unknown map format ends with status 2, and the message has to list the accepted ones.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--map-format takes tif, img, mat or qdr"), std::string::npos) << bad.err;
}
