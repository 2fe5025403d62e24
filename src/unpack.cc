// Compressed batch files, unpacked through libarchive's stream filters and
// its raw format, and gzip through zlib: libarchive does not check gzip's
// CRC, so a damaged gzip stream would pass as good text. This is the only
// file that knows a compressed format.
#include "unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace veska {

namespace {

// The lines batchers put before a compressed batch, for compress, gzip
// and bzip2. The stream after the line is told by its own magic number.
constexpr std::string_view kUnbatchLines[] = {"#! cunbatch", "#! gunbatch", "#! bunbatch"};

struct magic {
  std::string_view bytes;
  packing format;
};
constexpr magic kMagics[] = {
    {std::string_view("\x1f\x9d", 2), packing::compress},
    {std::string_view("\x1f\x8b", 2), packing::gzip},
    {std::string_view("BZh", 3), packing::bzip2},
    {std::string_view("\xfd"
                      "7zXZ\0",
                      6),
     packing::xz},
    {std::string_view("\x28\xb5\x2f\xfd", 4), packing::zstd},
};

packing magic_of(std::string_view head) {
  for (const magic& m : kMagics) {
    if (!head.starts_with(m.bytes)) continue;
    // bzip2's magic goes on with the block size, a digit.
    if (m.format == packing::bzip2 && (head.size() < 4 || head[3] < '0' || head[3] > '9')) {
      continue;
    }
    return m.format;
  }
  return packing::plain;
}

// How libarchive names the filter of each format, and turns it on.
struct filter {
  packing format;
  int code;
  int (*support)(struct archive*);
};
constexpr filter kFilters[] = {
    {packing::compress, ARCHIVE_FILTER_COMPRESS, archive_read_support_filter_compress},
    {packing::gzip, ARCHIVE_FILTER_GZIP, archive_read_support_filter_gzip},
    {packing::bzip2, ARCHIVE_FILTER_BZIP2, archive_read_support_filter_bzip2},
    {packing::xz, ARCHIVE_FILTER_XZ, archive_read_support_filter_xz},
    {packing::zstd, ARCHIVE_FILTER_ZSTD, archive_read_support_filter_zstd},
};

const filter* filter_of(packing format) {
  for (const filter& f : kFilters) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

// Compressed bytes are read from the file, and unpacked bytes held, in
// blocks of this size.
constexpr size_t kBlockSize = 65536;

}  // namespace

const char* packing_name(packing p) {
  switch (p) {
    case packing::plain:
      return "plain";
    case packing::compress:
      return "compress";
    case packing::gzip:
      return "gzip";
    case packing::bzip2:
      return "bzip2";
    case packing::xz:
      return "xz";
    case packing::zstd:
      return "zstd";
    case packing::unknown:
      break;
  }
  return "unknown";
}

packing packing_of(const char* head, size_t len, size_t& skip) {
  const std::string_view h(head, len);
  skip = 0;
  for (std::string_view line : kUnbatchLines) {
    if (!h.starts_with(line)) continue;
    size_t end = line.size();
    if (end < h.size() && h[end] == '\r') ++end;
    if (end >= h.size() || h[end] != '\n') continue;
    skip = end + 1;
    const packing after = magic_of(h.substr(skip));
    return after == packing::plain ? packing::unknown : after;
  }
  return magic_of(h);
}

struct unpack_source::state {
  file_source* file = nullptr;
  char in[kBlockSize];    // compressed bytes read from the file
  char hold[kBlockSize];  // unpacked bytes read ahead of the reader
  size_t hold_pos = 0;
  size_t hold_len = 0;

  struct archive* a = nullptr;  // libarchive, for all but gzip

  z_stream z;              // zlib, for gzip
  bool z_open = false;     // z is initialised
  bool in_member = false;  // a gzip member is begun and not yet ended

  ~state() {
    if (a != nullptr) archive_read_free(a);
    if (z_open) inflateEnd(&z);
  }

  // Unpacks up to `len` bytes into `buf`: the number, 0 at the end of the
  // stream, -1 when the stream is damaged or cannot be read.
  ssize_t unpack(char* buf, size_t len) {
    if (!z_open) {
      const la_ssize_t got = archive_read_data(a, buf, len);
      return got < 0 ? -1 : static_cast<ssize_t>(got);
    }
    return gunzip(buf, len);
  }

  // gzip members one after the other, each checked against its CRC and
  // length. The file ending inside a member is a truncated stream.
  ssize_t gunzip(char* buf, size_t len) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(std::min(len, size_t{1} << 30));
    const uInt room = z.avail_out;
    while (z.avail_out == room) {
      if (z.avail_in == 0) {
        if (file->at_end()) return in_member ? -1 : 0;
        const ssize_t got = file->read(in, sizeof in);
        if (got < 0) return -1;
        if (got == 0) return in_member ? -1 : 0;
        z.next_in = reinterpret_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(got);
      }
      if (!in_member) {
        // More bytes after a member: the next member begins.
        if (inflateReset(&z) != Z_OK) return -1;
        in_member = true;
      }
      const int r = inflate(&z, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        in_member = false;
      } else if (r != Z_OK && !(r == Z_BUF_ERROR && z.avail_in == 0)) {
        return -1;
      }
    }
    return static_cast<ssize_t>(room - z.avail_out);
  }
};

