// Compressed batch files: telling them by their first bytes, and unpacking
// them, streamed, as a byte source that the batch reader reads like a
// plain batch file.
#ifndef VESKA_UNPACK_H_
#define VESKA_UNPACK_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "batch.h"

namespace veska {

// What unpacks a format: libarchive's stream filter, or the format's own
// library.
enum class unpacker : uint8_t { libarchive, zlib, libbz2, liblzma, libzstd };

// One compressed format. Telling a file's format, naming it in the log and
// unpacking it all read its row of packing_formats(), so a format is added
// as a row there (and, when its own library unpacks it, a decoder).
struct packing_format {
  const char* name;        // as the log names it: "Input file %s is compressed (gzip)."
  std::string_view line;   // the unbatch line batchers put before it, or empty
  std::string_view magic;  // the first bytes of its stream
  bool magic_digit;        // the magic number goes on with a digit (bzip2's block size)
  unpacker by;
  // libarchive's code of the filter that unpacks it (ARCHIVE_FILTER_*),
  // turned on alone for its streams; 0 when libarchive does not.
  int archive_filter;
};

// The compressed formats, one row each.
std::span<const packing_format> packing_formats();

// How a file is packed: plain (a batch file as it stands), in a format of
// packing_formats(), or unknown (an unbatch line followed by no known
// compressed stream).
class packing {
 public:
  static const packing plain;
  static const packing unknown;
  // Packed in `f`, a row of packing_formats().
  explicit constexpr packing(const packing_format& f) : format_(&f) {}

  // The format's row; nullptr for plain and unknown.
  constexpr const packing_format* format() const { return format_; }
  constexpr bool operator==(const packing&) const = default;

 private:
  constexpr explicit packing(bool is_unknown) : unknown_(is_unknown) {}
  const packing_format* format_ = nullptr;
  bool unknown_ = false;
};
inline constexpr packing packing::plain{false};
inline constexpr packing packing::unknown{true};

// The name of a compressed format as the log shows it ("gzip"), or
// "plain" or "unknown".
const char* packing_name(packing p);

// Bytes of a file's start that tell how it is packed: enough for the
// longest unbatch line with its CR LF and the longest magic number
// (unpack.cc holds the formats to it).
inline constexpr size_t kPackingHeadLen = 32;

// How a file that begins with `head` (its first `len` bytes, fewer only
// when the file is shorter) is packed: an unbatch line of a format
// ("#! gunbatch"), ending in LF or CR LF, followed by a compressed stream,
// or a compressed stream alone, told by its magic number whatever the line
// says. `skip` receives the bytes of the line.
packing packing_of(const char* head, size_t len, size_t& skip);

// The unpacked bytes of a compressed batch file. A damaged, truncated or
// mislabelled stream, one that unpacks to another compressed batch, and
// one whose decoder would keep more than 64 MiB of what it unpacked (xz's
// dictionary, zstd's window), is a failed read.
class unpack_source final : public byte_source {
 public:
  unpack_source();
  ~unpack_source();
  unpack_source(const unpack_source&) = delete;
  unpack_source& operator=(const unpack_source&) = delete;

  // Starts unpacking `file` (at its start) as `format`, its first `skip`
  // bytes passed over. False when the stream cannot be started; failed()
  // then holds.
  bool open(file_source& file, packing format, size_t skip);

  ssize_t read(char* buf, size_t len) override;
  bool at_end() override;
  bool failed() const override { return failed_; }
  // True when the stream failed because its decoder found no memory for
  // its work, which is no fault of the stream.
  bool out_of_memory() const;

  // What the unpacking holds; libarchive's read callback works on it.
  struct state;

 private:
  // Refuses a stream that unpacks to another compressed batch; false then.
  bool check_not_nested();
  // Unpacks into the hold buffer; false at the end or on failure.
  bool fill_hold();
  // The stream has ended: reads what the file holds beyond it, so that the
  // whole file counts as read.
  void finish();

  std::unique_ptr<state> st_;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace veska

#endif  // VESKA_UNPACK_H_
