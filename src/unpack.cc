// Compressed batch files, unpacked with zlib (gzip), libbz2 (bzip2),
// liblzma (xz) and libzstd (zstd), and compress through libarchive's
// stream filter and its raw format. libarchive does not check gzip's CRC,
// sets no bound on what the xz and zstd decoders may take, and tells no
// decoder's want of memory from damage, so these go through their own
// libraries, each held to the memory a decoder may use. The formats are
// the rows of kFormats: nothing else in the program names one.
#include "unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace veska {

namespace {

// The compressed formats. The lines batchers put before a batch are for
// compress, gzip and bzip2; the stream after a line is told by its own
// magic number. compress's code tables take a few hundred KiB whatever the
// stream says.
constexpr packing_format kFormats[] = {
    {"compress", "#! cunbatch", std::string_view("\x1f\x9d", 2), false, unpacker::libarchive,
     ARCHIVE_FILTER_COMPRESS},
    {"gzip", "#! gunbatch", std::string_view("\x1f\x8b", 2), false, unpacker::zlib, 0},
    {"bzip2", "#! bunbatch", "BZh", true, unpacker::libbz2, 0},
    {"xz", "", std::string_view("\xfd\x37zXZ\0", 6), false, unpacker::liblzma, 0},
    {"zstd", "", std::string_view("\x28\xb5\x2f\xfd", 4), false, unpacker::libzstd, 0},
};

// The most of a file's start that telling its format reads: the longest
// line with its CR LF, and the longest magic number with its digit.
constexpr size_t packing_head_needed() {
  size_t line = 0, magic = 0;
  for (const packing_format& f : kFormats) {
    line = std::max(line, f.line.size());
    magic = std::max(magic, f.magic.size() + (f.magic_digit ? 1 : 0));
  }
  return line + 2 + magic;
}
static_assert(packing_head_needed() <= kPackingHeadLen);

// A format is unpacked through libarchive exactly when it names a filter.
constexpr bool archive_filters_match() {
  for (const packing_format& f : kFormats) {
    if ((f.by == unpacker::libarchive) != (f.archive_filter != ARCHIVE_FILTER_NONE)) return false;
  }
  return true;
}
static_assert(archive_filters_match());

packing magic_of(std::string_view head) {
  for (const packing_format& f : kFormats) {
    if (!head.starts_with(f.magic)) continue;
    if (f.magic_digit) {
      const size_t at = f.magic.size();
      if (head.size() <= at || head[at] < '0' || head[at] > '9') continue;
    }
    return packing(f);
  }
  return packing::plain;
}

// Compressed bytes are read from the file, and unpacked bytes held, in
// blocks of this size.
constexpr size_t kBlockSize = 65536;

// The most a stream may ask its decoder to keep of what it unpacked (xz's
// dictionary, zstd's window): what "xz -9" asks, and zstd up to level 21.
// A stream that asks for more, as xz's dictionaries of up to 1.5 GiB and
// zstd's windows of up to 2 GiB can, is refused as a failed read: its file
// would take the memory of the whole machine, or fail wherever memory ran
// out.
constexpr uint64_t kMaxWindow = uint64_t{64} << 20;
constexpr int kMaxWindowLog = 26;
static_assert(uint64_t{1} << kMaxWindowLog == kMaxWindow);
// liblzma counts its own tables beside the dictionary (64 KiB for "xz
// -9"); the dictionary sizes an xz header can name above 64 MiB start at
// 96 MiB, so this bound lets exactly the dictionaries of 64 MiB or less in.
constexpr uint64_t kXzMemLimit = kMaxWindow + (uint64_t{1} << 20);

}  // namespace

std::span<const packing_format> packing_formats() { return kFormats; }

const char* packing_name(packing p) {
  if (p.format() != nullptr) return p.format()->name;
  return p == packing::plain ? "plain" : "unknown";
}