namespace {

la_ssize_t read_compressed(struct archive* a, void* client, const void** block) {
  auto* st = static_cast<unpack_source::state*>(client);
  const ssize_t got = st->file->read(st->in, sizeof st->in);
  if (got < 0) {
    archive_set_error(a, EIO, "cannot read the compressed file");
    return -1;
  }
  *block = st->in;
  return got;
}

}  // namespace

unpack_source::unpack_source() = default;
unpack_source::~unpack_source() = default;

bool unpack_source::open(file_source& file, packing format, size_t skip) {
  st_ = std::make_unique<state>();
  st_->file = &file;
  ended_ = false;
  failed_ = true;  // until the stream is under way

  // The unbatch line is no part of the stream.
  while (skip > 0) {
    const ssize_t got = file.read(st_->in, skip);
    if (got <= 0) return false;
    skip -= static_cast<size_t>(got);
  }

  if (format == packing::gzip) {
    std::memset(&st_->z, 0, sizeof st_->z);
    // 16 + the largest window: a gzip wrapper, its CRC and length checked.
    if (inflateInit2(&st_->z, 16 + MAX_WBITS) != Z_OK) return false;
    st_->z_open = true;
    failed_ = false;
    return check_not_nested();
  }

  const filter* f = filter_of(format);
  if (f == nullptr) return false;
  st_->a = archive_read_new();
  if (st_->a == nullptr) return false;
  // Only the format the magic number named is turned on, and only when
  // libarchive unpacks it itself rather than through an outside program.
  // The empty format takes a stream that unpacks to nothing, which the raw
  // format does not.
  if (f->support(st_->a) != ARCHIVE_OK || archive_read_support_format_raw(st_->a) != ARCHIVE_OK ||
      archive_read_support_format_empty(st_->a) != ARCHIVE_OK) {
    return false;
  }
  if (archive_read_open(st_->a, st_.get(), nullptr, read_compressed, nullptr) != ARCHIVE_OK) {
    return false;
  }
  struct archive_entry* entry;
  const int header = archive_read_next_header(st_->a, &entry);
  if (header != ARCHIVE_OK && header != ARCHIVE_EOF) return false;
  // Exactly one filter besides the file itself: the stream is what its
  // magic number said, and not compressed twice over.
  if (archive_filter_count(st_->a) != 2 || archive_filter_code(st_->a, 0) != f->code) {
    return false;
  }
  failed_ = false;
  // A stream that unpacks to nothing is a batch without articles.
  if (header == ARCHIVE_EOF) {
    finish();
    return !failed_;
  }

  return check_not_nested();
}

bool unpack_source::check_not_nested() {
  // An unpacked stream that is a compressed batch again is refused, as
  // news servers refuse a nested batch.
  while (st_->hold_len < kPackingHeadLen && fill_hold()) {
  }
  if (failed_) return false;
  size_t inner_skip;
  if (packing_of(st_->hold, st_->hold_len, inner_skip) != packing::plain) {
    failed_ = true;
    return false;
  }
  return true;
}

bool unpack_source::fill_hold() {
  if (failed_ || ended_) return false;
  if (st_->hold_pos == st_->hold_len) st_->hold_pos = st_->hold_len = 0;
  const size_t room = sizeof st_->hold - st_->hold_len;
  if (room == 0) return false;
  const ssize_t got = st_->unpack(st_->hold + st_->hold_len, room);
  if (got < 0) {
    failed_ = true;
    return false;
  }
  if (got == 0) {
    finish();
    return false;
  }
  st_->hold_len += static_cast<size_t>(got);
  return true;
}

void unpack_source::finish() {
  ended_ = true;
  file_source& file = *st_->file;
  while (!file.at_end()) {
    const ssize_t got = file.read(st_->in, sizeof st_->in);
    if (got < 0) failed_ = true;
    if (got <= 0) return;
  }
}

ssize_t unpack_source::read(char* buf, size_t len) {
  if (failed_) return -1;
  if (st_->hold_pos < st_->hold_len) {
    const size_t n = std::min(len, st_->hold_len - st_->hold_pos);
    std::memcpy(buf, st_->hold + st_->hold_pos, n);
    st_->hold_pos += n;
    return static_cast<ssize_t>(n);
  }
  if (ended_) return 0;
  const ssize_t got = st_->unpack(buf, len);
  if (got < 0) {
    failed_ = true;
    return -1;
  }
  if (got == 0) {
    finish();
    return failed_ ? -1 : 0;
  }
  return static_cast<ssize_t>(got);
}

bool unpack_source::at_end() {
  if (failed_) return true;
  if (st_->hold_pos < st_->hold_len) return false;
  return !fill_hold();
}

}  // namespace veska
