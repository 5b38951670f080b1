// The contract every plug-in keeps with the host: exactly its exported
// names, the constants and texts of the processing interface, parameter
// defaults written as NUL-padded fields, appending text functions, and
// names that stay private to each library when several are loaded.
#include <dirent.h>

#include <cstdio>
#include <set>

#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

// Names shared by the rows marked `processing`; the export test merges them into a row's own
// extras. They must match exactly, so a helper that becomes visible by accident fails as surely as
// a missing entry point.
const std::set<std::string> kProcessingExports = {
    "ambito",      "num_param",      "parametros",     "parametro_data",
    "tamano_total_param", "plugin_name", "plugin_author", "plugin_version",
    "plugin_description", "run",     "mensaje"};

// One plug-in's expected symbol table. With `processing` false, `extra` is the whole table, as for
// qdr with its three names; with it true, the shared names are added, so smoothing must export
// twelve.
struct ExportCase {
  const char *plugin;
  bool processing;
  std::set<std::string> extra;
};

// The export, import and thread tests all walk this table, so a plug-in without a row here escapes
// the three of them.
const ExportCase kExportCases[] = {
    {"smoothing", true, {"spacialSmoothing"}},
    {"qdr", false, {"is_valid_qdr_file", "load_qdr_data", "save_qdr_data"}},
    {"matfile", false, {"is_valid_mat_file", "load_mat_data", "save_mat_data"}},
    {"gdal", false, {"is_valid_gdal_file", "load_gdal_data", "save_gdal_data", "load_gdal_metadata", "save_gdal_metadata"}},
    {"watershed", true, {"computeRCMG", "CA_Watershed"}},
    {"rqsvote", true, {"relabelRegionRoots", "relabelRegionPixels", "voting", "crear_imagen"}},
    {"shedvote", true, {"relabelRegionRoots", "relabelRegionPixels", "voting", "crear_imagen"}},
    {"denoising", true, {"computeDWT_2D_OMP", "iDivUp", "roundAndPadding2Nearest"}},
    {"pcaprofile", true, {"MM_imerode", "MM_imdilate", "MM_imcomplement", "MM_imreconstruct4_2",
                          "computeDWT_EMP_CPU_4_2", "covariance_centerBV", "parseaParametro"}},
};

// Runs `nm -D` on the library and keeps the last word of each line. `which` is the nm option that
// picks defined or undefined symbols, so the same parser serves the export and the import test.
// The set comes back empty if the pipe cannot be opened.
std::set<std::string> dynamic_symbols(const std::string &path, const char *which) {
  std::set<std::string> names;
  const std::string command = "nm -D " + std::string(which) + " '" + path + "'";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // A defined symbol reads "address T run" and an undefined one "U exit", so the text after the
    // last space is the name in both forms.
    const size_t space = text.find_last_of(' ');
    std::string name = space == std::string::npos ? text : text.substr(space + 1);
    // Versioned symbols are printed as the name, "@" and a version. Without the cut, an imported
    // exit would not match the bare "exit" looked up later.
    const size_t at = name.find('@');
    if (at != std::string::npos) name = name.substr(0, at);
    if (!name.empty()) names.insert(name);
  }
  pclose(pipe);
  return names;
}

// What a processing plug-in must answer about itself. `total` is the size in bytes of its
// parameter block, which is the sum of its field widths: 8 for smoothing's two fields of 4.
struct Constants {
  const char *plugin;
  guint32 scope, params, total;
  const char *name;
};
const Constants kConstants[] = {
    {"pcaprofile", 2, 3, 264, "PCA-EMP"}, {"denoising", 2, 2, 8, "Denoising"},
    {"watershed", 5, 0, 0, "Watershed"},  {"rqsvote", 7, 0, 0, "MV-RQS"},
    {"shedvote", 7, 0, 0, "MV-Watershed"}, {"smoothing", 11, 2, 8, "Smoothing"},
};

}  // namespace

TEST(PluginContract, EachLibraryExportsExactlyItsNames) {
  for (const ExportCase &c : kExportCases) {
    // A copy, since the shared names are added to it and the table is const.
    std::set<std::string> expected = c.extra;
    if (c.processing) expected.insert(kProcessingExports.begin(), kProcessingExports.end());
    EXPECT_EQ(dynamic_symbols(plugin_path(c.plugin), "--defined-only"), expected) << c.plugin;
  }
}

// What the object files and archives in `files` (separated by ':') leave
// undefined.
std::set<std::string> undefined_in(const std::string &files) {
  std::set<std::string> names;
  size_t start = 0;
  // The `<=` lets the loop end by stepping past the string. For "a.o:b.a", of size 7, the pieces
  // start at 0 and 4, and then start becomes 8 and the loop stops.
  while (start <= files.size()) {
    size_t end = files.find(':', start);
    if (end == std::string::npos) end = files.size();
    // Error output is dropped, so a file that nm cannot read just adds no names; the caller has to
    // check that something was read.
    const std::string command = "nm -u '" + files.substr(start, end - start) + "' 2>/dev/null";
    if (FILE *pipe = popen(command.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        const size_t space = text.find_last_of(' ');
        // For an archive nm prints each member's name as a heading that ends in a colon; those
        // lines are not symbols.
        if (!text.empty() && text.back() != ':') names.insert(text.substr(space + 1));
      }
      pclose(pipe);
    }
    start = end + 1;
  }
  return names;
}

