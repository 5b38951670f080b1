/*
 * plugin_frame.h - the part of every processing plug-in that is not its
 * algorithm: the descriptive texts, the parameter table, the message buffer,
 * the banner and the hand-back of a new map.
 *
 * A plug-in describes itself once in a `PluginInfo` and names the function
 * that does its work; QUINDOR_PROCESSING_PLUGIN defines the eleven exports:
 *
 *   QUINDOR_PROCESSING_PLUGIN(kInfo, smooth(frame, image1, ground_truth, clasificacion))
 *
 * guarded_run sets up the message buffer and the NUL-terminated parameter
 * copies, stores 0 into *fail, prints the banner, and releases everything
 * afterwards; no C++ exception ever leaves it.
 */
#ifndef QUINDOR_PLUGIN_FRAME_H
#define QUINDOR_PLUGIN_FRAME_H

#include <cstddef>
#include <cstdint>
#include <new>

#include "cubedata.h"
#include "field_text/field_text.h"
#include "quindor_plugin.h"

#include "quindor_export.h"

namespace quindor {
namespace frame {

struct ParamField {
  guint32 width;
  const char *default_text;
};

struct PluginInfo {
  guint32 scope;            // ambito
  const char *name;
  const char *version;
  const char *author;
  const char *description;  // help text
  const ParamField *params;
  guint32 num_params;
  const char *banner_frame;  // first and third banner line
  const char *banner_title;
};

// Appends `text` after the NUL-terminated text already in `buffer`.
gboolean append_text(gchar *buffer, const char *text);

guint32 param_width(const PluginInfo &info, guint8 index);
guint8 param_default(const PluginInfo &info, guint8 index, guchar *data);
guint32 total_param_width(const PluginInfo &info);

// A field's text as a number: the one reading the host also calls to say
// what a plug-in will use (field_text.h).
using field_text::parse_decimal;
using field_text::parse_int;

class RunFrame {
 public:
  RunFrame(const PluginInfo &info, char *&mensaje, const guchar *param, int *fail);
  ~RunFrame();
  RunFrame(const RunFrame &) = delete;
  RunFrame &operator=(const RunFrame &) = delete;

  bool ready() const { return ready_; }
  // Parameter i as a NUL-terminated copy of its field.
  const char *field(size_t index) const;
  char *mutable_field(size_t index);
  int field_int(size_t index) const { return parse_int(field(index)); }
  double field_decimal(size_t index) const { return parse_decimal(field(index)); }

  void print_banner() const;
  // printf into `mensaje`, then imprimir_mensaje.
  void print(const char *format, ...) const __attribute__((format(printf, 2, 3)));
  // A message through imprimir_mensaje and *fail = 1.
  void fail(const char *text);
  bool failed() const { return fail_ != nullptr && *fail_ != 0; }

 private:
  const PluginInfo &info_;
  char *&mensaje_;
  int *fail_;
  char **fields_ = nullptr;
  bool ready_ = false;
};

// Allocates the new map first so a failure leaves the host's map alone:
// callers that must not change anything on failure use this pair.
guint32 *allocate_map(size_t width, size_t height);
void replace_map(guint32 **map, guint32 *fresh);

template <class Body>
guint32 guarded_run(const PluginInfo &info, char *&mensaje, const guchar *param, int *fail,
                    Body &&body) noexcept {
  try {
    RunFrame frame(info, mensaje, param, fail);
    if (!frame.ready()) {
      imprimir_mensaje("No se ha podido reservar memoria para los parametros.\n");
      if (fail) *fail = 1;
      return 0;
    }
    frame.print_banner();
    body(frame);
  } catch (const std::bad_alloc &) {
    imprimir_mensaje("No se ha podido reservar memoria.\n");
    if (fail) *fail = 1;
  } catch (...) {
    imprimir_mensaje("Error interno del plugin.\n");
    if (fail) *fail = 1;
  }
  return 0;
}

}  // namespace frame
}  // namespace quindor

// The ten query exports and `mensaje`, all answered from one PluginInfo.
#define QUINDOR_PROCESSING_PLUGIN_QUERIES(INFO)                                              \
  extern "C" {                                                                               \
  QUINDOR_EXPORT char *mensaje = nullptr;                                                    \
  QUINDOR_EXPORT guint32 ambito(void) { return (INFO).scope; }                               \
  QUINDOR_EXPORT guint32 num_param(void) { return (INFO).num_params; }                       \
  QUINDOR_EXPORT guint32 parametros(guint8 param) {                                          \
    return quindor::frame::param_width((INFO), param);                                       \
  }                                                                                          \
  QUINDOR_EXPORT guint8 parametro_data(guint8 param, guchar *data) {                         \
    return quindor::frame::param_default((INFO), param, data);                               \
  }                                                                                          \
  QUINDOR_EXPORT guint32 tamano_total_param(void) {                                          \
    return quindor::frame::total_param_width((INFO));                                        \
  }                                                                                          \
  QUINDOR_EXPORT gboolean plugin_name(gchar *texto) {                                        \
    return quindor::frame::append_text(texto, (INFO).name);                                  \
  }                                                                                          \
  QUINDOR_EXPORT gboolean plugin_author(gchar *texto) {                                      \
    return quindor::frame::append_text(texto, (INFO).author);                                \
  }                                                                                          \
  QUINDOR_EXPORT gboolean plugin_version(gchar *texto) {                                     \
    return quindor::frame::append_text(texto, (INFO).version);                               \
  }                                                                                          \
  QUINDOR_EXPORT gboolean plugin_description(gchar *texto) {                                 \
    return quindor::frame::append_text(texto, (INFO).description);                           \
  }                                                                                          \
  }

// The eleven exports of a processing plug-in: the queries, and a `run` that
// wraps CALL in the frame.  CALL is a statement over `frame` and the run's
// arguments (image1, image2, ground_truth, clasificacion, segmentacion).
#define QUINDOR_PROCESSING_PLUGIN(INFO, CALL)                                                 \
  QUINDOR_PROCESSING_PLUGIN_QUERIES(INFO)                                                    \
  extern "C" QUINDOR_EXPORT guint32 run(image_struct *image1, image_struct *image2,          \
                                        image_struct *ground_truth, guint32 **clasificacion, \
                                        guint32 **segmentacion, guchar *param, int *fail) {  \
    (void)image1, (void)image2, (void)ground_truth, (void)clasificacion, (void)segmentacion; \
    return quindor::frame::guarded_run((INFO), mensaje, param, fail,                         \
                                       [&](quindor::frame::RunFrame &frame) { CALL; });      \
  }

#endif  // QUINDOR_PLUGIN_FRAME_H
