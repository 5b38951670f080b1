/*
 * mat_screen.cpp - plausibility checks on MAT variable headers (version 5,
 * and the bare descriptions of version 4), read with our own code and zlib
 * before the MAT reader allocates anything from them.
 */
#include "matfile/mat_screen.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quindor::mat {

namespace {

constexpr const char kCutShort[] = "No se pueden leer los datos de la variable.";

// Enough for the array flags, 32 dimensions, the longest name we accept and
// the tag after it.
constexpr size_t kHeaderWindow = 8192;
constexpr uint32_t kMaxRank = 32;
constexpr uint32_t kMaxNameBytes = 4096;
// zlib's deflate never reaches a ratio beyond about 1032:1.
constexpr uint64_t kMaxInflateRatio = 1032;

constexpr uint32_t kMiMatrix = 14;
constexpr uint32_t kMiCompressed = 15;

uint32_t read_u32(const unsigned char *bytes, bool swapped) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return swapped ? __builtin_bswap32(value) : value;
}

// One data element inside an array header, in either tag format.
struct SubElement {
  uint32_t type = 0;
  uint32_t bytes = 0;
  size_t data = 0;  // offset of its data
  size_t next = 0;  // offset of the element after it
};

// The reader takes the array flags as 8 bytes whatever their tag declares
// and looks for the dimensions' tag right after them, so the screen does
// too: a longer flags element would otherwise hide the dimensions it reads.
// It reads dimensions only from a full-format miINT32 tag and otherwise
// takes the next 8 bytes as the name's tag; every writer uses that tag, so
// the screen refuses any other rather than follow the reader there.
constexpr size_t kDimensionsTagAt = 16;
constexpr uint32_t kMiInt32 = 5;

bool read_sub_element(const unsigned char *buffer, size_t length, size_t offset, bool swapped,
                      SubElement *out) {
  if (offset > length || length - offset < 8) return false;
  const uint32_t first = read_u32(buffer + offset, swapped);
  if ((first >> 16) != 0) {  // small format: type, count and up to 4 bytes in 8
    out->type = first & 0xffff;
    out->bytes = first >> 16;
    out->data = offset + 4;
    out->next = offset + 8;
    return out->bytes <= 4;
  }
  out->type = first;
  out->bytes = read_u32(buffer + offset + 4, swapped);
  out->data = offset + 8;
  out->next = out->data + (uint64_t(out->bytes) + 7) / 8 * 8;
  return true;
}

// The dimensions' tag where the reader takes it, a full miINT32 one of at
// most 32 whole dimensions, all inside `length`.
bool read_dimensions(const unsigned char *bytes, size_t length, bool swapped, SubElement *dims) {
  return read_sub_element(bytes, length, kDimensionsTagAt, swapped, dims) &&
         dims->type == kMiInt32 && dims->data == kDimensionsTagAt + 8 && dims->bytes % 4 == 0 &&
         dims->bytes / 4 <= kMaxRank && dims->data + dims->bytes <= length;
}

// The fewest stored bytes each element of a class can take: numeric data may
// be written in a narrower type than its class, down to one byte; every cell
// or structure element is at least a tag, and the reader reads a function
// handle as a cell.  Sparse and object-like classes declare no per-element
// data here and get 0.
uint64_t least_bytes_per_element(uint32_t class_type) {
  switch (class_type) {
    case MAT_C_CELL: case MAT_C_STRUCT: case MAT_C_FUNCTION: return 8;
    case MAT_C_CHAR: case MAT_C_DOUBLE: case MAT_C_SINGLE: case MAT_C_INT8: case MAT_C_UINT8:
    case MAT_C_INT16: case MAT_C_UINT16: case MAT_C_INT32: case MAT_C_UINT32: case MAT_C_INT64:
    case MAT_C_UINT64:
      return 1;
    default: return 0;
  }
}

bool is_numeric(uint32_t class_type) {
  return class_type >= MAT_C_DOUBLE && class_type <= MAT_C_UINT64;
}