// The plug-ins' own imports, which is what our code calls; the libraries
// they link are not looked into (libgdal, for one, imports exit and abort
// for its CE_Fatal errors).  pcaprofile has the serial OpenBLAS linked in,
// whose CPU dispatch imports exit for a processor it has no kernels for,
// so its own code is read in its objects instead.
TEST(PluginContract, NoPluginCanEndTheProcess) {
  const std::set<std::string> pcaprofile_own = undefined_in(QUINDOR_TEST_PCAPROFILE_OWN_CODE);
  // This LAPACK routine is expected among the plug-in's own undefined names. If it is absent, the
  // set was not filled, and the checks below would pass on an empty set without proving anything.
  ASSERT_TRUE(pcaprofile_own.count("sgesdd_")) << "the objects were not read";
  for (const ExportCase &c : kExportCases) {
    const bool own_objects = std::string(c.plugin) == "pcaprofile";
    const std::set<std::string> imports =
        own_objects ? pcaprofile_own : dynamic_symbols(plugin_path(c.plugin), "--undefined-only");
    for (const char *forbidden : {"exit", "_exit", "_Exit", "quick_exit", "abort"})
      EXPECT_EQ(imports.count(forbidden), 0u) << c.plugin << " imports " << forbidden;
  }
}

TEST(PluginContract, LoadingAPluginStartsNoThread) {
  // Linux keeps one directory per thread of the process under /proc/self/task. Names starting with
  // a dot are skipped, which leaves out "." and "..".
  auto threads = [] {
    size_t count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
      while (dirent *entry = readdir(tasks)) count += entry->d_name[0] != '.';
      closedir(tasks);
    }
    return count;
  };
  const size_t before = threads();
  // The libraries stay loaded until the test ends, and each count is compared with the one taken
  // before the first load.
  std::vector<std::unique_ptr<PluginLibrary>> libs;
  for (const ExportCase &c : kExportCases) {
    libs.push_back(std::make_unique<PluginLibrary>(c.plugin));
    EXPECT_EQ(threads(), before) << c.plugin;
  }
}

TEST(PluginContract, ConstantsAndParameterTable) {
  for (const Constants &c : kConstants) {
    SCOPED_TRACE(c.plugin);
    PluginLibrary lib(c.plugin);
    EXPECT_EQ(lib.fn<ambito_fn>("ambito")(), c.scope);
    EXPECT_EQ(lib.fn<num_param_fn>("num_param")(), c.params);
    EXPECT_EQ(lib.fn<tamano_total_param_fn>("tamano_total_param")(), c.total);
    EXPECT_EQ(lib.text("plugin_name"), c.name);
    EXPECT_EQ(lib.text("plugin_version"), "1.0");
    EXPECT_FALSE(lib.text("plugin_author").empty());
    auto parametros = lib.fn<parametros_fn>("parametros");
    auto parametro_data = lib.fn<parametro_data_fn>("parametro_data");
    guint32 sum = 0;
    // The widths of the separate fields must add up to the announced total, because the host lays
    // the fields end to end in one block.
    for (guint32 i = 0; i < c.params; ++i) sum += parametros(guint8(i));
    EXPECT_EQ(sum, c.total);
    // The first index past the end and the largest guint8 must both give width 0. For a plug-in
    // without parameters the first of these is index 0.
    EXPECT_EQ(parametros(guint8(c.params)), 0u);
    EXPECT_EQ(parametros(255), 0u);
    // A refused index must return 1 and write nothing; the x bytes would show a stray write.
    guchar untouched[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(parametro_data(guint8(c.params), untouched), 1);
    EXPECT_EQ(std::string((char *)untouched, 8), "xxxxxxxx");
  }
}

TEST(PluginContract, ParameterDefaultsAreNulPaddedFields) {
  PluginLibrary lib("smoothing");
  auto parametro_data = lib.fn<parametro_data_fn>("parametro_data");
  // Filled with x so that padding the plug-in fails to write shows up. The same array serves both
  // calls, so the second must also overwrite what the first left.
  guchar field[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(parametro_data(0, field), 0);
  // The explicit length 4 keeps the NUL bytes in the expected string; built from the literal alone
  // it would end at the first one.
  EXPECT_EQ(std::string((char *)field, 4), std::string("8\0\0\0", 4));
  EXPECT_EQ(parametro_data(1, field), 0);
  EXPECT_EQ(std::string((char *)field, 4), std::string("50\0\0", 4));
}

TEST(PluginContract, TextFunctionsAppend) {
  PluginLibrary lib("smoothing");
  // Nine characters of prefix and twice the nine of "Smoothing" make 27 plus the NUL, well within
  // 64. The second call shows that the text goes after whatever is already there.
  char buffer[64] = "Plug-in: ";
  auto name = lib.fn<plugin_text_fn>("plugin_name");
  EXPECT_EQ(name(buffer), TRUE);
  EXPECT_EQ(name(buffer), TRUE);
  EXPECT_STREQ(buffer, "Plug-in: SmoothingSmoothing");
}

TEST(PluginContract, EachLibraryKeepsItsOwnNames) {
  // All libraries are loaded before the first is asked, so a name resolved across libraries would
  // make one of them answer with another's text.
  std::vector<std::unique_ptr<PluginLibrary>> libs;
  std::vector<const char *> names;
  for (const Constants &c : kConstants) {
    libs.push_back(std::make_unique<PluginLibrary>(c.plugin));
    names.push_back(c.name);
  }
  // Addresses of each library's `mensaje`. Two libraries sharing one buffer would collapse into a
  // single entry and leave the set smaller than the list.
  std::set<void *> buffers;
  for (size_t i = 0; i < libs.size(); ++i) {
    EXPECT_EQ(libs[i]->text("plugin_name"), names[i]);
    buffers.insert(libs[i]->symbol("mensaje"));
  }
  EXPECT_EQ(buffers.size(), libs.size());
}