packing packing_of(const char* head, size_t len, size_t& skip) {
  const std::string_view h(head, len);
  skip = 0;
  for (const packing_format& f : kFormats) {
    if (f.line.empty() || !h.starts_with(f.line)) continue;
    size_t end = f.line.size();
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
  const packing_format* format = nullptr;
  char in[kBlockSize];  // compressed bytes read from the file
  size_t in_pos = 0;    // the first of them not yet unpacked (zlib, liblzma, libzstd)
  size_t in_len = 0;
  char hold[kBlockSize];  // unpacked bytes read ahead of the reader
  size_t hold_pos = 0;
  size_t hold_len = 0;
  bool no_memory = false;  // the decoder found no memory for its work

  struct archive* a = nullptr;  // libarchive, for the formats it unpacks

  z_stream z;              // zlib, for gzip
  bool z_open = false;     // z is initialised
  bool in_member = false;  // a gzip member is begun and not yet ended

  bz_stream bz{};           // libbz2, for bzip2
  bool bz_open = false;     // bz is initialised
  bool in_bz_part = false;  // a bzip2 stream is begun and not yet ended

  lzma_stream xz = LZMA_STREAM_INIT;  // liblzma, for xz
  bool xz_open = false;               // xz is initialised
  bool xz_ended = false;              // the last stream ended whole

  ZSTD_DCtx* zs = nullptr;  // libzstd, for zstd
  bool in_frame = false;    // a zstd frame is begun and not yet ended

  ~state() {
    if (a != nullptr) archive_read_free(a);
    if (z_open) inflateEnd(&z);
    if (bz_open) BZ2_bzDecompressEnd(&bz);
    if (xz_open) lzma_end(&xz);
    ZSTD_freeDCtx(zs);
  }

  // Starts the decoder of zlib, libbz2, liblzma or libzstd; false when it
  // cannot be.
  bool start_decoder() {
    switch (format->by) {
      case unpacker::libbz2:
        return start_bz_part();
      case unpacker::zlib: {
        std::memset(&z, 0, sizeof z);
        // 16 + the largest window: a gzip wrapper, its CRC and length
        // checked. The window is 32 KiB at most.
        const int r = inflateInit2(&z, 16 + MAX_WBITS);
        no_memory = r == Z_MEM_ERROR;
        z_open = r == Z_OK;
        return z_open;
      }
      case unpacker::liblzma: {
        // Streams one after the other, as xz writes them, and the padding
        // between them.
        const lzma_ret r = lzma_stream_decoder(&xz, kXzMemLimit, LZMA_CONCATENATED);
        no_memory = r == LZMA_MEM_ERROR;
        xz_open = r == LZMA_OK;
        return xz_open;
      }
      case unpacker::libzstd:
        zs = ZSTD_createDCtx();
        if (zs == nullptr) {
          no_memory = true;
          return false;
        }
        return !ZSTD_isError(ZSTD_DCtx_setParameter(zs, ZSTD_d_windowLogMax, kMaxWindowLog));
      case unpacker::libarchive:
        break;
    }
    return false;
  }

  // Makes sure compressed bytes wait in `in`: 1 when some do, 0 at the
  // end of the file, -1 when it cannot be read.
  int feed() {
    if (in_pos < in_len) return 1;
    if (file->at_end()) return file->failed() ? -1 : 0;
    const ssize_t got = file->read(in, sizeof in);
    if (got <= 0) return -1;
    in_pos = 0;
    in_len = static_cast<size_t>(got);
    return 1;
  }

  // Unpacks up to `len` bytes into `buf`: the number, 0 at the end of the
  // stream, -1 when the stream is damaged or cannot be read. Each decoder
  // is called once more with no input left, so that it hands over all it
  // holds; one that then still waits for input was cut short.
  ssize_t unpack(char* buf, size_t len) {
    switch (format->by) {
      case unpacker::zlib:
        return gunzip(buf, len);
      case unpacker::libbz2:
        return bunzip2(buf, len);
      case unpacker::liblzma:
        return unxz(buf, len);
      case unpacker::libzstd:
        return unzstd(buf, len);
      case unpacker::libarchive:
        break;
    }
    const la_ssize_t got = archive_read_data(a, buf, len);
    if (got < 0 && archive_errno(a) == ENOMEM) no_memory = true;
    return got < 0 ? -1 : static_cast<ssize_t>(got);
  }

  // gzip members one after the other, each checked against its CRC and
  // length.
  ssize_t gunzip(char* buf, size_t len) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(std::min(len, size_t{1} << 30));
    const uInt room = z.avail_out;
    while (z.avail_out == room) {
      const int fed = feed();
      if (fed < 0) return -1;
      if (fed == 0 && !in_member) return 0;
      if (!in_member) {
        // More bytes after a member: the next member begins.
        if (inflateReset(&z) != Z_OK) return -1;
        in_member = true;
      }
      z.next_in = reinterpret_cast<Bytef*>(in + in_pos);
      z.avail_in = static_cast<uInt>(in_len - in_pos);
      const int r = inflate(&z, Z_NO_FLUSH);
      in_pos = in_len - z.avail_in;
      if (r == Z_STREAM_END) {
        in_member = false;
      } else if (r == Z_MEM_ERROR) {
        no_memory = true;
        return -1;
      } else if (r != Z_OK && !(r == Z_BUF_ERROR && fed > 0)) {
        return -1;
      }
    }
    return static_cast<ssize_t>(room - z.avail_out);
  }

  // A bzip2 stream begins: its blocks take 900 kB at most, its tables
  // about 3.6 MiB.
  bool start_bz_part() {
    // The output under way goes on into the next stream's bytes.
    char* const out = bz.next_out;
    const unsigned room = bz.avail_out;
    if (bz_open) BZ2_bzDecompressEnd(&bz);
    std::memset(&bz, 0, sizeof bz);
    bz.next_out = out;
    bz.avail_out = room;
    const int r = BZ2_bzDecompressInit(&bz, 0, 0);
    no_memory = r == BZ_MEM_ERROR;
    bz_open = r == BZ_OK;
    in_bz_part = bz_open;
    return bz_open;
  }

  // bzip2 streams one after the other, as parallel compressors write
  // them, each checked against its CRCs.
  ssize_t bunzip2(char* buf, size_t len) {
    bz.next_out = buf;
    bz.avail_out = static_cast<unsigned>(std::min(len, size_t{1} << 30));
    const unsigned room = bz.avail_out;
    while (bz.avail_out == room) {
      const int fed = feed();
      if (fed < 0) return -1;
      if (fed == 0 && !in_bz_part) return 0;
      // More bytes after a stream: the next stream begins.
      if (!in_bz_part && !start_bz_part()) return -1;
      bz.next_in = in + in_pos;
      bz.avail_in = static_cast<unsigned>(in_len - in_pos);
      const int r = BZ2_bzDecompress(&bz);
      in_pos = in_len - bz.avail_in;
      if (r == BZ_STREAM_END) {
        in_bz_part = false;
      } else if (r != BZ_OK) {
        no_memory = r == BZ_MEM_ERROR;
        return -1;
      } else if (fed == 0 && bz.avail_out == room) {
        return -1;  // nothing more comes of a stream cut short
      }
    }
    return static_cast<ssize_t>(room - bz.avail_out);
  }

  ssize_t unxz(char* buf, size_t len) {
    if (xz_ended) return 0;
    xz.next_out = reinterpret_cast<uint8_t*>(buf);
    xz.avail_out = len;
    while (xz.avail_out == len) {
      const int fed = feed();
      if (fed < 0) return -1;
      xz.next_in = reinterpret_cast<const uint8_t*>(in + in_pos);
      xz.avail_in = in_len - in_pos;
      // Only the end of the file tells the decoder that no stream follows.
      const lzma_ret r = lzma_code(&xz, fed == 0 ? LZMA_FINISH : LZMA_RUN);
      in_pos = in_len - xz.avail_in;
      if (r == LZMA_STREAM_END) {
        xz_ended = true;
        break;
      }
      // A dictionary over the bound (LZMA_MEMLIMIT_ERROR), damage, or an
      // end before the stream's (LZMA_BUF_ERROR at the end of the file).
      if (r != LZMA_OK) {
        no_memory = r == LZMA_MEM_ERROR;
        return -1;
      }
    }
    return static_cast<ssize_t>(len - xz.avail_out);
  }

  // zstd frames one after the other, skippable frames passed over.
  ssize_t unzstd(char* buf, size_t len) {
    ZSTD_outBuffer out = {buf, len, 0};
    while (out.pos == 0) {
      const int fed = feed();
      if (fed < 0) return -1;
      if (fed == 0 && !in_frame) return 0;
      ZSTD_inBuffer from = {in, in_len, in_pos};
      const size_t r = ZSTD_decompressStream(zs, &out, &from);
      in_pos = from.pos;
      // A window over the bound (frameParameter_windowTooLarge), damage.
      if (ZSTD_isError(r)) {
        no_memory = ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation;
        return -1;
      }
      in_frame = r != 0;
      if (fed == 0 && out.pos == 0) return in_frame ? -1 : 0;
    }
    return static_cast<ssize_t>(out.pos);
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

bool unpack_source::out_of_memory() const { return st_ != nullptr && st_->no_memory; }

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

  const packing_format* f = format.format();
  if (f == nullptr) return false;
  st_->format = f;
  if (f->by != unpacker::libarchive) {
    if (!st_->start_decoder()) return false;
    failed_ = false;
    return check_not_nested();
  }

  st_->a = archive_read_new();
  if (st_->a == nullptr) {
    st_->no_memory = true;
    return false;
  }
  // Only the format the magic number named is turned on, and only when
  // libarchive unpacks it itself rather than through an outside program.
  // The empty format takes a stream that unpacks to nothing, which the raw
  // format does not.
  if (archive_read_support_filter_by_code(st_->a, f->archive_filter) != ARCHIVE_OK ||
      archive_read_support_format_raw(st_->a) != ARCHIVE_OK ||
      archive_read_support_format_empty(st_->a) != ARCHIVE_OK) {
    return false;
  }
  if (archive_read_open(st_->a, st_.get(), nullptr, read_compressed, nullptr) != ARCHIVE_OK) {
    st_->no_memory = archive_errno(st_->a) == ENOMEM;
    return false;
  }
  struct archive_entry* entry;
  const int header = archive_read_next_header(st_->a, &entry);
  if (header != ARCHIVE_OK && header != ARCHIVE_EOF) {
    st_->no_memory = archive_errno(st_->a) == ENOMEM;
    return false;
  }
  // Exactly one filter besides the file itself: the stream is what its
  // magic number said, and not compressed twice over.
  if (archive_filter_count(st_->a) != 2 || archive_filter_code(st_->a, 0) != f->archive_filter) {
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