// A version-4 variable description: type code (MOPT), rows, columns, an
// imaginary flag and the name's length including its NUL.
struct Version4Entry {
  uint32_t imaginary = 0;
  uint64_t name_bytes = 0;
  uint64_t header_and_name = 0;  // bytes before the data
  unsigned __int128 data = 0;    // bytes of data it declares
};

bool valid_version4_type(uint32_t type) {
  return type <= 4052 && (type / 100) % 10 == 0 && (type / 10) % 10 <= 5 && type % 10 <= 2;
}

// The description as the reader takes it: the type code in this machine's
// byte order when that gives a code up to 4052, swapped otherwise, and the
// four counts after it in the order the code's M digit names (0 little
// endian, 1 big endian), whichever order the code itself was found in.  A
// file may mix the two, and the reader then allocates a name length read
// in the other order than the code, so the screen must read it the same way.
// false when the reader refuses the code.
bool read_version4_entry(const unsigned char *bytes, Version4Entry *out) {
  uint32_t type = read_u32(bytes, false);
  if (type > 4052) type = read_u32(bytes, true);
  if (!valid_version4_type(type) || type / 1000 > 1) return false;
  const bool big_endian_counts = type / 1000 == 1;
  const bool swapped = big_endian_counts != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
  static const uint64_t kSizes[] = {8, 4, 4, 2, 2, 1};
  const uint64_t element = kSizes[(type / 10) % 10];
  const uint64_t rows = read_u32(bytes + 4, swapped), columns = read_u32(bytes + 8, swapped);
  out->imaginary = read_u32(bytes + 12, swapped);
  out->name_bytes = read_u32(bytes + 16, swapped);
  out->header_and_name = 20 + out->name_bytes;
  out->data = (unsigned __int128)rows * columns * element * (out->imaginary != 0 ? 2 : 1);
  return true;
}

bool has_version5_header(const unsigned char *header) {
  const bool little = header[126] == 'I' && header[127] == 'M';
  const bool big = header[126] == 'M' && header[127] == 'I';
  const unsigned version = little ? header[124] | header[125] << 8 : header[124] << 8 | header[125];
  return (little || big) && (version == 0x0100 || version == 0x0200);
}

}  // namespace

bool looks_like_mat(const char *path) {
  std::FILE *stream = path ? std::fopen(path, "rb") : nullptr;
  if (stream == nullptr) return false;
  unsigned char header[128];
  const size_t got = std::fread(header, 1, sizeof header, stream);
  std::fclose(stream);
  if (got == sizeof header && has_version5_header(header)) return true;
  if (got < 20) return false;
  // Version 4 has no signature, so raw samples (an ENVI data file, say)
  // often parse as a type code.  What every writer puts there besides: an
  // imaginary flag of 0 or 1 and a name that ends in its NUL and has no
  // other one.
  Version4Entry entry;
  if (!read_version4_entry(header, &entry) || entry.imaginary > 1 || entry.name_bytes < 2)
    return false;
  if (entry.header_and_name > got) return true;  // a long name: leave it to the reader
  const unsigned char *name = header + 20;
  const size_t name_length = size_t(entry.name_bytes);
  return name[name_length - 1] == 0 && std::memchr(name, 0, name_length - 1) == nullptr;
}

const char *screen_before_open(const char *path) {
  std::FILE *stream = path ? std::fopen(path, "rb") : nullptr;
  if (stream == nullptr) return nullptr;  // the opening reports it
  unsigned char header[128];
  const size_t got = std::fread(header, 1, sizeof header, stream);
  const bool measured = std::fseek(stream, 0, SEEK_END) == 0;
  const long end = measured ? std::ftell(stream) : -1;
  std::fclose(stream);
  if (got < 20 || end < 0 || (got == sizeof header && has_version5_header(header)))
    return nullptr;
  Version4Entry entry;
  if (!read_version4_entry(header, &entry)) return nullptr;
  if (entry.header_and_name > uint64_t(end) ||
      entry.data > uint64_t(end) - entry.header_and_name)
    return kBadHeader;
  return nullptr;
}

