/*
 * plugin_registry.cpp - dlopen/dlsym of the plug-in folder.
 */
#include "host/plugin_registry.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace quindor {

namespace {

// Turns a ':'-separated list of folders into two lists of loaded plug-ins, processing and format,
// and answers lookups by name. The constructor does all the loading: it picks one copy of each
// file name, opens it, sorts it by its exports and either keeps its handle or closes it with a
// warning. The plug-in structs hold raw pointers into the libraries, so they are usable only while
// the registry that owns the handles lives. The methods of a processing plug-in build on one
// another: the block is checked against the fields, and the fields are asked from the library on
// each call.
std::string lower(std::string text) {
  for (char &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_directory(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

template <class Fn>
bool lookup(void *handle, const char *name, Fn &out, std::vector<std::string> &missing) {
  // A null address counts as missing. The name is collected instead of stopping here, so one
  // warning can list all the absent exports.
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  if (out == nullptr) missing.push_back(name);
  return out != nullptr;
}

// The folders of a ':'-separated list, empty entries left out.
std::vector<std::string> split_search_path(const std::string &path) {
  std::vector<std::string> folders;
  size_t start = 0;
  // A trailing ':' leaves start equal to the size, which gives one more empty entry that is
  // dropped; "a::b" yields "a" and "b".
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    if (end > start) folders.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

}  // namespace

std::string ProcessingPlugin::text(plugin_text_fn fn) {
  // The buffer starts as zeros, so a null function gives an empty string.
  std::vector<char> buffer(QUINDOR_TEXT_BUFFER_SIZE, '\0');
  if (fn) fn(buffer.data());
  return std::string(buffer.data());
}

std::vector<ParameterInfo> ProcessingPlugin::parameters() const {
  std::vector<ParameterInfo> list;
  const guint32 count = num_param();
  // The index travels as a guint8, so 256 would wrap round to field 0; the cap stops before that.
  for (guint32 i = 0; i < count && i < 256; ++i) {
    const guint32 width = parametros(guint8(i));
    // The extra zero byte ends the string even when a default fills its whole field.
    std::vector<guchar> field(size_t(width) + 1, 0);
    parametro_data(guint8(i), field.data());
    list.push_back({width, std::string(reinterpret_cast<char *>(field.data()))});
  }
  return list;
}

std::string ProcessingPlugin::refused_values(const std::vector<std::string> &values) const {
  const std::vector<ParameterInfo> fields = parameters();
  // This check comes first because the loop below indexes fields by the position of the value.
  if (values.size() > fields.size())
    return id + " takes " + std::to_string(fields.size()) + " parameter(s), " +
           std::to_string(values.size()) + " given";
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i].size() > fields[i].width)
      return id + ": parameter " + std::to_string(i) + " value \"" + values[i] +
             "\" is longer than its " + std::to_string(fields[i].width) + "-byte field";
  return "";
}

std::vector<guchar> ProcessingPlugin::parameter_block(const std::vector<std::string> &values) const {
  const std::string refused = refused_values(values);
  if (!refused.empty()) throw std::runtime_error(refused);
  const std::vector<ParameterInfo> fields = parameters();
  std::vector<guchar> block(tamano_total_param(), 0);
  size_t offset = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const guint32 width = fields[i].width;
    // Checked before anything is written: widths 8 and 4 in a block of 10 bytes throw at the
    // second field, since 8 + 4 exceeds 10.
    if (offset + width > block.size())
      throw std::runtime_error(id + ": parameter widths exceed tamano_total_param()");
    parametro_data(guint8(i), block.data() + offset);
    if (i < values.size()) {
      // The default is already in the field and must be cleared first: "5" copied over "100" would
      // otherwise read as "500".
      std::memset(block.data() + offset, 0, width);
      std::memcpy(block.data() + offset, values[i].data(), values[i].size());
    }
    offset += width;
  }
  return block;
}

PluginRegistry::PluginRegistry(const std::string &search_path) : directory_(search_path) {
  // Every folder once (by its real path), in order; every file name once,
  // from the first folder that has it.
  std::vector<std::string> seen_folders;
  std::vector<std::pair<std::string, std::string>> files;  // folder, file
  for (const std::string &folder : split_search_path(search_path)) {
    char real[PATH_MAX];
    // A folder that cannot be resolved is compared by its spelling. Noting the key before opendir
    // means that a folder listed twice is also warned about only once.
    const std::string key = realpath(folder.c_str(), real) ? real : folder;
    if (std::find(seen_folders.begin(), seen_folders.end(), key) != seen_folders.end()) continue;
    seen_folders.push_back(key);
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
      warnings_.push_back("cannot open plug-in folder " + folder);
      continue;
    }
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the load order, and so the winner among equal names
    // in a lookup, the same on each run.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      const auto first = std::find_if(files.begin(), files.end(),
                                      [&](const auto &f) { return f.second == name; });
      if (first == files.end())
        files.emplace_back(folder, name);
      else
        warnings_.push_back(folder + "/" + name + ": skipped, " + name.substr(0, name.size() - 3) +
                            " is taken from " + first->first + "/" + name);
    }
  }
  // The formats are asked in this order; gdal, which reads nearly any
  // raster, comes last so that QDR and MAT files keep their own plug-ins.
  std::stable_partition(files.begin(), files.end(),
                        [](const auto &file) { return file.second != "gdal.so"; });

  for (const auto &[directory, file] : files) {
    const std::string path = directory + "/" + file;
    const std::string id = file.substr(0, file.size() - 3);
    // RTLD_NOW makes an unresolved function fail here, where it becomes a warning, and not in the
    // middle of a run.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror clears its message when read, so it is called once and kept.
      const char *why = dlerror();
      warnings_.push_back(path + ": cannot load (" + (why ? why : "unknown error") + "); skipped");
      continue;
    }
    std::vector<std::string> missing;
    // Exporting "run" is what marks a processing plug-in; any other library is tried as a format.
    if (dlsym(handle, "run") != nullptr) {
      ProcessingPlugin p;
      p.id = id;
      p.path = path;
      p.handle = handle;
      lookup(handle, "ambito", p.ambito, missing);
      lookup(handle, "num_param", p.num_param, missing);
      lookup(handle, "parametros", p.parametros, missing);
      lookup(handle, "parametro_data", p.parametro_data, missing);
      lookup(handle, "tamano_total_param", p.tamano_total_param, missing);
      lookup(handle, "plugin_name", p.plugin_name, missing);
      lookup(handle, "plugin_author", p.plugin_author, missing);
      lookup(handle, "plugin_version", p.plugin_version, missing);
      lookup(handle, "plugin_description", p.plugin_description, missing);
      lookup(handle, "run", p.run, missing);
      lookup(handle, "mensaje", p.mensaje, missing);
      // Listed only when complete, so methods such as parameters() can call the pointers without
      // checking them.
      if (missing.empty()) {
        processing_.push_back(p);
        handles_.push_back(handle);
        continue;
      }
    } else {
      // A format plug-in names its exports after the format: is_valid_<fmt>_file.
      std::string format = id;
      // matfile.so may name its exports after "mat"; its id then becomes "mat", which is what
      // find_format must be asked for.
      if (dlsym(handle, ("is_valid_" + format + "_file").c_str()) == nullptr && id == "matfile")
        format = "mat";
      FormatPlugin f;
      f.id = format;
      f.path = path;
      f.handle = handle;
      lookup(handle, ("is_valid_" + format + "_file").c_str(), f.is_valid, missing);
      lookup(handle, ("load_" + format + "_data").c_str(), f.load, missing);
      // Looked up without a type because the signature depends on the format: "mat" fills
      // save_int, the others save, and the other pointer stays null.
      void *save = dlsym(handle, ("save_" + format + "_data").c_str());
      if (save == nullptr) missing.push_back("save_" + format + "_data");
      if (format == "mat")
        f.save_int = reinterpret_cast<save_data_int_fn>(save);
      else
        f.save = reinterpret_cast<save_data_fn>(save);
      if (missing.empty()) {
        formats_.push_back(f);
        handles_.push_back(handle);
        continue;
      }
    }
    // Reached only with at least one export missing; the handle is not in handles_, so it is
    // closed here.
    std::string list;
    for (const std::string &m : missing) list += (list.empty() ? "" : ", ") + m;
    warnings_.push_back(path + ": missing export(s) " + list + "; skipped");
    dlclose(handle);
  }
}

