/*
 * plugin_registry.h - finding and loading plug-in libraries the way the
 * application does: every NAME.so in the plug-in folder is opened with
 * RTLD_NOW | RTLD_LOCAL, so that the six processing plug-ins, which export
 * the same names, each keep theirs; the exports are looked up by name and a
 * library that lacks one is reported and skipped.  The plug-ins come from a
 * list of folders, searched in order: a file name found again in a later
 * folder is skipped, with one line saying which copy is used.
 */
#ifndef QUINDOR_HOST_PLUGIN_REGISTRY_H
#define QUINDOR_HOST_PLUGIN_REGISTRY_H

#include <memory>
#include <string>
#include <vector>

#include "quindor_plugin.h"

namespace quindor {

struct ParameterInfo {
  guint32 width;
  std::string default_text;
};

struct ProcessingPlugin {
  std::string id;  // file name without ".so"
  std::string path;
  void *handle = nullptr;
  ambito_fn ambito = nullptr;
  num_param_fn num_param = nullptr;
  parametros_fn parametros = nullptr;
  parametro_data_fn parametro_data = nullptr;
  tamano_total_param_fn tamano_total_param = nullptr;
  plugin_text_fn plugin_name = nullptr;
  plugin_text_fn plugin_author = nullptr;
  plugin_text_fn plugin_version = nullptr;
  plugin_text_fn plugin_description = nullptr;
  run_fn run = nullptr;
  char **mensaje = nullptr;

  std::string name() const { return text(plugin_name); }
  std::string author() const { return text(plugin_author); }
  std::string version() const { return text(plugin_version); }
  std::string description() const { return text(plugin_description); }
  std::vector<ParameterInfo> parameters() const;
  // Why `values` cannot fill the fields (more values than parameters, or a
  // value longer than its field); empty when they can.
  std::string refused_values(const std::vector<std::string> &values) const;
  // The block of tamano_total_param() bytes: every field's default, then
  // `values` written over fields 0, 1, ... in order.  Throws on values that
  // refused_values refuses.
  std::vector<guchar> parameter_block(const std::vector<std::string> &values) const;

 private:
  static std::string text(plugin_text_fn fn);
};

struct FormatPlugin {
  std::string id;  // short format name: "qdr", "mat"
  std::string path;
  void *handle = nullptr;
  is_valid_file_fn is_valid = nullptr;
  load_data_fn load = nullptr;
  save_data_fn save = nullptr;          // formats without data_int
  save_data_int_fn save_int = nullptr;  // formats with data_int (MAT)
};

class PluginRegistry {
 public:
  // Opens every plug-in in the folders of `search_path`, a ':'-separated
  // list; problems and skipped duplicates go into warnings().
  explicit PluginRegistry(const std::string &search_path);
  ~PluginRegistry();
  PluginRegistry(const PluginRegistry &) = delete;
  PluginRegistry &operator=(const PluginRegistry &) = delete;

  const std::vector<ProcessingPlugin> &processing() const { return processing_; }
  const std::vector<FormatPlugin> &formats() const { return formats_; }
  const std::vector<std::string> &warnings() const { return warnings_; }
  const std::string &directory() const { return directory_; }

  // By file name ("smoothing") or by name text ("Smoothing"), ignoring case.
  const ProcessingPlugin *find_processing(const std::string &name) const;
  // Throws with a clear message when the plug-in is not there.
  const ProcessingPlugin &require_processing(const std::string &name) const;
  const FormatPlugin *find_format(const std::string &id) const;

 private:
  std::string directory_;
  std::vector<ProcessingPlugin> processing_;
  std::vector<FormatPlugin> formats_;
  std::vector<std::string> warnings_;
  std::vector<void *> handles_;
};

// The built-in plug-ins: ../plugins beside the executable, else the
// installed libdir's quindor/plugins.
std::string builtin_plugin_directory();

// The folders to search: `chosen` (--plugins), else $QUINDOR_PLUGIN_PATH,
// both ':'-separated lists, then the built-in folder unless `with_builtin`
// is false.
std::string plugin_search_path(const std::string &chosen, bool with_builtin = true);

}  // namespace quindor

#endif