const char *screen_array_header(const unsigned char *bytes, size_t length, uint64_t capacity,
                                bool swapped) {
  SubElement flags, dims, name;
  if (!read_sub_element(bytes, length, 0, swapped, &flags) || flags.bytes < 8 ||
      flags.data + 8 > length)
    return kBadHeader;
  const uint32_t class_type = read_u32(bytes + flags.data, swapped) & 0xff;
  if (!read_dimensions(bytes, length, swapped, &dims)) return kBadHeader;
  if (!read_sub_element(bytes, length, dims.next, swapped, &name) ||
      name.bytes > kMaxNameBytes || name.data + name.bytes > length)
    return kBadHeader;
  // Element count in 128 bits, clamped past anything a file could hold.
  // An empty variable is measured by its other dimensions: the record still
  // keeps a band per page and a plane per band.
  constexpr unsigned __int128 kBeyond = (unsigned __int128)UINT64_MAX + 1;
  unsigned __int128 count = 1, nonzero = 1;
  for (uint32_t i = 0; i < dims.bytes / 4; ++i) {
    const uint32_t extent = read_u32(bytes + dims.data + 4 * i, swapped);
    count = std::min(count * extent, kBeyond);
    if (extent != 0) nonzero = std::min(nonzero * extent, kBeyond);
  }
  const uint64_t least = least_bytes_per_element(class_type);
  if (count == 0) return nonzero * least > capacity ? kBadHeader : nullptr;
  // Numeric variables beyond 32-bit counts are refused later with their own
  // message, and before any of their data is read.
  if (is_numeric(class_type) && count > UINT32_MAX) return nullptr;
  if (count * least > capacity) return kBadHeader;
  if (class_type == MAT_C_STRUCT) {
    // The field names, a run of fixed-length slots, are read at once; each
    // field of each element is then at least a tag.
    SubElement slot, names;
    if (!read_sub_element(bytes, length, name.next, swapped, &slot) || slot.bytes != 4 ||
        slot.data + 4 > length ||
        !read_sub_element(bytes, length, slot.next, swapped, &names) ||
        names.data + uint64_t(names.bytes) > capacity)
      return kBadHeader;
    const uint32_t slot_bytes = read_u32(bytes + slot.data, swapped);
    if (slot_bytes > kMaxNameBytes || (slot_bytes == 0 && names.bytes != 0)) return kBadHeader;
    const uint64_t fields = slot_bytes ? names.bytes / slot_bytes : 0;
    if (count * fields * 8 > capacity) return kBadHeader;
  }
  return nullptr;
}

namespace {

// The real part of the numeric array whose contents (from the array flags
// on) start in `bytes`: its values must lie inside the `declared` bytes of
// the matrix and number at least as many as the dimensions promise.  Other
// classes are left to the reader's own checks.
const char *screen_real_part(const unsigned char *bytes, size_t length, uint64_t declared,
                             bool swapped) {
  SubElement flags, dims, name, real;
  if (!read_sub_element(bytes, length, 0, swapped, &flags) || flags.bytes < 8 ||
      flags.data + 8 > length)
    return kCutShort;
  if (!is_numeric(read_u32(bytes + flags.data, swapped) & 0xff)) return nullptr;
  if (!read_dimensions(bytes, length, swapped, &dims) ||
      !read_sub_element(bytes, length, dims.next, swapped, &name))
    return kCutShort;
  unsigned __int128 count = 1;
  for (uint32_t i = 0; i < dims.bytes / 4; ++i)
    count = std::min<unsigned __int128>(count * read_u32(bytes + dims.data + 4 * i, swapped),
                                        (unsigned __int128)UINT64_MAX + 1);
  if (count == 0) return nullptr;
  if (!read_sub_element(bytes, length, name.next, swapped, &real)) return kFewerValues;
  const size_t element = Mat_SizeOf(matio_types(real.type));
  if (element == 0 || real.data + uint64_t(real.bytes) > declared ||
      uint64_t(real.bytes) / element < count)
    return kFewerValues;
  return nullptr;
}

// Inflates the `size` bytes of a compressed element from `stream` to their
// end, keeping the first `keep.size()` bytes; the count of all inflated
// bytes, or -1 when the stream is damaged or cut short.
int64_t inflate_element(std::FILE *stream, uint64_t size, std::vector<unsigned char> &keep) {
  std::vector<unsigned char> input(1 << 16), spill(1 << 16);
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return -1;
  z.next_out = keep.data();
  z.avail_out = uInt(keep.size());
  uint64_t left = size;
  int status = Z_OK;
  for (;;) {
    if (z.avail_in == 0 && left > 0) {
      const size_t chunk = size_t(std::min<uint64_t>(left, input.size()));
      if (std::fread(input.data(), 1, chunk, stream) != chunk) break;
      left -= chunk;
      z.next_in = input.data();
      z.avail_in = uInt(chunk);
    }
    if (z.avail_out == 0) {  // past what we keep: only counted
      z.next_out = spill.data();
      z.avail_out = uInt(spill.size());
    }
    status = inflate(&z, Z_NO_FLUSH);
    // Done, damaged, or all input used with room left over: no more to come.
    if (status != Z_OK || (z.avail_in == 0 && left == 0 && z.avail_out > 0)) break;
  }
  const uint64_t total = z.total_out;
  inflateEnd(&z);
  return status == Z_STREAM_END ? int64_t(total) : -1;
}

}  // namespace

