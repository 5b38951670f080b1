/*
 * plugin_frame.cpp - the shared frame of the processing plug-ins: texts,
 * parameter fields, message buffer, banner and map hand-back.  Linked
 * statically into each plug-in, so every library answers from its own copy.
 */
#include "plugin_frame/plugin_frame.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quindor {
namespace frame {

// Answers a plug-in's queries from its PluginInfo table and holds what one run needs. guarded_run
// builds a RunFrame, checks ready(), prints the banner and passes the frame to the plug-in's work;
// the destructor then releases the buffers. Parameter fields lie back to back in table order, so
// the same widths give the total size and each field's offset.
gboolean append_text(gchar *buffer, const char *text) {
  if (buffer == nullptr || text == nullptr) return TRUE;
  std::memcpy(buffer + std::strlen(buffer), text, std::strlen(text) + 1);
  return TRUE;
}

guint32 param_width(const PluginInfo &info, guint8 index) {
  return index < info.num_params ? info.params[index].width : 0;
}

guint8 param_default(const PluginInfo &info, guint8 index, guchar *data) {
  if (index >= info.num_params || data == nullptr) return 1;
  const ParamField &field = info.params[index];
  const size_t length = std::strlen(field.default_text);
  std::memset(data, 0, field.width);
  // Width 8 and default "0.5" give three characters and five zero bytes; a text filling the whole
  // width gets no terminator.
  std::memcpy(data, field.default_text, length < field.width ? length : field.width);
  return 0;
}

guint32 total_param_width(const PluginInfo &info) {
  guint32 total = 0;
  for (guint32 i = 0; i < info.num_params; ++i) total += info.params[i].width;
  return total;
}

RunFrame::RunFrame(const PluginInfo &info, char *&mensaje, const guchar *param, int *fail)
    : info_(info), mensaje_(mensaje), fail_(fail) {
  if (fail_) *fail_ = 0;
  mensaje_ = static_cast<char *>(std::calloc(QUINDOR_MENSAJE_SIZE, 1));
  if (mensaje_ == nullptr) return;
  if (info_.num_params > 0) {
    // Zeroed pointers let the destructor run after a partial failure, since freeing null does
    // nothing.
    fields_ = static_cast<char **>(std::calloc(info_.num_params, sizeof(char *)));
    if (fields_ == nullptr) return;
    size_t offset = 0;
    for (guint32 i = 0; i < info_.num_params; ++i) {
      const guint32 width = info_.params[i].width;
      // The extra zero byte terminates a field that fills its width.
      fields_[i] = static_cast<char *>(std::calloc(size_t(width) + 1, 1));
      if (fields_[i] == nullptr) return;
      // With widths 4 and 8, the second field starts at byte 4; a null block leaves empty texts,
      // not the defaults.
      if (param != nullptr) std::memcpy(fields_[i], param + offset, width);
      offset += width;
    }
  }
  ready_ = true;
}

RunFrame::~RunFrame() {
  if (fields_ != nullptr) {
    for (guint32 i = 0; i < info_.num_params; ++i) std::free(fields_[i]);
    std::free(fields_);
  }
  std::free(mensaje_);
  // This is a reference to the caller's pointer, so no stale address remains there.
  mensaje_ = nullptr;
}

const char *RunFrame::field(size_t index) const {
  return (fields_ != nullptr && index < info_.num_params) ? fields_[index] : "";
}

char *RunFrame::mutable_field(size_t index) {
  return (fields_ != nullptr && index < info_.num_params) ? fields_[index] : nullptr;
}

void RunFrame::print_banner() const {
  imprimir_mensaje(info_.banner_frame);
  imprimir_mensaje(info_.banner_title);
  imprimir_mensaje(info_.banner_frame);
}

void RunFrame::print(const char *format, ...) const {
  if (mensaje_ == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(mensaje_, QUINDOR_MENSAJE_SIZE, format, args);
  va_end(args);
  imprimir_mensaje(mensaje_);
}

// Does not stop the run: the plug-in's work must return by itself.
void RunFrame::fail(const char *text) {
  imprimir_mensaje(text);
  if (fail_) *fail_ = 1;
}

guint32 *allocate_map(size_t width, size_t height) {
  const size_t pixels = width * height;
  // An empty map still gets one element, because calloc of zero may return null, which would read
  // as failure.
  return static_cast<guint32 *>(std::calloc(pixels ? pixels : 1, sizeof(guint32)));
}

// Takes ownership of `fresh` in either case.
void replace_map(guint32 **map, guint32 *fresh) {
  if (map == nullptr) {
    std::free(fresh);
    return;
  }
  std::free(*map);
  *map = fresh;
}

}  // namespace frame
}  // namespace quindor
