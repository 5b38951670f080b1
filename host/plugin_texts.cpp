/*
 * plugin_texts.cpp - the table of known texts.  Matching is on the whole
 * text, blanks and line breaks at either end ignored.
 */
#include "host/plugin_texts.h"

#include <cstring>

namespace quindor {

namespace {

// Looks up a Spanish failure text in a fixed table and gives its English sentence, alone or
// followed by the quoted original. Both public functions go through the same trimming and the same
// linear search, and an empty result is the sign for "not known". Nothing here changes after
// start-up, so no order of calls is needed.
struct Translation {
  // Both point to string literals, so the table owns nothing and lives as long as the program.
  const char *original, *english;
};

// An original must equal the emitted text byte for byte, with its accents in the same encoding and
// its final full stop, but without blanks at the ends, since the text looked up has been trimmed.
// The English has no capital or full stop because explained() puts a bracket after it, and it must
// not be empty, or the entry would count as unknown. Order matters only if an original is listed
// twice: the first one wins.
constexpr Translation kTexts[] = {
    {"Cabecera QDR incompleta.", "the QDR header is incomplete"},
    {"Cabecera de variable MAT no válida.", "the MAT variable header is not valid"},
    {"El fichero QDR está truncado.", "the file is truncated"},
    {"El número de dimensiones debe ser 2 o 3.", "the variable must have 2 or 3 dimensions"},
    {"El tipo de datos de la imagen debe tener formato Pixel-View o Band-View.",
     "the image layout must be pixel-view or band-view"},
    {"Error al comprimir.", "compressing the samples failed"},
    {"Error al descomprimir.", "decompressing the samples failed"},
    {"Error al escribir el fichero PGM.", "writing the PGM file failed"},
    {"Error al guardar el alto de la imagen.", "writing the image height failed"},
    {"Error al guardar el ancho de la imagen.", "writing the image width failed"},
    {"Error al guardar el número de bandas de la imagen.", "writing the band count failed"},
    {"Error al guardar el tamaño de los datos comprimidos.",
     "writing the compressed size failed"},
    {"Error al guardar el tipo de fichero.", "writing the file type failed"},
    {"Error al guardar la organización de los datos.", "writing the data layout failed"},
    {"Error al guardar los datos de la imagen.", "writing the image samples failed"},
    {"Error al leer la banda 0.", "reading band 0 failed"},
    {"Error interno del plugin.", "an internal error of the plug-in"},
    {"La banda no existe.", "the band does not exist"},
    {"La imagen QDR tiene demasiadas muestras.", "the QDR image has too many samples"},
    {"La imagen es demasiado grande.", "the image is too large"},
    {"La imagen no tiene datos.", "the image has no samples"},
    {"La imagen tiene demasiadas muestras para QDR.",
     "the image has too many samples for a QDR file"},
    {"La imagen tiene más elementos de los que caben en 32 bits.",
     "the image has more elements than 32 bits can count"},
    {"La variable tiene menos valores de los que indican sus dimensiones.",
     "the variable holds fewer values than its dimensions promise"},
    {"La variable tiene más elementos de los que caben en 32 bits.",
     "the variable has more elements than 32 bits can count"},
    {"Las estructuras (struct) no se cargan como imagen.", "a struct does not load as an image"},
    {"Las matrices dispersas (sparse) no se cargan como imagen.",
     "a sparse matrix does not load as an image"},
    {"Las variables complejas no se cargan como imagen.",
     "a complex variable does not load as an image"},
    {"Las variables de texto (char) no se cargan como imagen.",
     "a text (char) variable does not load as an image"},
    {"Los arrays de celdas (cell) no se cargan como imagen.",
     "a cell array does not load as an image"},
    {"No hay datos para el fichero PGM.", "there are no samples for the PGM file"},
    {"No hay imagen.", "there is no image"},
    {"No se encuentran datos dentro del fichero indicado.", "the file holds no data"},
    {"No se ha podido reservar memoria para almacenar los datos.",
     "out of memory for the samples"},
    {"No se ha podido reservar memoria para cambiar el formato.",
     "out of memory for changing the layout"},
    {"No se ha podido reservar memoria para la banda actual.",
     "out of memory for the current band"},
    {"No se ha podido reservar memoria para la banda.", "out of memory for the band"},
    {"No se ha podido reservar memoria para la imagen.", "out of memory for the image"},
    {"No se ha podido reservar memoria para las bandas.", "out of memory for the bands"},
    {"No se ha podido reservar memoria.", "out of memory"},
    {"No se puede abrir el fichero.", "the file cannot be opened"},
    {"No se puede crear el fichero PGM.", "the PGM file cannot be created"},
    {"No se puede crear el fichero.", "the file cannot be created"},
    {"No se pueden leer los datos de la variable.", "the variable's data cannot be read"},
    {"Solo las variables numéricas o lógicas se cargan como imagen.",
     "only numeric or logical variables load as an image"},
};

std::string trimmed(const std::string &text) {
  const char *blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  // Text that is empty or all blanks has no first character to keep; without this return, substr
  // would be given npos as its start and throw.
  if (first == std::string::npos) return "";
  // For " ab\n" the first kept position is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  // Blanks inside the text stay.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string english_for(const std::string &text) {
  const std::string wanted = trimmed(text);
  // The comparison is on the whole text, so a known sentence with a file name or number added to
  // it is not found.
  for (const Translation &t : kTexts)
    if (wanted == t.original) return t.english;
  return "";
}

std::string explained(const std::string &text) {
  const std::string english = english_for(text);
  // An unknown text goes back untouched, with its outer blanks and line breaks; an empty one stays
  // empty.
  if (english.empty()) return text;
  // The quoted part is trimmed again so that a line break at the end of the message does not land
  // before the closing quote.
  return english + " (\"" + trimmed(text) + "\")";
}

}  // namespace quindor