const char *screen_stored_values(const char *path, size_t ordinal) {
  std::FILE *stream = path ? std::fopen(path, "rb") : nullptr;
  if (stream == nullptr) return kCutShort;
  struct Closer {
    std::FILE *stream;
    ~Closer() { std::fclose(stream); }
  } closer{stream};
  unsigned char header[128];
  // Version 7.3 files (0x0200) are HDF5 beyond this header.
  const bool version5 = std::fread(header, 1, sizeof header, stream) == sizeof header &&
                        has_version5_header(header) &&
                        (header[126] == 'I' ? header[124] | header[125] << 8
                                            : header[124] << 8 | header[125]) == 0x0100;
  if (!version5) return nullptr;  // taken as read
  if (std::fseek(stream, 0, SEEK_END) != 0) return kCutShort;
  const long end_at = std::ftell(stream);
  if (end_at < 0) return kCutShort;
  const uint64_t end = uint64_t(end_at);
  const bool swapped = header[126] == 'M' && header[127] == 'I';
  uint64_t position = sizeof header;
  for (size_t element = 0;; ++element) {
    unsigned char tag[8];
    if (position + 8 > end || std::fseek(stream, long(position), SEEK_SET) != 0 ||
        std::fread(tag, 1, 8, stream) != 8)
      return kCutShort;
    const uint32_t type = read_u32(tag, swapped);
    const uint64_t size = read_u32(tag + 4, swapped);
    if (position + 8 + size > end) return kCutShort;
    if (element < ordinal) {
      position += 8 + size;
      if (type != kMiCompressed) position = (position + 7) / 8 * 8;
      continue;
    }
    if (type == kMiMatrix) {
      std::vector<unsigned char> bytes(size_t(std::min<uint64_t>(size, kHeaderWindow)));
      if (std::fread(bytes.data(), 1, bytes.size(), stream) != bytes.size()) return kCutShort;
      return screen_real_part(bytes.data(), bytes.size(), size, swapped);
    }
    if (type != kMiCompressed) return nullptr;
    std::vector<unsigned char> inflated(8 + kHeaderWindow);
    const int64_t total = inflate_element(stream, size, inflated);
    if (total < 8) return kFewerValues;
    if (read_u32(inflated.data(), swapped) != kMiMatrix) return nullptr;
    const uint64_t declared = read_u32(inflated.data() + 4, swapped);
    if (uint64_t(total) - 8 < declared) return kFewerValues;
    const uint64_t kept = std::min<uint64_t>(uint64_t(total), inflated.size()) - 8;
    const size_t have = size_t(std::min<uint64_t>(kept, declared));
    return screen_real_part(inflated.data() + 8, have, declared, swapped);
  }
}