PluginRegistry::~PluginRegistry() {
  // After this, copies of the plug-in structs must not be called either.
  for (void *handle : handles_) dlclose(handle);
}

const ProcessingPlugin *PluginRegistry::find_processing(const std::string &name) const {
  // All file names are tried before any name text, so a file name wins over another plug-in that
  // shows the same name.
  const std::string wanted = lower(name);
  for (const ProcessingPlugin &p : processing_)
    if (lower(p.id) == wanted) return &p;
  for (const ProcessingPlugin &p : processing_)
    if (lower(p.name()) == wanted) return &p;
  return nullptr;
}

const ProcessingPlugin &PluginRegistry::require_processing(const std::string &name) const {
  const ProcessingPlugin *plugin = find_processing(name);
  if (plugin == nullptr)
    throw std::runtime_error("no processing plug-in \"" + name + "\" in " + directory_);
  return *plugin;
}

// Unlike find_processing, this compares the case exactly.
const FormatPlugin *PluginRegistry::find_format(const std::string &id) const {
  for (const FormatPlugin &f : formats_)
    if (f.id == id) return &f;
  return nullptr;
}

std::string builtin_plugin_directory() {
  char self[PATH_MAX];
  // readlink writes no terminator; one byte is held back for the zero added below.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    std::string dir(self);
    // /usr/bin/quindor gives /usr/bin, and so /usr/bin/../plugins.
    dir = dir.substr(0, dir.find_last_of('/'));
    const std::string beside = dir + "/../plugins";
    if (is_directory(beside)) return beside;
    const std::string installed = dir + "/" QUINDOR_INSTALLED_PLUGIN_DIR;
    if (is_directory(installed)) return installed;
    // With neither folder present this path is still returned, so that the registry's warning
    // names the place it tried.
    return beside;
  }
  return "plugins";
}

std::string plugin_search_path(const std::string &chosen, bool with_builtin) {
  std::string path = chosen;
  if (path.empty())
    if (const char *env = std::getenv("QUINDOR_PLUGIN_PATH"); env != nullptr) path = env;
  // The built-in folder goes last, so a file of the same name in a chosen folder takes its place.
  if (with_builtin) path += (path.empty() ? "" : ":") + builtin_plugin_directory();
  return path;
}

}  // namespace quindor
