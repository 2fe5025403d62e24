// Compressed batch files: telling them by their first bytes, and unpacking
// them, streamed, as a byte source that the batch reader reads like a
// plain batch file.
#ifndef VESKA_UNPACK_H_
#define VESKA_UNPACK_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "batch.h"

namespace veska {

enum class packing {
  plain,     // a batch file as it stands
  compress,  // the formats by the names the log gives them
  gzip,
  bzip2,
  xz,
  zstd,
  unknown,  // an unbatch line followed by no known compressed stream
};

// The name of a compressed format as the log shows it ("gzip").
const char* packing_name(packing p);

// Bytes of a file's start that tell how it is packed: enough for the
// longest unbatch line with its CR LF and the longest magic number.
inline constexpr size_t kPackingHeadLen = 32;

// How a file that begins with `head` (its first `len` bytes, fewer only
// when the file is shorter) is packed: an unbatch line ("#! cunbatch",
// "#! gunbatch" or "#! bunbatch", ending in LF or CR LF) followed by a
// compressed stream, or a compressed stream alone, told by its magic
// number whatever the line says. `skip` receives the bytes of the line.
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