ElementScreen::ElementScreen(mat_t *file) {
  if (file == nullptr) return;
  const mat_ft version = Mat_GetVersion(file);
  if (version != MAT_FT_MAT5 && version != MAT_FT_MAT4) return;
  active_ = true;
  version4_ = version == MAT_FT_MAT4;
  if (version4_) position_ = 0;
  const char *path = Mat_GetFilename(file);
  stream_ = path ? std::fopen(path, "rb") : nullptr;
  unsigned char header[128] = {};
  const size_t got = stream_ ? std::fread(header, 1, sizeof header, stream_) : 0;
  const long end = stream_ && std::fseek(stream_, 0, SEEK_END) == 0 ? std::ftell(stream_) : -1;
  if (end < 0 || (!version4_ && got != sizeof header)) refused_ = kCutShort;
  end_ = end < 0 ? 0 : uint64_t(end);
  swapped_ = header[126] == 'M' && header[127] == 'I';
}

ElementScreen::~ElementScreen() {
  if (stream_ != nullptr) std::fclose(stream_);
}

const char *ElementScreen::next() {
  if (!active_) return nullptr;
  if (refused_ != nullptr) return refused_;
  if (version4_) return next_version4();
  if (position_ + 8 > end_) return nullptr;  // the reader finds no element here either
  unsigned char tag[8];
  if (std::fseek(stream_, long(position_), SEEK_SET) != 0 ||
      std::fread(tag, 1, 8, stream_) != 8)
    return refused_ = kCutShort;
  const uint32_t type = read_u32(tag, swapped_);
  const uint64_t size = read_u32(tag + 4, swapped_);
  const uint64_t start = position_ + 8;
  position_ = start + size;
  if (type != kMiCompressed) position_ = (position_ + 7) / 8 * 8;
  if (start + size > end_) return refused_ = kCutShort;
  const char *verdict = nullptr;
  if (type == kMiMatrix) {
    std::vector<unsigned char> bytes(size_t(std::min<uint64_t>(size, kHeaderWindow)));
    if (std::fread(bytes.data(), 1, bytes.size(), stream_) != bytes.size())
      return refused_ = kCutShort;
    verdict = screen_array_header(bytes.data(), bytes.size(), size, swapped_);
  } else if (type == kMiCompressed) {
    // Inflate only the start: the inner miMATRIX tag and its array header.
    std::vector<unsigned char> inflated(8 + kHeaderWindow);
    std::vector<unsigned char> input(4096);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) return refused_ = kBadHeader;
    z.next_out = inflated.data();
    z.avail_out = uInt(inflated.size());
    uint64_t left = size;
    int status = Z_OK;
    while (status == Z_OK && z.avail_out > 0 && left > 0) {
      const size_t chunk = size_t(std::min<uint64_t>(left, input.size()));
      if (std::fread(input.data(), 1, chunk, stream_) != chunk) break;
      left -= chunk;
      z.next_in = input.data();
      z.avail_in = uInt(chunk);
      while (z.avail_in > 0 && z.avail_out > 0 && status == Z_OK) status = inflate(&z, Z_NO_FLUSH);
    }
    const size_t have = inflated.size() - z.avail_out;
    inflateEnd(&z);
    const uint64_t capacity = size * kMaxInflateRatio + 64;
    if (have < 8 || read_u32(inflated.data(), swapped_) != kMiMatrix ||
        read_u32(inflated.data() + 4, swapped_) > capacity)
      verdict = kBadHeader;
    else
      verdict = screen_array_header(inflated.data() + 8, have - 8, capacity, swapped_);
  }
  return refused_ = verdict;
}

const char *ElementScreen::next_version4() {
  if (position_ + 20 > end_) return nullptr;
  unsigned char bytes[20];
  if (std::fseek(stream_, long(position_), SEEK_SET) != 0 ||
      std::fread(bytes, 1, sizeof bytes, stream_) != sizeof bytes)
    return refused_ = kCutShort;
  Version4Entry entry;
  if (!read_version4_entry(bytes, &entry)) return nullptr;  // the reader stops here too
  const uint64_t left = end_ - position_;
  if (entry.header_and_name > left || entry.data > left - entry.header_and_name)
    return refused_ = kBadHeader;
  position_ += entry.header_and_name + uint64_t(entry.data);
  return nullptr;
}

}  // namespace quindor::mat
